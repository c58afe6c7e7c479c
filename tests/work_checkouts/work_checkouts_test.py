#!/usr/bin/env python3
"""Keeps the loop's roads to its checkouts on `list_work_checkouts` (cli/src/work/work_checkouts.hpp).

An author and a reviewer each work in a clone of their own beside the shared clone's worktrees,
so that the shared clone's objects and refs are out of their reach. Git's worktree registry of
the shared clone does not know those clones: a road that asks it alone (`git worktree list`,
`for-each-ref` with `%(worktreepath)`, `parse_worktree_list`), or removes a checkout with
`git worktree remove` or `prune`, misses the agents' work or fails on it. Such a road goes
through `list_work_checkouts`, `remove_work_checkout` or the checks built on them
(`branch_has_worktree`, `describe_existing_worktree`, `prepare_worktree`).

The check names every such raw use in the loop's and the work command's sources (tests aside)
but the helper's own file. A person's road that only ever meets worktrees a person made keeps
the comment `// checkouts-ok: <why>` on its line or the three above.

Usage: work_checkouts_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDERS = ("cli/src/issues", "cli/src/work", "cli/src/services/loop_delivery", "cli/src/services/loop_gitlab")
HELPER = "cli/src/work/work_checkouts.cpp"
ALLOW = "checkouts-ok:"
PATTERN = re.compile(r'"worktree",\s*"(list|remove|prune)"|%\(worktreepath\)|\bparse_worktree_(list|porcelain)\(')


def findings(root):
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp")):
        if relative == HELPER:
            continue
        for i, line in enumerate(lines):
            if not PATTERN.search(line):
                continue
            stripped = line.strip()
            if stripped.startswith("//"):
                continue
            near = "\n".join(lines[max(0, i - 3):i + 1])
            if ALLOW in near:
                continue
            yield f"{relative}:{i + 1}: {stripped}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)),
                  lambda n: f"{n} roads that ask the shared clone's worktree registry alone: go through "
                  "list_work_checkouts or remove_work_checkout (cli/src/work/work_checkouts.hpp), or say why "
                  "only a person's worktrees are met with // checkouts-ok: <why>")


if __name__ == "__main__":
    sys.exit(main())
