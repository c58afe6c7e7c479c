#!/usr/bin/env python3
"""The sanitizers' options keep their suppressions wherever the checkout lies.

scripts/sanitizer-env.sh hands the runtime the suppressions file's path inside LSAN_OPTIONS, which
the runtime splits at blanks and colons: from a checkout whose path holds a blank every sanitized
test failed before it ran ("expected '=' in LSAN_OPTIONS"). A leaking program built with the
address sanitizer runs under the options the script sets for a root with a blank, a quote of
either kind and a colon in its path, and its leak must be the suppressed one.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
LEAK = "#include <stdlib.h>\nint main(void) { void *p = malloc(10); p = 0; return p != 0; }\n"

compiler = shutil.which("gcc") or shutil.which("clang-16")
if not compiler:
    sys.exit("no C compiler: install the Debian package gcc")
failures = []
with tempfile.TemporaryDirectory(prefix="sanitizer env ") as top:
    source = os.path.join(top, "leak.c")
    with open(source, "w") as f:
        f.write(LEAK)
    program = os.path.join(top, "leak")
    subprocess.run([compiler, "-fsanitize=address", "-g", source, "-o", program], check=True)
    for name in ("a b", "it's here", 'say "x"', "c:d"):
        root = os.path.join(top, name)
        os.makedirs(os.path.join(root, "cmake"))
        with open(os.path.join(root, "cmake", "lsan.supp"), "w") as f:
            f.write("leak:main\n")
        script = os.path.join(ROOT, "scripts", "sanitizer-env.sh")
        env = {k: v for k, v in os.environ.items() if not k.endswith("SAN_OPTIONS")}
        env["root"] = root
        run = subprocess.run(["bash", "-c", '. "$1" && exec "$2"', "bash", script, program],
                             env=env, capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"root {root!r}: exit {run.returncode}: {run.stderr.strip()[:300]}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
