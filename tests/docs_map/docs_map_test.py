#!/usr/bin/env python3
"""docs/ARCHITECTURE.md's folder table stays true: every folder of the programs (a directory with
a CMakeLists.txt under cli/src, devkit/src or desktop/src) is named in it, and every folder it
names under those roots exists. Names under cli/src/ are written without that prefix.

Usage: docs_map_test.py SOURCE_ROOT."""
import os
import re
import sys

ROOTS = ["cli/src", "devkit/src", "desktop/src"]
NAME = re.compile(r"`([^`]+)`")


def folders(root):
    found = set()
    for top in ROOTS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" in names:
                rel = os.path.relpath(dirpath, root)
                if rel not in ROOTS:
                    found.add(rel)
    return found


def named_in_map(root):
    """The folders the first column of the folder table names, as paths from the root."""
    named = set()
    in_table = False
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_table = line.strip() == "## Folders"
                continue
            if not in_table or not line.startswith("| `"):
                continue
            first = line.split("|")[1]
            for name in NAME.findall(first):
                if not name.endswith("/"):
                    continue
                path = name.rstrip("/")
                if not any(path == r or path.startswith(r + "/") for r in ROOTS + ["desktop", "testing", "tests", "bench", "fuzz"]):
                    path = "cli/src/" + path
                named.add(path)
    return named


def main():
    root = sys.argv[1]
    have = folders(root)
    named = named_in_map(root)
    in_roots = {n for n in named if any(n.startswith(r + "/") for r in ROOTS)}
    missing = sorted(have - named)
    stale = sorted(in_roots - have)
    for folder in missing:
        print(f"{folder} has no line in docs/ARCHITECTURE.md's folder table")
    for folder in stale:
        print(f"docs/ARCHITECTURE.md names {folder}, which is not a folder of the build")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
