"""The documentation as a reader meets it: every link leads somewhere, every
file of the project it names exists, its tables stay readable, and the test
labels CTest knows are the ones the label table explains.

    check_docs.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import subprocess
import sys

SOURCE, BUILD = sys.argv[1], sys.argv[2]
DOCS = ["README.md", "CONTRIBUTING.md"] + sorted(
    os.path.join("docs", name) for name in os.listdir(os.path.join(SOURCE, "docs")) if name.endswith(".md")
)
# Named as where something would go, not as what is there.
NOT_YET = {"src/shell/macos"}
PROJECT_FOLDERS = ("src/", "tests/", "tools/", "bench/", "fuzz/", "scripts/", "packaging/", "cmake/", "dist/",
                   "docs/", "icons/", ".ci/")
TABLE_WIDTH = 100

failures = []


def read(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        return f.read()


def prose(text):
    """The text without its fenced code blocks, where paths and links are examples."""
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def anchor(heading):
    """The fragment GitHub gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


anchors = {name: {anchor(line.lstrip("#")) for line in read(name).splitlines() if line.startswith("#")}
           for name in DOCS}

for name in DOCS:
    text = read(name)
    body = prose(text)
    for target in re.findall(r"\]\(([^)\s]+)\)", body):
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
        if not os.path.exists(os.path.join(SOURCE, resolved)):
            failures.append(f"{name}: the link {target} leads to no file")
        elif fragment and resolved in anchors and fragment not in anchors[resolved]:
            failures.append(f"{name}: the link {target} leads to no heading of {resolved}")
    for quoted in re.findall(r"`([^`\s]+)`", body):
        path = quoted.rstrip("/")
        if not path.startswith(PROJECT_FOLDERS) or re.search(r"[<>*…]", path) or path in NOT_YET:
            continue
        if not os.path.exists(os.path.join(SOURCE, path)):
            failures.append(f"{name}: names {quoted}, which does not exist")
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("|") and len(line) > TABLE_WIDTH:
            failures.append(f"{name}:{number}: a table line of {len(line)} characters (at most {TABLE_WIDTH})")

# The labels as CTest has them in this build, against the rows of the label table.
printed = subprocess.run(["ctest", "--print-labels", "--test-dir", BUILD], capture_output=True, text=True,
                         check=True).stdout
_, _, listed = printed.partition("All Labels:")
known = {line.strip() for line in listed.splitlines() if line.strip()}
if not known:
    failures.append(f"ctest printed no labels: {printed!r}")
testing = read("docs/TESTING.md")
table = re.search(r"^\| label \| what \|\n\|---\|---\|\n((?:\|.*\n)+)", testing, flags=re.M)
explained = set(re.findall(r"^\| `([^`]+)` \|", table.group(1), flags=re.M)) if table else set()
for label in sorted(known - explained):
    failures.append(f"docs/TESTING.md: the label {label} is not in the label table")

for failure in failures:
    print(failure)
print(f"{len(DOCS)} files checked, {len(failures)} failures")
sys.exit(1 if failures else 0)
