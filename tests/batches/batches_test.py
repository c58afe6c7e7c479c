#!/usr/bin/env python3
"""The batch launcher: a batch whose files share a file-scope name is compiled file by file and
still yields every file's code; a batch in which two headers define one name fails and names
both headers, since every program linking the two families would hold two definitions of it.

Usage: batches_test.py SOURCE_ROOT CXX."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
CXX = sys.argv[2]
LAUNCHER = os.path.join(ROOT, "cmake", "unity_compile.sh")

HEADERS = {
    "fam/text.hpp": "#pragma once\n#include <string>\nnamespace t {\nstruct Status { std::string branch; };\n}\n",
    "fam/count.hpp": "#pragma once\nnamespace t {\nstruct Status { int changed = 0; };\n}\n",
    "fam/plain.hpp": "#pragma once\nnamespace t {\nint plain();\n}\n",
}

# Each case: the batch's files, whether the launcher succeeds, and what its output must hold.
CASES = [
    ("distinct names compile as one", {
        "fam/a.cpp": "namespace t { int a() { return 1; } }\n",
        "fam/b.cpp": "namespace t { int b() { return 2; } }\n",
    }, True, [], ["does not compile"]),
    ("a shared helper name: file by file", {
        "fam/a.cpp": "namespace t { namespace { int helper() { return 1; } } int a() { return helper(); } }\n",
        "fam/b.cpp": "namespace t { namespace { int helper() { return 2; } } int b() { return helper(); } }\n",
    }, True, ["does not compile as one batch", "fam_0.cpp"], []),
    ("a file's own type against a header's: file by file", {
        "fam/a.cpp": "namespace t { struct Status { long n; }; int a() { return sizeof(Status); } }\n",
        "fam/b.cpp": "#include \"fam/count.hpp\"\nnamespace t { int b() { return Status{}.changed; } }\n",
    }, True, ["does not compile as one batch"], []),
    ("two headers define one type: fails", {
        "fam/a.cpp": "#include \"fam/text.hpp\"\nnamespace t { int a() { return Status{}.branch.size(); } }\n",
        "fam/b.cpp": "#include \"fam/count.hpp\"\nnamespace t { int b() { return Status{}.changed; } }\n",
    }, False, ["two headers define one name", "fam/count.hpp", "fam/text.hpp"], ["compiled alone"]),
]


def symbols(path):
    out = subprocess.run(["nm", "-C", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    return {line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2}


def run_case(tmp, name, files, ok, present, absent):
    tree = os.path.join(tmp, name.replace(" ", "_").replace(":", "").replace("'", ""))
    for rel, text in {**HEADERS, **files}.items():
        os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
        with open(os.path.join(tree, rel), "w") as f:
            f.write(text)
    batch = os.path.join(tree, "build", "unity", "fam_0.cpp")
    os.makedirs(os.path.dirname(batch))
    with open(batch, "w") as f:
        f.write("".join(f'#include "{rel}"\n' for rel in files))
    obj = os.path.join(tree, "build", "fam_0.o")
    deps = os.path.join(tree, "build", "fam_0.d")
    result = subprocess.run(
        ["bash", LAUNCHER, CXX, "-std=c++20", f"-I{tree}", f"-ffile-prefix-map={tree}/=",
         "-MD", "-MF", deps, "-o", obj, "-c", batch], capture_output=True, text=True, cwd=tree)
    said = result.stdout + result.stderr
    errors = []
    # A batch split into its files leaves a mark beside its object; one compiled whole, none.
    marked = os.path.exists(obj + ".unbatched")
    if ok and marked != ("does not compile as one batch" in present):
        errors.append("the object has a mark of a split batch" if marked else "the split batch left no mark")
    if (result.returncode == 0) != ok:
        errors.append(f"exit {result.returncode}, wanted {'success' if ok else 'failure'}")
    errors += [f"output lacks {p!r}" for p in present if p not in said]
    errors += [f"output holds {a!r}" for a in absent if a in said]
    if ok and result.returncode == 0:
        # Every file's code is in the batch's object, and the dependency file names every file.
        defined = symbols(obj)
        for function in ("t::a()", "t::b()"):
            if function not in defined:
                errors.append(f"the object lacks {function}")
        listed = open(deps).read()
        errors += [f"the dependency file lacks {rel}" for rel in files if rel not in listed]
    return [f"{name}: {e}\n{said}" for e in errors]


def main():
    for program, package in ((CXX, "g++-12"), ("nm", "binutils"), ("ld", "binutils")):
        if shutil.which(program) is None:
            print(f"{program} is missing: install the Debian package {package}")
            return 1
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for case in CASES:
            failures += run_case(tmp, *case)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
