#!/usr/bin/env python3
"""Keeps every bench runnable from any checkout, at its small size too.

CI runs each bench once at its small size (bench/lib/run_benches.py, TAVREL_BENCH_SMALL=1), and a
person runs them from wherever their checkout lies, whose path (and the kit's temporary root,
which always holds a space) a shell must not split. So:

size     Every bench program (a source under bench/ with a `main`), shell bench (bench/*.sh,
         bench/*/*.sh) and page script (bench/*/*_bench.mjs) takes its size from the one setting:
         through bench/lib/bench_size.hpp (`sized`, `small_run`, or `initialize_benchmarks` of
         benchmark_args.hpp), bench/lib/bench.sh (or page_bench.sh, which sources it) or
         page_bench.mjs (`sized`, `runsFromEnv`). A program whose size is fixed says why with
         `// bench-size: <why>` in its first lines.
shell    A shell bench passes shellcheck (at its "info" level, where an unquoted path is found),
         and no bench's Python hands a shell a line (`shell=True`, `os.system`, `os.popen`).
         The C++ benches' shell lines are the concern of tests/test_shells.

Usage: bench_runs_test.py ROOT
"""
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # the checks it imports leave no compiled copy in the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_process_test import bench_sources  # noqa: E402
from source_scan import finish  # noqa: E402

MAIN = re.compile(r"^\s*int\s+main\s*\(|\bBENCHMARK_MAIN\s*\(", re.M)
SIZED_CPP = re.compile(r"\bsized\b|\bsmall_run\s*\(|\binitialize_benchmarks\s*\(")
SIZED_SHELL = re.compile(r"lib/bench\.sh|lib/page_bench\.sh")
SIZED_PAGE = re.compile(r"\bsized\s*\(|\brunsFromEnv\s*\(")
PYTHON_SHELL = re.compile(r"shell\s*=\s*True|\bos\.system\s*\(|\bos\.popen\s*\(")
EXCUSED = "// bench-size:"
HEAD_LINES = 30


def findings(root):
    files = bench_sources(root, lambda name: name.endswith((".cpp", ".c", ".sh", ".py", ".mjs")))
    programs = shells = pages = 0
    for relative, text in files:
        in_lib = relative.startswith("bench/lib/")
        if relative.endswith((".cpp", ".c")) and not in_lib and MAIN.search(text):
            programs += 1
            if not SIZED_CPP.search(text) and EXCUSED not in "\n".join(text.split("\n")[:HEAD_LINES]):
                yield (f"{relative}: takes no small size; read it through bench/lib/bench_size.hpp, or say why "
                       f"its size is fixed with '{EXCUSED} <why>'")
        elif relative.endswith(".sh") and not in_lib:
            shells += 1
            if not SIZED_SHELL.search(text):
                yield f"{relative}: takes no small size; source bench/lib/bench.sh"
        elif relative.endswith("_bench.mjs"):
            pages += 1
            if not SIZED_PAGE.search(text):
                yield f"{relative}: takes no small size; use sized or runsFromEnv of bench/lib/page_bench.mjs"
        if relative.endswith((".sh", ".py")):
            for number, line in enumerate(text.split("\n"), 1):
                if PYTHON_SHELL.search(line):
                    yield f"{relative}:{number}: hands a shell one line; pass an argument list: {line.strip()}"
    if not programs or not shells or not pages:
        sys.exit("bench holds no bench program, shell bench or page script: the check would read nothing")
    yield from shellcheck(root, [r for r, _ in files if r.endswith(".sh")])


def shellcheck(root, scripts):
    program = shutil.which("shellcheck")
    if not program:
        yield "shellcheck is missing: install the Debian package shellcheck"
        return
    run = subprocess.run([program, "-x", "-P", "SCRIPTDIR", "-S", "info", "-f", "gcc", *scripts], cwd=root,
                         capture_output=True, text=True)
    if run.returncode != 0:
        for line in (run.stdout + run.stderr).strip().split("\n"):
            yield f"shellcheck: {line}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)), lambda n: f"{n} finding(s): a bench that breaks at a path with a space "
                                                  "or runs at one size only")


if __name__ == "__main__":
    sys.exit(main())
