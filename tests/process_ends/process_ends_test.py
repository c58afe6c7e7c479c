#!/usr/bin/env python3
"""Keeps the desktop program's processes ending through the end that stops their runs.

Every process of the desktop program that runs `tavrel` (the tray, the panel, the wizard) ends
its runs as it ends: the windows through `run_window`, which calls `end_process_runs` once the
window's loop is over (a close, a signal, the tray gone), the tray through the same function in
its quit. A process that leaves another way (`std::_Exit`, `exit`, `abort`) leaves its runs'
programs behind, still running; and a second caller of `stop_runs` is a second end to keep true.
The program's lines are read through the runner's `parse_answer_line`, which holds a line to its
budget of JSON values: a source that reads a child's lines (`LineReader`) and parses them with
`parse_json_value` takes the unbounded road.

Every child the desktop follows is started by `CountedChild::start` (runner.hpp), which counts
it among its process's runs; `Child`'s own starts are private to it, so no other source can call
them. A start of a library's or the system's own (`posix_spawn`, `fork` and `clone`, the exec
family, `system`, `popen` and `wordexp`, GLib's `g_spawn_*` and its launch of a handler,
`CreateProcess`, the C runtime's `_spawn*`, `WinExec`, `ShellExecute`) would be a child nobody
counts, the child's own files included, where each start is marked; tests/child_roads reads the
same starts in the symbols the desktop's libraries need. A program that outlives the desktop is started
detached (`DetachedStarts::start_detached`, core/child.hpp) only on its named roads: a program of
the person's through `start_program` (ops/person_program.cpp, only with a program its choosers
found), this program's own processes (`spawn_desktop_process`, core/session.cpp), and the system's
restart and sign-out (platform/session_end_*.cpp); a call anywhere else is a finding, and so is
a `PersonProgram` made anywhere but by its choosers' finder.

Text read as JSON, a line or a file, goes through the desktop's readers (`read_line_value`,
`read_file_value`, `parse_answer_line`), which bound its nesting and its size: a raw
`nlohmann::json::parse` walks as deep as the text goes, and what walks its value after it too.

Every handle counts its runs in the process's one counter (`process_runs`), which the process's
end stops: a counter made anywhere else (`make_shared<RunsInFlight>`) is one nobody ends.

The check names each such use in desktop/src (tests aside). A use proven safe is kept with the
comment `// process-end-ok: <why>` (for an exit), `// bounded-parse-ok: <why>` (for a parse) or
`// child-start-ok: <why>` (for a start) on its line or the line above.

Usage: process_ends_test.py ROOT [PLANTED...]  (each PLANTED source read as if it were one of
desktop/src, to show that the check finds what it holds)
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDER = "desktop/src"
EXITS = re.compile(r"(?<![\w.])(?:std::)?(?:_Exit|_exit|exit|quick_exit|abort)\s*\(|::_exit\s*\(")
STOPS = re.compile(r"\bstop_runs\s*\(")
PARSE = re.compile(r"\bparse_json_value\s*\(")
READER = re.compile(r"\bLineReader\b")
RUNNER = ("desktop/src/core/runner.cpp", "desktop/src/core/runner.hpp")
SPAWNS = re.compile(r"\b(?:posix_spawnp?|fork|_Fork|vfork|clone3?|__clone2?|f?execv[pe]*|execveat|execl[pe]*|wordexp|"
                    r"g_spawn_(?!close_pid)\w+|CreateProcess\w*|_?w?popen|_?w?system|_w?spawn\w*|_w?exec[lv]\w*|WinExec|"
                    r"g_app_info_launch\w*|g_desktop_app_info_launch\w*|g_subprocess_\w+|gtk_show_uri\w*|ShellExecute\w*)\s*\(")
RAW_PARSE = re.compile(r"\bjson::parse\s*\(")
OWN_COUNTER = re.compile(r"\bRunsInFlight\s*>\s*\(")
DETACHED = re.compile(r"\bstart_detached\s*\(")
PERSON_MADE = re.compile(r"\bPersonProgram\s*\(")
PERSON_FILES = ("desktop/src/ops/person_program.hpp", "desktop/src/ops/person_program.cpp")
# The named roads of a detached start: file -> why.
DETACHED_ROADS = {
    "desktop/src/core/child.hpp": "its declaration",
    "desktop/src/core/child_posix.cpp": "its definition",
    "desktop/src/core/child_win.cpp": "its definition",
    "desktop/src/ops/person_program.cpp": "a program of the person's that a chooser found",
    "desktop/src/core/session.cpp": "this program's own processes",
    "desktop/src/platform/session_end_posix.cpp": "the system's restart",
    "desktop/src/platform/session_end_win.cpp": "the system's restart and sign-out",
}


def allowed(lines, i, mark):
    return mark in lines[i] or (i > 0 and mark in lines[i - 1])


def planted_sources(paths):
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            yield os.path.relpath(path).replace(os.sep, "/"), f.read().split("\n")


def findings(root, planted=()):
    for rel, lines in list(program_sources(root, (FOLDER,), suffixes=(".cpp", ".hpp"))) + list(planted_sources(planted)):
        reads_lines = rel not in RUNNER and any(READER.search(line) for line in lines)
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if EXITS.search(code) and not allowed(lines, i, "process-end-ok:"):
                yield f"{rel}:{i + 1}: an exit that leaves the runs behind: {line.strip()}"
            if STOPS.search(code) and rel not in RUNNER:
                yield f"{rel}:{i + 1}: a second end of the runs (use end_process_runs): {line.strip()}"
            if SPAWNS.search(code) and not allowed(lines, i, "child-start-ok:"):
                yield f"{rel}:{i + 1}: a child started outside the count (use CountedChild::start): {line.strip()}"
            if PERSON_MADE.search(code) and rel not in PERSON_FILES:
                yield f"{rel}:{i + 1}: a person's program made outside its choosers: {line.strip()}"
            if DETACHED.search(code) and rel not in DETACHED_ROADS:
                yield (f"{rel}:{i + 1}: a program started outside its road (a person's program through start_program, "
                       f"this program's command line through CountedChild::start): {line.strip()}")
            if RAW_PARSE.search(code) and not allowed(lines, i, "bounded-parse-ok:"):
                yield f"{rel}:{i + 1}: JSON parsed without a bound on its nesting (use read_line_value): {line.strip()}"
            if rel not in RUNNER and OWN_COUNTER.search(code):
                yield f"{rel}:{i + 1}: a counter of runs no process end stops (use process_runs): {line.strip()}"
            if reads_lines and PARSE.search(code) and not allowed(lines, i, "bounded-parse-ok:"):
                yield f"{rel}:{i + 1}: a child's line parsed without its budget (use parse_answer_line): {line.strip()}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root, sys.argv[2:])),
                  lambda n: f"{n} roads around the end of a process, the count of its children or the runner's parse")


if __name__ == "__main__":
    sys.exit(main())
