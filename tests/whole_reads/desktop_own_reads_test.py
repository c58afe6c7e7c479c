#!/usr/bin/env python3
"""Keeps the desktop's reads of its own folders on `read_own_file`.

The desktop's settings, state, logs and runtime folders may fall to the shared temporary folder,
where another user can make them first and plant the files the desktop reads (settings that start
the VM, a portal address handed to setup, a task record). `read_own_file`
(desktop/src/core/files.hpp) reads a file only when it is this person's, no link, in a folder of
this person (`check_private_dir`); `read_whole_file` reads whatever the path leads to.

The check names every call of `read_whole_file` in the desktop's sources (tests aside) outside the
readers themselves. The callers listed below, by file with their number of calls, read only the
system's files or files beside the installed program; a new one fails: read a file of the
desktop's own folders with `read_own_file`, or add the file here with the reason its path lies
in none of them.

Usage: desktop_own_reads_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import beyond_known, finish, program_sources  # noqa: E402

FOLDERS = ("desktop/src",)
# The readers themselves (on Windows `read_own_file` reads through it once its checks pass).
OWNERS = ("desktop/src/core/files_posix.cpp", "desktop/src/core/files_win.cpp", "desktop/src/core/files.hpp")
CALL = re.compile(r"\bread_whole_file\s*\(")
KNOWN = {
    # The installer's note beside the installed program.
    "desktop/src/ops/wizard_memory.cpp": 1,
    # The command-line program's own preview file in the person's configuration folder.
    "desktop/src/ops/context.cpp": 1,
    # The system's files: this process's command line, the computer's name.
    "desktop/src/frame/frame_gtk.cpp": 1,
    "desktop/src/panel/panel_diagnostic.cpp": 1,
}


def findings(root):
    calls = {}
    for relative, lines in program_sources(root, FOLDERS):
        if relative in OWNERS:
            continue
        for i, line in enumerate(lines):
            if CALL.search(line):
                calls.setdefault(relative, []).append(f"{relative}:{i + 1}: {line.strip()}")
    return beyond_known(calls, KNOWN)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)),
                  lambda n: f"{n} read(s) through read_whole_file: read a file of the desktop's own folders "
                  "with read_own_file, or list the file here with the reason its path lies in none of them")


if __name__ == "__main__":
    sys.exit(main())
