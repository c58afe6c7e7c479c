#!/usr/bin/env bash
# `tavrel topology waves` and `tavrel topology plan --json` over a layered topology file (thirty
# layers of four machines, each subscribing to every publication of the layer above) against
# python3 reading the same file with `yaml.safe_load` (Debian: python3-yaml), each a fresh
# process, in the same run. Prints both ratios. Aim: at most 2x.
set -euo pipefail
# shellcheck source=lib/bench.sh
. "$(dirname "$0")/lib/bench.sh"
bin=$(bench_program)
runs="${RUNS:-$(bench_sized 20 2)}"

repo=$(mktemp -d)
trap 'rm -rf "$repo"' EXIT
mkdir -p "$repo/lab/topology"
python3 - "$repo/lab/topology/sites.yaml" <<'PY'
import sys
layers, width = 30, 4
lines = ["publications:"]
for layer in range(layers):
    for i in range(width):
        lines.append(f"  p{layer}_{i}: {{publisher: m{layer}_{i}, type: merge}}")
lines += ["databases: {}", "roles:", "  r: {}", "sites:", "  s: {name: Site}", "machines:"]
for layer in range(layers):
    for i in range(width):
        subs = ", ".join(f"p{layer - 1}_{j}" for j in range(width)) if layer else ""
        lines.append(f"  m{layer}_{i}: {{site: s, role: r, extra: {{subscribes: [{subs}]}}, "
                     f"lab: {{host: h{layer}-{i}, ip: 10.0.{layer}.{i}}}}}")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY

PYTHONPATH="$root/bench/lib" python3 - "$runs" "$bin" "$repo" <<'PY'
import subprocess, sys, time
import timing
runs, tavrel, repo = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ids = [f"m{layer}_{i}" for layer in reversed(range(30)) for i in range(4)]
slots = [f"S{n}" for n in range(len(ids))]
path = f"{repo}/lab/topology/sites.yaml"

def run(args):
    subprocess.run(args, cwd=repo, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

def baseline():
    run([sys.executable, "-c", "import sys, yaml; yaml.safe_load(open(sys.argv[1]))", path])

def waves():
    run([tavrel, "topology", "waves", *ids])

def plan():
    run([tavrel, "topology", "plan", "--json", *ids, "--slots", *slots])

def measure(fn):
    return timing.measure(fn, runs)

base = measure(baseline)
for name, fn in (("waves", waves), ("plan --json", plan)):
    ours = measure(fn)
    print(f"topology {name}: {ours:.1f} ms, yaml.safe_load: {base:.1f} ms, ratio {ours / base:.2f}x (aim <= 2x)")
PY
