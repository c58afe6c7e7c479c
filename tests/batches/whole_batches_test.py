#!/usr/bin/env python3
"""Every batch of a batched tree compiled as one: the launcher (cmake/unity_compile.sh) compiles a
batch whose files share a file-scope name file by file, which keeps the build going but costs every
cold build that batch's files alone, and marks its object. A mark fails here, naming the batch and
the error that split it: rename one of the two names (`bash scripts/unity-check.sh` lists every
clash in minutes), or, for a target whose files cannot share a batch, add it to TAVREL_UNITY_ALONE
in cmake/tavrel.cmake.

Usage: whole_batches_test.py SOURCE_ROOT BUILD."""
import os
import sys


def main():
    build = sys.argv[2]
    marks = []
    for folder, _, files in os.walk(build):
        marks += [os.path.join(folder, name) for name in files if name.endswith(".unbatched")]
    for mark in sorted(marks):
        with open(mark, encoding="utf-8", errors="replace") as file:
            print(f"compiled file by file: {file.read().strip()}")
    return 1 if marks else 0


if __name__ == "__main__":
    sys.exit(main())
