#!/usr/bin/env python3
"""Keeps the desktop's libraries off the host layer's process starters.

Every child of the desktop program is started by `CountedChild::start` (desktop/src/core/runner.hpp),
which counts it among the runs its process's end stops. The host layer that the desktop links for
its environment, folders and threads also holds the command-line program's own starters
(`run_captured`, `start_detached_child`, the supervised and line-reading children, the browser and
clipboard helpers): a desktop source that called one would start a child nobody counts, and it
would compile and link. This check reads the symbols each desktop library needs (`nm`) and names
every one that the host's starter objects define.

Usage: desktop_starters_test.py HOST_LIBRARY DESKTOP_LIBRARY...
"""
import re
import subprocess
import sys

# The host's objects that start programs; of the process object (which holds helpers too) only
# what starts or runs one counts.
STARTER_OBJECTS = ("process_posix", "supervised_posix", "supervised_stop", "local_runner", "child_lines",
                   "run_input", "tool_presence", "browser", "clipboard", "git_child_env")
PROCESS_STARTERS = re.compile(r"tavrel::(?:run_\w+|spawn_\w+|start_\w+|\w*Detached\w*|\w*Dialogue\w*|RunningCommand)\b")


def symbols(library, flag):
    """(object, kind, symbol) for each symbol of `library` that `nm` lists with `flag`."""
    out = subprocess.run(["nm", "-A", "-C", flag, library], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        rest = fields[2].split(None, 2) if fields[2][:1] not in (" ",) else fields[2].split(None, 1)
        if len(rest) == 3:
            _, kind, symbol = rest
        elif len(rest) == 2:
            kind, symbol = rest
        else:
            continue
        yield fields[1].rsplit("/", 1)[-1].removesuffix(".cpp.o"), kind, symbol


def main():
    host, libraries = sys.argv[1], sys.argv[2:]
    starters = {}
    for obj, kind, symbol in symbols(host, "--defined-only"):
        if kind not in ("T", "W") or obj not in STARTER_OBJECTS:
            continue
        if obj == "process_posix" and not PROCESS_STARTERS.search(symbol):
            continue
        starters.setdefault(symbol, obj)
    # A host library whose objects are not its sources' own (a batched tree) hides the starters:
    # the check would pass reading nothing.
    if not starters:
        print(f"{host} defines none of the starters' objects by name: the check would read nothing")
        return 1
    found = set()
    for library in libraries:
        for obj, _, symbol in symbols(library, "--undefined-only"):
            if symbol in starters:
                found.add(f"{obj}.cpp starts a child outside the count through {starters[symbol]}: {symbol}")
    for line in sorted(found):
        print(line)
    if found:
        print(f"{len(found)} uses of the host's starters in the desktop (use CountedChild::start)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
