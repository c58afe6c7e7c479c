#!/usr/bin/env python3
"""Keeps the loop's runs of the author's own scripts inside a sandbox.

A script under `infra/check/` in an author's checkout is the author's code: the loop that runs it
as itself (its HOME, its environment, its state folder in reach) hands the author every credential
and record of the loop. The one road that runs such a script, the verify fallback
(cli/src/services/loop_delivery/ci_verify.cpp), hands its run to `spawn_watched_child` only as the
sandbox made it (`sandbox(bash)`, wrapped in the loop's shell that records its end as
`recorded`), and no other program source starts a watched background run.

The check names every other source line that names an `infra/check/*.sh` script, every
`spawn_watched_child(` call outside the process layer and that road, and a call there that does
not take the sandboxed run. A line that only names a script for the agent's own tools (which run
in the agent's sandbox) keeps the comment `// author-code-ok: <why>` on its line or the three above.

Usage: author_code_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDERS = ("cli/src", "desktop/src")
ROAD = "cli/src/services/loop_delivery/ci_verify.cpp"
PROCESS_LAYER = ("cli/src/base/host/process.hpp", "cli/src/base/host/process_posix.cpp",
                 "cli/src/base/host/process_win.cpp")
ALLOW = "author-code-ok:"
SCRIPT = re.compile(r'"infra/check/[^"]*\.sh"')
SPAWN = re.compile(r'\bspawn_watched_child\(')


def findings(root):
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp")):
        if relative in PROCESS_LAYER:
            continue
        for i, line in enumerate(lines):
            stripped = line.strip()
            if stripped.startswith("//"):
                continue
            near = "\n".join(lines[max(0, i - 3):i + 1])
            if SCRIPT.search(line) and relative != ROAD and ALLOW not in near:
                yield f"{relative}:{i + 1}: {stripped}"
            elif SPAWN.search(line) and (relative != ROAD or "spawn_watched_child(recorded" not in line
                                         or not any("= sandbox(bash)" in earlier for earlier in lines[:i])):
                yield f"{relative}:{i + 1}: {stripped}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)),
                  lambda n: f"{n} roads that may run the author's scripts outside its sandbox: start them "
                  "through start_ci_verify_fallback's sandboxed run (sandbox_author_code), or say why the "
                  "script only reaches the agent's own sandboxed tools with // author-code-ok: <why>")


if __name__ == "__main__":
    sys.exit(main())
