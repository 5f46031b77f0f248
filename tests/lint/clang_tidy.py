"""clang-tidy with the project's checks (.clang-tidy at the top of the tree)
over the sources of the core and the command layer, as the build compiles
them (its compile_commands.json). Their tests are left out: gtest's and
httplib's headers would make the run several times longer.

    clang_tidy.py CLANG_TIDY BUILD_DIR SOURCE_DIR [JOBS]

clang-tidy 16 parses as clang 16, which implements what libstdc++ 12's
std::expected relies on but announces concepts at 201907L, so the header
hides it: the run announces 202002L, as cmake/Fuzzing.cmake does for the fuzz
build, and asks for C++2b, clang 16's name for C++23.
"""

import concurrent.futures
import json
import os
import subprocess
import sys

LAYERS = ("base", "agent", "console", "device", "app")
EXTRA = ["--extra-arg=-std=c++2b", "--extra-arg=-U__cpp_concepts", "--extra-arg=-D__cpp_concepts=202002L"]


def main():
    tidy, build, source = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    with open(os.path.join(build, "compile_commands.json")) as f:
        files = sorted({c["file"] for c in json.load(f)})
    chosen = [f for f in files
              if any(f.startswith(os.path.join(source, "src", layer) + os.sep) for layer in LAYERS)
              and not f.endswith("_test.cpp")]
    if not chosen:
        print("no sources of the core in compile_commands.json")
        return 1

    def check(path):
        done = subprocess.run([tidy, "-p", build, "--quiet", *EXTRA, path], capture_output=True, text=True)
        return path, done.returncode, done.stdout + done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, status, output in pool.map(check, chosen):
            if status != 0:
                failed += 1
                print(output.strip())
    print(f"{len(chosen)} sources, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
