#!/usr/bin/env python3
"""Keeps the benches honest about what they time.

A bench whose baseline is a program started as a process (curl, git, jq, grep, sha256sum, ...)
pays that program's start, its libraries' load and its exit; the side it measures must pay the
same, so it starts the built `tavrel` as a process too, as a person runs it. Calling the
program's library in the bench's own process skips all of that and flatters the ratio.

The check reads each bench's sources (bench/**/*_bench.cpp): one that starts a program
(`std::system`, `popen`, `posix_spawn`, `run_quiet`, a `ProgramDriver`, a `BackgroundProgram`
or a `RunRequest` given to a runner) must also start the program under test (`run_tavrel`, `start_tavrel`,
`tavrel_program()`), itself or through a bench/lib header it includes. A bench whose subject is not a command of the program (the desktop's
library, the runner itself) says so with `// in-process-bench: <why>` in its first lines.

`STILL_IN_PROCESS` would list the benches that call the library against a process baseline and
are not yet moved; every bench is moved, so it is empty: a bench that does so fails the check, and
one that is listed and moved must leave the list.

Usage: bench_process_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish  # noqa: E402

STARTS_A_PROGRAM = re.compile(
    r"std::system\(|\bpopen\(|\bposix_spawnp?\(|\brun_quiet\(|\bProgramDriver\b|\bBackgroundProgram\b|\bRunRequest\b")
STARTS_TAVREL = re.compile(r"\brun_tavrel\(|\bstart_tavrel\(|\btavrel_program\(\)")
INCLUDES = re.compile(r'#include "(bench/lib/[^"]+)"')
EXCUSED = "// in-process-bench:"
HEAD_LINES = 30

STILL_IN_PROCESS: set = set()


def bench_sources(root, keep=lambda name: name.endswith("_bench.cpp")):
    """(path from the root with "/", text) of each file of bench/ whose name `keep` takes, in sorted
    order."""
    top = os.path.join(root, "bench")
    if not os.path.isdir(top):
        sys.exit(f"bench is no folder under {root}: the check would read nothing")
    found = []
    for base, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "__pycache__"))
        for name in sorted(files):
            if keep(name):
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    found.append((os.path.relpath(path, root).replace(os.sep, "/"), f.read()))
    if not found:
        sys.exit("bench holds no bench source: the check would read nothing")
    return found


def starts_tavrel(root, text):
    """Whether a bench starts the built program itself or through a bench helper it includes."""
    if STARTS_TAVREL.search(text):
        return True
    for header in INCLUDES.findall(text):
        path = os.path.join(root, header)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                if STARTS_TAVREL.search(f.read()):
                    return True
    return False


def in_process(root, text):
    """Whether a bench times a process baseline against the library called in its own process."""
    if EXCUSED in "\n".join(text.split("\n")[:HEAD_LINES]):
        return False
    return bool(STARTS_A_PROGRAM.search(text)) and not starts_tavrel(root, text)


def findings(root):
    for relative, text in bench_sources(root):
        moved = not in_process(root, text)
        if not moved and relative not in STILL_IN_PROCESS:
            yield (f"{relative}: times a program started as a process against the library called in the bench's "
                   "own process; start the built tavrel as a process (run_tavrel, start_tavrel, tavrel_program())")
        elif moved and relative in STILL_IN_PROCESS:
            yield f"{relative}: starts the built tavrel now; take it off STILL_IN_PROCESS"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)), lambda n: f"{n} benches time the library against a process")


if __name__ == "__main__":
    sys.exit(main())
