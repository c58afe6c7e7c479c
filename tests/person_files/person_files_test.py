#!/usr/bin/env python3
"""Keeps every reader of a file a person names on `open_person_file`.

A file named by a flag, an operand, a setting or a variable may be a FIFO, a device or a socket:
opened as a plain stream, a FIFO with no writer waits at its opening and a link to /dev/zero is
read without end. `open_person_file` (cli/src/base/store/person_file) opens a regular file only,
without waiting, its size known first, and names the kind of anything else; `read_named_file_text`
reads such a file whole through it.

The check names every raw opening of a file for reading in the programs' sources (a `std::ifstream`
or `std::fstream`, `fopen` or `_wfopen` with a reading mode, `::open` with O_RDONLY of something
that is no folder, `CreateFileW` with GENERIC_READ) outside the openers themselves. The readers
listed below, by file with their number of such lines, read only the program's own files or the
system's; a new one fails: open a person's file with `open_person_file`, or add the file here with
the reason its path never comes from a person.

Usage: person_files_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import beyond_known, finish, program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src", "desktop/src")
# The openers every other reader goes through (a held folder's reads refuse all but a regular
# file in the same way, without waiting on anything).
OWNERS = ("cli/src/base/store/read_only_file_posix.cpp", "cli/src/base/store/read_only_file_win.cpp",
          "cli/src/base/store/person_file.cpp", "cli/src/base/store/held_folder_win.cpp")
RAW = re.compile(
    r"\bstd::i?fstream\b(?!\s*&)"
    r"|\b_?w?fopen\s*\([^;]*,\s*L?\"r"
    r"|::open\s*\((?![^;]*O_DIRECTORY)[^;]*\bO_RDONLY\b"
    r"|\bCreateFileW?\s*\([^;]*\bGENERIC_READ\b")
OPENING = re.compile(r"open\s*\(|CreateFileW?\s*\(")
KNOWN = {
    # The pieces of the program's journals, and the file a person hands a run (a report, a
    # `pack complete` data file), read to its end whatever it is because it was given for this run.
    "cli/src/base/store/read_file.cpp": 2,
    # The program's own state, settings, journals and pieces of them.
    "cli/src/base/store/read_file_posix.cpp": 1,
    "cli/src/base/store/state_file_posix.cpp": 1,
    "cli/src/base/store/state_file_win.cpp": 1,
    "cli/src/agent_runs/watch_state.cpp": 2,
    "cli/src/services/dispatch_journal/dispatch_journal.cpp": 3,
    "cli/src/services/dispatch_journal/loop_metrics.cpp": 3,
    "cli/src/issues/reconcile/reconcile_author.cpp": 1,
    "cli/src/issues/review/review_observe.cpp": 1,
    # An agent's checkout's attribute and configuration files, each opened as itself (no link,
    # never waiting, a regular file only) and read to a bound, for the names of their drivers.
    "cli/src/base/host/git_drivers.cpp": 2,
    # The agents' own transcripts in their own folders.
    "cli/src/services/agent_transcripts/tool_errors.cpp": 1,
    "cli/src/services/agent_transcripts/usage_limit.cpp": 2,
    # The system's files (procfs, control groups, NUL) and the tail of a child's log.
    "cli/src/base/host/local_runner.cpp": 1,
    "cli/src/base/host/process_stamp_posix.cpp": 2,
    "cli/src/base/host/process_win.cpp": 1,
    "cli/src/base/host/usable_processors_posix.cpp": 1,
    "cli/src/update/promotion_fs_posix.cpp": 2,
    "desktop/src/core/child_win.cpp": 1,
    # The program's own modules, installed programs and downloads, each checked by its digest
    # (on Windows also each module of the program's set, held open while it runs).
    "cli/src/base/host/program_module_posix.cpp": 1,
    "cli/src/base/host/program_module_win.cpp": 3,
    "cli/src/base/zip/zip_reader.cpp": 1,
    "cli/src/services/release/receipt_checks.cpp": 1,
    "cli/src/update/promotion_fs_win.cpp": 1,
    "cli/src/vm/images/new_file_posix.cpp": 2,
    "cli/src/vm/images/new_file_win.cpp": 1,
    # The program's own generated files in a checkout (findings, dependency keys, telemetry).
    "cli/src/check/findings.cpp": 1,
    "cli/src/services/dev_deps/source.cpp": 2,
    "cli/src/services/dev_telemetry/setup.cpp": 1,
    # The desktop's own files (the session's task claims and the person's lock twins among them) and
    # the build's embedding tool.
    "desktop/src/core/files_posix.cpp": 4,
    "desktop/src/core/files_win.cpp": 5,
    "desktop/src/embed/embed_main.cpp": 2,
}


def findings(root):
    raw = {}
    for relative, lines in program_sources(root, FOLDERS):
        if relative in OWNERS:
            continue
        for i, line in enumerate(lines):
            # An opening whose arguments go on is read with the two lines after it.
            goes_on = line.rstrip().endswith(",") and OPENING.search(line)
            text = " ".join([line] + [x.strip() for x in lines[i + 1:i + 3]]) if goes_on else line
            if RAW.search(text):
                raw.setdefault(relative, []).append(f"{relative}:{i + 1}: {line.strip()}")
    for item in beyond_known(raw, KNOWN):
        yield item + ": open a file a person names with open_person_file"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)), lambda n: f"{n} raw reader line(s) of a file that may be a person's")


if __name__ == "__main__":
    sys.exit(main())
