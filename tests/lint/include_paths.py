"""Every include of the project's own files goes through the folders the build
lets that library see (its -I folders), or stays in the including file's own
folder; a relative step out of it (`#include "../console/api.h"` in
src/device) compiles past the layers' walls and fails here.

    include_paths.py BUILD_DIR SOURCE_DIR

The compiler itself says where each include landed: the build's dependency
log (`ninja -t deps`) holds every header each object read, and
compile_commands.json the folders its compile was given. Run after a build.
"""

import json
import os
import shlex
import subprocess
import sys


def include_dirs(command):
    words = shlex.split(command)
    dirs = []
    for i, word in enumerate(words):
        for flag in ("-I", "-isystem", "-iquote"):
            if word == flag and i + 1 < len(words):
                dirs.append(words[i + 1])
            elif word.startswith(flag) and len(word) > len(flag) and flag == "-I":
                dirs.append(word[2:])
    return dirs


def output_of(command):
    words = shlex.split(command)
    return words[words.index("-o") + 1] if "-o" in words else None


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(build, "compile_commands.json")) as f:
        compiles = {output_of(c["command"]): c for c in json.load(f)}
    deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    checked = 0
    found = []
    compile = None
    own = None
    for line in deps.splitlines():
        if not line.startswith(" ") and ": #deps" in line:
            compile = compiles.get(line.split(":", 1)[0])
            own = None
            if compile is not None:
                checked += 1
                own = os.path.dirname(os.path.abspath(os.path.join(compile["directory"], compile["file"])))
                allowed = [own] + [os.path.abspath(os.path.join(compile["directory"], d))
                                   for d in include_dirs(compile["command"])]
            continue
        path = line.strip()
        if own is None or not path or not inside(path, source) or inside(path, build):
            continue
        if not any(inside(path, folder) for folder in allowed):
            found.append(f"{os.path.relpath(compile['file'], source)} reads {os.path.relpath(path, source)}")
    if checked == 0:
        print("no compiled objects in the build's dependency log: build first")
        return 1
    for item in sorted(set(found)):
        print("include outside the folders the build allows:", item)
    print(f"{checked} objects checked, {len(set(found))} includes outside their folders")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
