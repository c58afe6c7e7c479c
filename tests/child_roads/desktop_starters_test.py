#!/usr/bin/env python3
"""Keeps the desktop's libraries and programs off the host layer's process starters.

Every child of the desktop program is started by `CountedChild::start` (desktop/src/core/runner.hpp),
which counts it among the runs its process's end stops. The command-line program's own starters
(`run_captured`, `start_detached_child`, the runner, the supervised and line-reading children, the
lookups that ask `reg`, the browser and clipboard helpers) are the library tavrel_host_spawn, which
no desktop library links: a desktop program that called one would not link (the starter roads of
this folder show it). This check reads the symbols each desktop library needs (`nm`) and names every
one that the starters' library defines, an object that the program itself never pulls in included;
and of each desktop program it names every starter the program holds, which a library of the
command-line program linked into it would have brought in.

The same holds for the system's own starts (the fork and exec families, `clone`, `posix_spawn`,
`system`, `popen`, `wordexp`, GLib's spawns and its launch of a handler): a desktop library needs
one only where its kept start stands (the counted child's own start, the window starting itself
again, the person's browser, the tray's panel), whatever the source spells, a macro included.

Usage: desktop_starters_test.py STARTERS_LIBRARY (DESKTOP_LIBRARY.a | DESKTOP_PROGRAM)...
"""
import re
import subprocess
import sys


# The system's and GLib's calls that start a program.
SYSTEM_STARTS = re.compile(r"^(?:fork|_Fork|vfork|clone3?|__clone2?|f?execv[pe]*|execveat|execl[pe]*|posix_spawnp?|system|"
                           r"popen|wordexp|g_spawn_(?!close_pid|check_)\w+|g_subprocess_new\w*|"
                           r"g_subprocess_launcher_spawn\w*|g_app_info_launch\w*|g_desktop_app_info_launch\w*|"
                           r"gtk_show_uri\w*)(?:@.*)?$")
# The desktop library -> the system's starts it may need, each a kept start.
SYSTEM_STARTS_KEPT = {
    "libtavrel_desktop_core.a": {"vfork", "execve"},  # the one start of every child (child_posix.cpp)
    "libtavrel_desktop_frame.a": {"execv",  # the window starting itself again, its runs ended
                                  "g_app_info_launch_default_for_uri"},  # the person's browser or file browser
    "libtavrel_desktop_platform.a": {"g_spawn_async_with_pipes"},  # the tray's panel, ended with the tray
}


def nm(path, *flags):
    return subprocess.run(["nm", "-C", *flags, path], capture_output=True, text=True, check=True).stdout


def archive_symbols(library, flag):
    """(object, kind, symbol) for each symbol of the archive `library` that `nm` lists with `flag`."""
    for line in nm(library, "-A", flag).splitlines():
        # "library.a:object.cpp.o:address kind symbol", the address blank for an undefined one.
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        rest = fields[2].split(None, 2) if fields[2][:1] != " " else fields[2].split(None, 1)
        if len(rest) < 2:
            continue
        kind, symbol = rest[-2], rest[-1]
        yield fields[1].rsplit("/", 1)[-1].removesuffix(".cpp.o"), kind, symbol


def program_symbols(program):
    """The functions the linked `program` defines in its own text."""
    for line in nm(program, "--defined-only").splitlines():
        rest = line.split(None, 2)
        if len(rest) == 3 and rest[1] in ("T", "t"):
            yield rest[2]


def main():
    spawn, users = sys.argv[1], sys.argv[2:]
    starters = {}
    defined_here = set()
    for obj, kind, symbol in archive_symbols(spawn, "--defined-only"):
        # The library's own functions; a weak one is an inline function of a header or a
        # template, which every user defines for itself.
        if kind in ("T", "W") and symbol.startswith("tavrel::"):
            starters.setdefault(symbol, obj)
            if kind == "T":
                defined_here.add(symbol)
    if not defined_here:
        print(f"{spawn} defines no starter: the check would read nothing")
        return 1
    found = set()
    for user in users:
        if user.endswith(".a"):
            kept = SYSTEM_STARTS_KEPT.get(user.rsplit("/", 1)[-1], set())
            for obj, _, symbol in archive_symbols(user, "--undefined-only"):
                if symbol in starters:
                    found.add(f"{obj}.cpp starts a child outside the count through {starters[symbol]}: {symbol}")
                elif SYSTEM_STARTS.match(symbol) and symbol.split("@", 1)[0] not in kept:
                    found.add(f"{obj}.cpp starts a program outside its roads through the system's {symbol}")
        else:
            name = user.rsplit("/", 1)[-1]
            own = [symbol for symbol in program_symbols(user) if symbol.startswith("tavrel::")]
            if not own:
                # A stripped program would pass reading nothing.
                print(f"{name} names none of its functions: the check would read nothing")
                return 1
            for symbol in own:
                if symbol in defined_here:
                    found.add(f"{name} holds a starter outside the count from {starters[symbol]}: {symbol}")
    for line in sorted(found):
        print(line)
    if found:
        print(f"{len(found)} starts outside the count in the desktop (use CountedChild::start, or a named road)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
