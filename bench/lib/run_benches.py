#!/usr/bin/env python3
"""Runs every bench once at its small size (TAVREL_BENCH_SMALL=1), as CI does after the default
tree's tests: a bench that cannot start, whose fake refuses it or whose run fails fails the pass.
No time is judged; each bench's output is printed, then each one's time.

The benches are found, never listed by hand: every executable the build folder's CMake found under
bench/ (its bench/benches.txt; the helpers a bench starts are marked TAVREL_BENCH_HELPER there),
and every shell bench, bench/*.sh and bench/*/*.sh. A folder of bench/ with a CMakeLists.txt that
gave no bench, and a page script (bench/*/*_bench.mjs) that no shell bench beside it starts, fail
the pass too, so that no bench drops out unseen. A bench not meant for this pass is named in
LEFT_OUT with the reason. The desktop's benches (folders desktop_* and tray_*) run under the
private X server and session bus of the desktop's tests (tests/desktop/with_display.sh).

Usage: run_benches.py [BUILD_DIR] [--jobs N] [NAME ...]   (names pick benches; default: all)
"""
import argparse
import concurrent.futures
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Benches this pass leaves out, each with the reason.
LEFT_OUT = {}

# The longest one bench may take at its small size before the pass ends it and fails it.
TIME_LIMIT_SECONDS = 300


class Bench:
    def __init__(self, name, folder, argv):
        self.name, self.folder, self.argv = name, folder, argv

    def desktop(self):
        base = os.path.basename(self.folder)
        return base.startswith("desktop_") or base.startswith("tray_")


def built_benches(build):
    listing = os.path.join(build, "bench", "benches.txt")
    if not os.path.isfile(listing):
        sys.exit(f"{listing} is missing: configure {build} with -DTAVREL_BENCH=ON -DTAVREL_TESTS=ON")
    benches = []
    with open(listing, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                name, folder, program = line.rstrip("\n").split("\t")
                benches.append(Bench(name, folder, [program]))
    return benches


def shell_benches():
    benches = []
    top = os.path.join(ROOT, "bench")
    for entry in sorted(os.listdir(top)):
        path = os.path.join(top, entry)
        if entry == "lib":
            continue
        if entry.endswith(".sh"):
            benches.append(Bench(f"bench/{entry}", "bench", ["bash", path]))
        elif os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                if name.endswith(".sh"):
                    benches.append(Bench(f"bench/{entry}/{name}", f"bench/{entry}", ["bash", os.path.join(path, name)]))
    return benches


def unseen(benches):
    """The folders and page scripts of bench/ that no found bench accounts for."""
    problems = []
    folders = {b.folder for b in benches}
    top = os.path.join(ROOT, "bench")
    for entry in sorted(os.listdir(top)):
        folder = f"bench/{entry}"
        path = os.path.join(top, entry)
        if entry == "lib" or not os.path.isdir(path):
            continue
        if os.path.isfile(os.path.join(path, "CMakeLists.txt")) and folder not in folders:
            problems.append(f"{folder}: its CMakeLists.txt gave this build no bench")
        scripts = [n for n in os.listdir(path) if n.endswith(".sh")]
        for page in sorted(n for n in os.listdir(path) if n.endswith("_bench.mjs")):
            if not any(page in open(os.path.join(path, s), encoding="utf-8").read() for s in scripts):
                problems.append(f"{folder}/{page}: no shell bench beside it starts it")
    return problems


def build_all(build):
    """Builds what the benches run (nothing when the tree is current), so that no bench's own build
    relinks a program another bench is running."""
    env = dict(os.environ, TAVREL_BUILD_DIR=build)
    targets = ["tavrel_benches", "tavrel", "tavrel_desktop", "tavrel_desktop_policy"]
    done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "build.sh"), *targets], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"the benches could not be built:\n{done.stderr[-4000:]}")


def run(bench, build):
    env = dict(os.environ, TAVREL_BENCH_SMALL="1", TAVREL_BUILD_DIR=build, PYTHONDONTWRITEBYTECODE="1")
    argv = bench.argv
    if bench.desktop():
        argv = [os.path.join(ROOT, "tests", "desktop", "with_display.sh")] + argv
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=build, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=TIME_LIMIT_SECONDS)
        status = proc.returncode
        why = None if status == 0 else f"exit {status}" if status > 0 else f"signal {-status}"
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        why = f"still running after {TIME_LIMIT_SECONDS} s"
    return bench, why, time.monotonic() - start, out.decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser(description="Runs every bench once at its small size.")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--jobs", type=int, default=max(1, int(os.environ.get("TAVREL_JOBS", os.cpu_count() or 2)) // 2))
    parser.add_argument("names", nargs="*")
    args = parser.parse_intermixed_args()
    build = os.path.abspath(args.build)

    build_all(build)
    benches = built_benches(build) + shell_benches()
    problems = unseen(benches)
    known = {b.name for b in benches}
    problems += [f"{name}: left out, but no such bench" for name in LEFT_OUT if name not in known]
    if args.names:
        problems += [f"{name}: no such bench" for name in args.names if name not in known]
        benches = [b for b in benches if b.name in args.names]
    for name, why in sorted(LEFT_OUT.items()):
        print(f"left out: {name}: {why}")
    benches = [b for b in benches if b.name not in LEFT_OUT]

    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        runs = [pool.submit(run, b, build) for b in benches]
        for done in concurrent.futures.as_completed(runs):
            bench, why, took, out = done.result()
            print(f"== {bench.name}: {'ok' if why is None else 'FAILED, ' + why} ({took:.1f} s)", flush=True)
            for line in out.rstrip("\n").split("\n") if out.strip() else []:
                print(f"   {line}")
            results.append((bench.name, why, took))
            if why is not None:
                problems.append(f"{bench.name}: {why}")

    print(f"benches: {len(results)} run, {sum(1 for r in results if r[1] is None)} passed")
    for name, why, took in sorted(results, key=lambda r: -r[2]):
        print(f"  {took:7.1f} s  {name}{'' if why is None else '  FAILED'}")
    for problem in problems:
        print(f"bench pass: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
