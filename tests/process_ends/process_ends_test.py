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
them. A start of a library's or the system's own (`posix_spawn`, `fork`, GLib's `g_spawn_*` and its
launch of a handler, `CreateProcess`, `ShellExecute`) beside the child's own files would be a child
nobody counts.

Text read as JSON, a line or a file, goes through the desktop's readers (`read_line_value`,
`read_file_value`, `parse_answer_line`), which bound its nesting and its size: a raw
`nlohmann::json::parse` walks as deep as the text goes, and what walks its value after it too.

Every handle counts its runs in the process's one counter (`process_runs`), which the process's
end stops: a counter made anywhere else (`make_shared<RunsInFlight>`) is one nobody ends.

The check names each such use in desktop/src (tests aside). A use proven safe is kept with the
comment `// process-end-ok: <why>` (for an exit), `// bounded-parse-ok: <why>` (for a parse) or
`// child-start-ok: <why>` (for a start) on its line or the line above.

Usage: process_ends_test.py ROOT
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
SPAWNS = re.compile(r"\b(?:posix_spawnp?|fork|vfork|execv[pe]*|execl[pe]*|g_spawn_(?!close_pid)\w+|CreateProcess\w*|popen|system|"
                    r"g_app_info_launch\w*|g_desktop_app_info_launch\w*|g_subprocess_\w+|gtk_show_uri\w*|ShellExecute\w*)\s*\(")
RAW_PARSE = re.compile(r"\bjson::parse\s*\(")
OWN_COUNTER = re.compile(r"\bRunsInFlight\s*>\s*\(")
CHILD_FILES = ("desktop/src/core/child_posix.cpp", "desktop/src/core/child_win.cpp")


def allowed(lines, i, mark):
    return mark in lines[i] or (i > 0 and mark in lines[i - 1])


def findings(root):
    for rel, lines in program_sources(root, (FOLDER,), suffixes=(".cpp", ".hpp")):
        reads_lines = rel not in RUNNER and any(READER.search(line) for line in lines)
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if EXITS.search(code) and not allowed(lines, i, "process-end-ok:"):
                yield f"{rel}:{i + 1}: an exit that leaves the runs behind: {line.strip()}"
            if STOPS.search(code) and rel not in RUNNER:
                yield f"{rel}:{i + 1}: a second end of the runs (use end_process_runs): {line.strip()}"
            if rel not in CHILD_FILES and SPAWNS.search(code) and not allowed(lines, i, "child-start-ok:"):
                yield f"{rel}:{i + 1}: a child started outside the count (use CountedChild::start): {line.strip()}"
            if RAW_PARSE.search(code) and not allowed(lines, i, "bounded-parse-ok:"):
                yield f"{rel}:{i + 1}: JSON parsed without a bound on its nesting (use read_line_value): {line.strip()}"
            if rel not in RUNNER and OWN_COUNTER.search(code):
                yield f"{rel}:{i + 1}: a counter of runs no process end stops (use process_runs): {line.strip()}"
            if reads_lines and PARSE.search(code) and not allowed(lines, i, "bounded-parse-ok:"):
                yield f"{rel}:{i + 1}: a child's line parsed without its budget (use parse_answer_line): {line.strip()}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)), lambda n: f"{n} roads around the end of a process, the count of its children or the runner's parse")


if __name__ == "__main__":
    sys.exit(main())
