#!/usr/bin/env python3
"""Keeps what a compile reads under a ceiling, for a few sources chosen as witnesses.

A heavy header included where a declaration would do, or a platform header larger than the code
needs, costs every file that reaches it on every cold build. The compile time itself is noisy on a
shared machine; what the compiler reads is not: for each witness this counts the lines g++
preprocesses and the headers it opens (`-E -H`, the default tree's flags) and fails over the
ceiling. A witness that reads the JSON types must also see their members declared extern
(cli/src/base/records/json.hpp), or it compiles its own copy of them again. And where the tree
batches the test binaries' own sources (TAVREL_TEST_UNITY), no test source is compiled alone but
those of the binaries that cmake/tavrel.cmake keeps alone: a batch of eight test files costs about
what two or three of them cost alone.

A ceiling is raised only with the reason in the commit: first look for the header that grew
(`g++ -std=c++23 -I. -E -H <file> 2>&1 >/dev/null | grep '^\\. '`).

Usage: compile_cost_test.py ROOT CXX [BUILD TEST_UNITY ALONE]   (ALONE: target names, ','-joined)
"""
import json
import os
import re
import subprocess
import sys

# source: (preprocessed lines, headers, reads JSON), each ceiling a little above the count when set.
WITNESSES = {
    "cli/src/base/text/utf8.cpp": (40_000, 195, False),
    # The gate reads the ground's and the review rounds' whole offer through their stage headers.
    "cli/src/issues/gate/gate_pass.cpp": (164_000, 590, True),
    "cli/src/vm/db/vm_db.cpp": (149_000, 530, True),
    "cli/src/people_hooks/people_hooks_labs.cpp": (157_500, 525, True),
}
FLAGS = ["-std=c++23", "-O2", "-DNDEBUG", "-DFMT_SHARED"]
EXTERN = "extern template class nlohmann::basic_json<>"


def measure(root, cxx, source):
    run = subprocess.run([cxx, *FLAGS, "-I", root, "-E", "-H", os.path.join(root, source)],
                         capture_output=True, text=True, errors="replace", check=False)
    if run.returncode != 0:
        raise RuntimeError(f"{source}: g++ -E failed:\n{run.stderr[-2000:]}")
    headers = sum(1 for line in run.stderr.splitlines() if line.startswith(".") and " " in line)
    return run.stdout.count("\n"), headers, EXTERN in run.stdout


def tests_compiled_alone(root, build, alone):
    """The test sources that a binary outside `alone` compiles one by one, where it has several."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        commands = json.load(file)
    by_target = {}
    for entry in commands:
        source = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
        target = re.search(r"CMakeFiles/([^/ ]+)\.dir/", entry.get("command", "") or
                           " ".join(entry.get("arguments", [])))
        if (source.endswith("_test.cpp") and not source.startswith("..") and target
                and target.group(1) not in alone):
            by_target.setdefault(target.group(1), []).append(source)
    # A binary of one source has nothing to share with a batch.
    return [f"{source} ({target})" for target, sources in sorted(by_target.items())
            if len(sources) > 1 for source in sources]


def main():
    if len(sys.argv) not in (3, 6) or not sys.argv[2] or sys.argv[2].endswith("-NOTFOUND"):
        print("usage: compile_cost_test.py ROOT CXX [BUILD TEST_UNITY ALONE] "
              "(g++ is missing: install the Debian package g++)")
        return 2
    root, cxx = sys.argv[1], sys.argv[2]
    faults = []
    if len(sys.argv) == 6 and sys.argv[4] in ("ON", "1", "TRUE", "YES"):
        alone = set(sys.argv[5].split(","))
        for source in tests_compiled_alone(root, sys.argv[3], alone):
            faults.append(f"{source} is compiled alone in a tree that batches the tests' sources: "
                          "build its binary with tavrel_test, or keep the binary alone in "
                          "TAVREL_UNITY_ALONE (cmake/tavrel.cmake) if its files clash")
    for source, (max_lines, max_headers, reads_json) in WITNESSES.items():
        lines, headers, extern = measure(root, cxx, source)
        print(f"{source}: {lines} lines (ceiling {max_lines}), {headers} headers (ceiling {max_headers})")
        if lines > max_lines:
            faults.append(f"{source} reads {lines} preprocessed lines, over its ceiling of {max_lines}")
        if headers > max_headers:
            faults.append(f"{source} opens {headers} headers, over its ceiling of {max_headers}")
        if reads_json and not extern:
            faults.append(f"{source} reads the JSON types without their extern declarations: include "
                          "cli/src/base/records/json.hpp rather than <nlohmann/json.hpp>")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
