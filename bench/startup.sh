#!/usr/bin/env bash
# Start-up cost of the program as a whole process: `tavrel --version --json` against
# `git --version`, measured in the same run, with the ratio printed. Aim: at most 1.3x.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TAVREL_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" tavrel >/dev/null
bin="$build/cli/src/app/tavrel"
runs="${RUNS:-300}"

# Mean wall time in microseconds of `runs` starts of the given command.
measure() {
  python3 - "$runs" "$@" <<'PY'
import os, subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
devnull = open(os.devnull, "wb")
for _ in range(20):
    subprocess.run(cmd, stdout=devnull, stderr=devnull)
samples = []
for _ in range(runs):
    t = time.perf_counter_ns()
    subprocess.run(cmd, stdout=devnull, stderr=devnull)
    samples.append(time.perf_counter_ns() - t)
samples.sort()
# The middle half: spawning noise on a shared machine is one-sided.
mid = samples[len(samples) // 4: 3 * len(samples) // 4]
print(sum(mid) / len(mid) / 1000.0)
PY
}

tavrel_us=$(measure "$bin" --version --json)
git_us=$(measure git --version)
python3 - "$tavrel_us" "$git_us" <<'PY'
import sys
t, g = float(sys.argv[1]), float(sys.argv[2])
print(f"tavrel --version --json: {t:8.1f} us")
print(f"git --version:           {g:8.1f} us")
print(f"ratio:                   {t / g:8.2f}x (aim: at most 1.3x)")
PY
