#!/usr/bin/env bash
# `tavrel fleet waves` over a fleet.yaml of 2,000 hosts and a topology of 2,000 lab machines (forty
# layers of fifty, each subscribing to two publications of the layer above) against python3
# reading the same two files with `yaml.safe_load` (Debian: python3-yaml), each a fresh process,
# in the same run. The waves line is rewritten in place, so every run does the whole work.
# Prints the ratio. Aim: at most 1.5x.
set -euo pipefail
# shellcheck source=lib/bench.sh
. "$(dirname "$0")/lib/bench.sh"
bin=$(bench_program)
runs="${RUNS:-$(bench_sized 10 2)}"
# Forty layers of fifty machines; a small run takes four of ten.
layers=$(bench_sized 40 4) width=$(bench_sized 50 10)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/lab/topology" "$work/fleet"
python3 - "$work/repo/lab/topology/sites.yaml" "$work/fleet/fleet.yaml" "$layers" "$width" <<'PY'
import sys
layers, width = int(sys.argv[3]), int(sys.argv[4])
lines = ["publications:"]
for layer in range(layers):
    for i in range(width):
        lines.append(f"  p{layer}_{i}: {{publisher: m{layer}_{i}, type: merge}}")
lines += ["databases: {}", "roles:", "  r: {applications: [web, api]}", "sites:", "  s: {name: Site}", "machines:"]
for layer in range(layers):
    for i in range(width):
        subs = f"p{layer - 1}_{i}, p{layer - 1}_{(i + 1) % width}" if layer else ""
        lines.append(f"  m{layer}_{i}: {{site: s, role: r, extra: {{subscribes: [{subs}]}}, "
                     f"lab: {{host: LAB-{layer}-{i}, ip: 10.{layer}.{i // 250}.{i % 250}}}}}")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")

fleet = ["# the lab fleet", "environments:", "  lab:", "    waves: []", "    wave_timeout: 30m", "hosts:"]
for layer in range(layers):
    for i in range(width):
        fleet += [f"  LAB-{layer}-{i}:   # Site, r (lab/topology/sites.yaml: m{layer}_{i})",
                  "    environments: {lab: {}}"]
fleet += ["", "enrollment: {}"]
open(sys.argv[2], "w").write("\n".join(fleet) + "\n")
PY

PYTHONPATH="$root/bench/lib" python3 - "$runs" "$bin" "$work" "$layers" "$width" <<'PY'
import subprocess, sys
import timing
runs, tavrel, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
topology, fleet = f"{work}/repo/lab/topology/sites.yaml", f"{work}/fleet/fleet.yaml"

def run(args):
    subprocess.run(args, cwd=f"{work}/repo", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

def baseline():
    run([sys.executable, "-c", "import sys, yaml; [yaml.safe_load(open(p)) for p in sys.argv[1:]]", topology, fleet])

def waves():
    run([tavrel, "fleet", "waves", f"{work}/fleet"])

waves()  # once first, so a refusal shows before anything is measured
base = timing.measure(baseline, runs)
ours = timing.measure(waves, runs)
print(f"fleet waves ({int(sys.argv[4]) * int(sys.argv[5]):,} hosts): {ours:.1f} ms, yaml.safe_load: {base:.1f} ms, ratio {ours / base:.2f}x (aim <= 1.5x)")
PY
