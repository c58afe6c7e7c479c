#!/usr/bin/env python3
"""Keeps every place below a checkout on `hold_folder_below(root, relative)`.

`hold_folder` (cli/src/base/store/held_folder.hpp) opens the folder at a path as the system
follows it: every link on that path is gone through. Given a path that already leads below a
checkout (an agent's folder, a file's parent, a git folder a checkout's `.git` names), it follows
the links an agent put there, and whatever is then written, read or removed lands in the folder
they lead to. `hold_folder_below(root, relative)` holds the root and walks what lies below it
without a link; `make_folder_below` makes the missing folders on that walk.

The check names every call of `hold_folder(` in the programs' sources outside the held folder's
own code:
- whose argument is not a root by its name: one name, or members of one (`root`, `in.root`,
  `*home`), never a path joined with `/`, a call (`parent_path()`, `path()`) or a literal;
- in a file not listed below, or more often than it is listed. Each listed file holds a root the
  program chooses: its own folders, the person's named place, a git folder checked to name its
  checkout back.
The root of `hold_folder_below` and `make_folder_below` is held as `hold_folder` holds it, so
their first argument is a root by its name too, but in the calls listed with their reason.

Usage: held_roots_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src", "desktop/src")
# The held folder's own code, which defines and builds on it.
OWNERS = ("cli/src/base/store/",)
CALL = re.compile(r"(?<![\w.>:])hold_folder\s*\(")
BELOW = re.compile(r"(?<![\w.>:])(?:hold_folder_below|make_folder_below)\s*\(")
# A root by its name: what may stand as the one argument.
ROOT = re.compile(r"\s*\*?\s*[A-Za-z_]\w*(?:\s*(?:\.|->)\s*[A-Za-z_]\w*)*\s*")
KNOWN = {
    # The checkout's root, where the one writer of checkouts starts its walk.
    "cli/src/services/dev_run/written_files.cpp": 1,
    # The skills folder the person names, or the agent's own.
    "cli/src/agents/skills.cpp": 2,
    # A Python environment outside the checkout, the dependency cache's.
    "cli/src/services/dev_deps/guard.cpp": 1,
    # The loop's own runtime folder, which no agent sees.
    "cli/src/issues/core/bot_runtime.cpp": 1,
    # The folder beside the program, its modules' place.
    "cli/src/update/module_folder.cpp": 1,
    # A git folder outside the checkout, taken only once it names the checkout back.
    "cli/src/base/git/git.cpp": 1,
    # The folder of the person's own programs (~/.local/bin) that herdr is installed into.
    "cli/src/connect/herdr_install.cpp": 1,
    # A run's bot folder, which the loop made and wrote the sandbox's plan into.
    "cli/src/issues/core/sandbox_run.cpp": 1,
    # The folder of a gate file the person names (`--out`): the file itself is replaced, never followed.
    "cli/src/check/findings.cpp": 1,
}

# Calls of the forms below a root whose root is not given by its name, with their reason.
KNOWN_BELOW = {
    # A folder of the dependency cache, the program's own: the root is the cache's folder above it.
    "cli/src/services/dev_deps/verified.cpp": 3,
}


def first_argument(arg):
    """The text of the first argument in an argument list's text."""
    depth = 0
    for i, c in enumerate(arg):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            return arg[:i]
    return arg


def argument(text, start):
    """The text between the parenthesis at `start` and its match, or None when it runs past."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    return None


def findings(root):
    counts = {}
    below = {}
    for relative, lines in program_sources(root, FOLDERS):
        if relative.startswith(OWNERS):
            continue
        code = [line.split("//", 1)[0] for line in lines]
        for i, line in enumerate(code):
            def calls(pattern):
                """Each call of `pattern` on this line: its arguments' text (None when cut) and where."""
                text = " ".join([line] + [x.strip() for x in code[i + 1:i + 3]])
                for call in pattern.finditer(line):
                    yield argument(text, call.end() - 1), f"{relative}:{i + 1}: {lines[i].strip()}"
            for arg, where in calls(CALL):
                if arg is None or not ROOT.fullmatch(arg):
                    yield where + ": hold a root by its name, and reach what lies below it with hold_folder_below"
                counts.setdefault(relative, []).append(where)
            for arg, where in calls(BELOW):
                if arg is None or not ROOT.fullmatch(first_argument(arg)):
                    below.setdefault(relative, []).append(where)
    for relative, found in sorted(counts.items()):
        if len(found) > KNOWN.get(relative, 0):
            for where in found:
                yield where + ": a place below a checkout goes through hold_folder_below(root, relative); list a root " \
                              "the program chooses here with its reason"
    for relative, found in sorted(below.items()):
        if len(found) > KNOWN_BELOW.get(relative, 0):
            for where in found:
                yield where + ": the root of a walk below it is held as hold_folder holds it: give a root by its " \
                              "name, or list it here with its reason"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)), lambda n: f"{n} hold_folder call(s) that may follow a link below a checkout")


if __name__ == "__main__":
    sys.exit(main())
