#!/usr/bin/env bash
# `tavrel describe --json` against `tavrel --version --json` of the same binary, each a fresh
# process in an empty home, in the same run: describe builds the five tables, the tool
# catalogue and its routes and tools on every run. Prints the ratio. Aim: at most 1.2x.
set -euo pipefail
# shellcheck source=../lib/bench.sh
. "$(dirname "$0")/../lib/bench.sh"
bin=$(bench_program)
runs="${RUNS:-$(bench_sized 200 5)}"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

PYTHONPATH="$root/bench/lib" HOME="$home" TAVREL_CONFIG_DIR="$home/config" python3 - "$runs" "$bin" <<'PY'
import subprocess, sys
import timing
runs, tavrel = int(sys.argv[1]), sys.argv[2]

def run(args):
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

base = timing.measure(lambda: run([tavrel, "--version", "--json"]), runs)
ours = timing.measure(lambda: run([tavrel, "describe", "--json"]), runs)
print(f"describe --json: {ours:.2f} ms, --version --json: {base:.2f} ms, ratio {ours / base:.2f}x (aim <= 1.2x)")
PY
