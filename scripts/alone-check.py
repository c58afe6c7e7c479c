#!/usr/bin/env python3
"""Compiles alone, syntax only, each source of a batched tree that no other check compiles alone:
the Linux forms (*_posix.cpp, *_gtk.cpp). A batched tree (TAVREL_UNITY) compiles every source
inside its batch, where an include that one source forgot can come from the file before it; a
developer's build compiles each file alone and would fail. Every other production source is
compiled alone by the Windows check (scripts/windows-check.sh).

Usage: alone-check.py BUILD [JOBS]"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

FORMS = re.compile(r"_(posix|gtk)\.cpp$")
DROP_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}


def launcher(root):
    """The compiler cache with the tree's paths relative, as the build uses it (CMakeLists.txt)."""
    cache = shutil.which("ccache")
    return ["env", f"CCACHE_BASEDIR={root}", "CCACHE_NOHASHDIR=1", cache] if cache else []


def commands(build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        entries = json.load(file)
    for entry in entries:
        if "/unity/" not in entry["file"]:
            continue
        args = shlex.split(entry["command"])
        prefix = next((a[len("-ffile-prefix-map="):-2] for a in args if a.startswith("-ffile-prefix-map=")), None)
        with open(entry["file"], encoding="utf-8") as batch:
            members = re.findall(r'^#include "(.*)"$', batch.read(), re.M)
        for member in members:
            if not FORMS.search(member) or member.endswith("_test.cpp"):
                continue
            one, skip = [], False
            for arg in args:
                if skip:
                    skip = False
                elif arg in DROP_WITH_VALUE:
                    skip = True
                elif arg in ("-MD", "-MMD"):
                    continue
                elif arg == entry["file"]:
                    one.append(os.path.join(prefix, member))
                else:
                    one.append(arg)
            yield member, entry["directory"], launcher(prefix) + one + ["-fsyntax-only"]


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    work = sorted(commands(build))
    failed = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        runs = {pool.submit(subprocess.run, cmd, cwd=cwd, capture_output=True, text=True): member
                for member, cwd, cmd in work}
        for run, member in runs.items():
            result = run.result()
            if result.returncode != 0:
                failed.append(member)
                print(f"== {member}\n{result.stderr[-3000:]}", file=sys.stderr)
    if failed:
        print(f"{len(failed)} of {len(work)} sources do not compile alone", file=sys.stderr)
        return 1
    print(f"{len(work)} Linux forms compile alone", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
