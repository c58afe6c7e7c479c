#!/usr/bin/env bash
# Start-up cost of the program as a whole process: `tavrel --version --json` against
# `git --version`, measured in the same run, with the ratio printed. The program is timed as
# `tavrel update` installs it: a Release build (the release tree's, in build-release unless
# TAVREL_BUILD_DIR names another), copied with its modules beside it. Aim: at most 1.3x, also on a
# loaded machine.
set -euo pipefail
build_dir_given="${TAVREL_BUILD_DIR:-}"
# shellcheck source=lib/bench.sh
. "$(dirname "$0")/lib/bench.sh"
build="${build_dir_given:-$root/build-release}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_WERROR=ON -DTAVREL_BENCH=OFF \
    -DTAVREL_UNITY=ON >/dev/null
fi
TAVREL_BUILD_DIR="$build" TAVREL_BUILD_TYPE=Release bash "$root/scripts/build.sh" tavrel >/dev/null
echo "build: $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt") in $build"

# The file the linker wrote faults in more pages at each start than a copy of it does, and people
# run a copy (an installation places one): the bench times such a copy, in a folder of its own.
place=$(mktemp -d)
trap 'rm -rf "$place"' EXIT
install -m 0755 "$build/cli/src/app/tavrel" "$build"/cli/src/app/libtavrel_*.so "$place/"
bin="$place/tavrel"
runs="${RUNS:-$(bench_sized 300 10)}"
warm=$(bench_sized 20 2)

# Rounds of one start of each, side by side, so that a busy machine slows both alike: the median
# of the rounds' ratios, and each program's median time.
python3 - "$runs" "$bin" "$warm" <<'PY'
import os, statistics, subprocess, sys, time
runs, binary, warm = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
tavrel = [binary, "--version", "--json"]
git = ["git", "--version"]
devnull = open(os.devnull, "wb")

def once(cmd):
    t = time.perf_counter_ns()
    subprocess.run(cmd, stdout=devnull, stderr=devnull)
    return time.perf_counter_ns() - t

for _ in range(warm):
    once(tavrel)
    once(git)
ratios, t_all, g_all = [], [], []
for i in range(runs):
    # Alternate which goes first, so neither always finds the caches warm.
    if i % 2:
        g = once(git); t = once(tavrel)
    else:
        t = once(tavrel); g = once(git)
    t_all.append(t); g_all.append(g); ratios.append(t / g)
print(f"tavrel --version --json: {statistics.median(t_all) / 1000:8.1f} us (median)")
print(f"git --version:           {statistics.median(g_all) / 1000:8.1f} us (median)")
ratio = statistics.median(ratios)
print(f"ratio:                   {ratio:8.2f}x (median of {runs} paired rounds; aim: at most 1.3x)"
      + (" MISSED" if ratio > 1.3 else ""))
PY
