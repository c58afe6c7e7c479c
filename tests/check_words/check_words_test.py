#!/usr/bin/env python3
"""Every check the command-line program reports has its title in each of the desktop's
catalogues, so that no card shows a bare id: the ids are read from the program's own sources
(each `check_line(out, steps, "<id>", ...)`), the titles are the catalogues' `check-<id>` words.

Usage: check_words_test.py SOURCE_ROOT."""
import os
import re
import sys

CHECK = re.compile(r'check_line\(\s*\w+\s*,\s*\w+\s*,\s*"([a-z0-9_]+)"')
WORD = re.compile(r"^check-([a-z0-9_]+) = \S", re.M)


def check_ids(root):
    ids = set()
    for dirpath, _, names in os.walk(os.path.join(root, "cli", "src")):
        for name in names:
            if name.endswith(".cpp") and not name.endswith("_test.cpp"):
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    ids.update(CHECK.findall(f.read()))
    return ids


def main():
    root = sys.argv[1]
    ids = check_ids(root)
    if len(ids) < 10:
        print(f"only {len(ids)} check ids found in cli/src: the reader no longer sees check_line")
        return 1
    folder = os.path.join(root, "desktop", "src", "words", "catalogues")
    missing = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".ftl"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            titled = set(WORD.findall(f.read()))
        missing += [f"{name}: no title for the check {i} (check-{i})" for i in sorted(ids - titled)]
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
