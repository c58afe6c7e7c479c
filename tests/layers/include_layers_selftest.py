#!/usr/bin/env python3
"""The include-graph checker itself: a small tree per fault, each of which it must name."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_layers_test.py")

# The layer table of a tree that brings no docs/ARCHITECTURE.md of its own.
DOC = "docs/ARCHITECTURE.md"
ORDERS = ("| layer | folders | may include |\n|---|---|---|\n"
          "| dev | `cli/src/dev/<part>/` | bottom first: `core` `run` < `lab`; |\n"
          "| loop | `cli/src/issues/<stage>/` | bottom first: `core` < `review` < `gate`; "
          "a stage reaches another only through its library header |\n")
# A loop whose stages keep their order and reach each other through their library headers.
LOOP = {
    "cli/src/issues/core/issues_core.hpp": '#include "cli/src/issues/core/run_state.hpp"\n',
    "cli/src/issues/core/run_state.hpp": "",
    "cli/src/issues/review/issues_review.hpp": '#include "cli/src/issues/core/issues_core.hpp"\n',
    "cli/src/issues/gate/g.cpp": '#include "cli/src/issues/review/issues_review.hpp"\n',
}

# Each case: the files of a tree (path -> text) and a text the checker must print; None: it passes.
CASES = [
    ("clean tree", {
        "cli/src/base/text/t.hpp": "",
        "cli/src/login/login.hpp": '#include "cli/src/base/text/t.hpp"\n',
        "cli/src/setup/s.cpp": '#include "cli/src/login/login.hpp"\n',
        "cli/src/vm/core/vm_core.hpp": "",
        "cli/src/vm/front/f.cpp": '#include "cli/src/vm/core/vm_core.hpp"\n',
    }, None),
    ("cycle between folders", {
        "cli/src/base/text/t.hpp": '#include "cli/src/base/mask/m.hpp"\n',
        "cli/src/base/mask/m.hpp": '#include "cli/src/base/text/t.hpp"\n',
    }, "include cycle between folders: cli/src/base/mask -> cli/src/base/text -> cli/src/base/mask"),
    ("base reaching up", {
        "cli/src/base/text/t.hpp": '#include "cli/src/services/portal/p.hpp"\n',
        "cli/src/services/portal/p.hpp": "",
    }, "base may not include services"),
    ("a family's inner header", {
        "cli/src/doctor/setup_probes.hpp": "",
        "cli/src/connect/c.cpp": '#include "cli/src/doctor/setup_probes.hpp"\n',
    }, "cli/src/connect/c.cpp reaches into another family: cli/src/doctor/setup_probes.hpp"),
    ("a VM part from outside the VM stack", {
        "cli/src/vm/core/vm_records.hpp": "",
        "cli/src/work/w.cpp": '#include "cli/src/vm/core/vm_records.hpp"\n',
    }, "(include its library header cli/src/vm/core/vm_core.hpp)"),
    ("a fixture beside production code counts as its folder's code", {
        "cli/src/base/text/t.hpp": "",
        "testing/kit.hpp": '#include "cli/src/base/text/t.hpp"\n',
        "cli/src/vm/update/update_fixture.hpp": '#include "testing/kit.hpp"\n',
    }, "families may not include testing"),
    ("a kit fixture may include what the kit may not", {
        "desktop/src/panel/panel.hpp": "",
        "testing/panel_test_fixture.hpp": '#include "desktop/src/panel/panel.hpp"\n',
    }, None),
    ("the loop's stages in their order", LOOP, None),
    ("a stage's include runs back up the order", {
        **LOOP, "cli/src/issues/core/run_state.cpp": '#include "cli/src/issues/gate/issues_gate.hpp"\n',
        "cli/src/issues/gate/issues_gate.hpp": "",
    }, "cli/src/issues/core -> cli/src/issues/gate runs back up the declared order (core < review < gate)"),
    ("a dev part's include into a part of its own level", {
        "cli/src/dev/core/dev.hpp": '#include "cli/src/dev/run/run.hpp"\n',
        "cli/src/dev/run/run.hpp": "",
    }, "cli/src/dev/core -> cli/src/dev/run runs back up the declared order"),
    ("a stage reached past its library header", {
        **LOOP, "cli/src/issues/gate/g.cpp": '#include "cli/src/issues/core/run_state.hpp"\n',
    }, "cli/src/issues/gate/g.cpp reaches past cli/src/issues/core's library header: "
       "cli/src/issues/core/run_state.hpp (include cli/src/issues/core/issues_core.hpp)"),
    ("a stage the order does not name", {
        **LOOP, "cli/src/issues/watch/w.cpp": "",
    }, "cli/src/issues/watch is not in the order docs/ARCHITECTURE.md declares"),
    ("no declared order", {
        DOC: "| layer | folders | may include |\n",
    }, "docs/ARCHITECTURE.md's layer table declares no order"),
    ("tests may include anything", {
        "cli/src/doctor/inner.hpp": "",
        "cli/src/connect/c_test.cpp": '#include "cli/src/doctor/inner.hpp"\n',
    }, None),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as root:
        files = {DOC: ORDERS, **files}
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
            cmake = os.path.join(os.path.dirname(full), "CMakeLists.txt")
            if path != DOC and not os.path.exists(cmake):
                open(cmake, "w").close()
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    failures = 0
    for name, files, expected in CASES:
        code, out = run_case(files)
        ok = (code == 0) if expected is None else (code == 1 and expected in out)
        if not ok:
            failures += 1
            print(f"case '{name}': exit {code}, expected {'a pass' if expected is None else repr(expected)}\n{out}")
    if failures:
        return 1
    print(f"the checker names each fault of {len(CASES)} trees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
