#!/usr/bin/env bash
# `tavrel loop-summary --json` as a person runs it, against `jq -c 'select(.event == "claim")'`
# over the same journal, in the same run: the peak memory of each (from wait4) and its time, for
# a journal of 1.5M small events and for one whose middle line is a 300 MB note. Prints the
# ratios. Aims: the long line's peak at most 2x jq's; the small events' time at most 1.5x jq's.
set -euo pipefail
# shellcheck source=lib/bench.sh
. "$(dirname "$0")/lib/bench.sh"
bin=$(bench_program)
command -v jq >/dev/null || { echo "jq is needed (Debian's package jq)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/many/tavrel" "$work/long/tavrel"
python3 - "$work" "$(bench_sized 1500000 15000)" "$(bench_sized 300000000 3000000)" <<'PY'
import json, sys, time
work, events, note = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ts = int(time.time()) - 3600
with open(f"{work}/many/tavrel/dispatch.jsonl", "w") as f:
    for i in range(events):
        f.write(json.dumps({"event": ("claim", "fix_round", "note")[i % 3], "iid": i % 500, "ts": ts}) + "\n")
with open(f"{work}/long/tavrel/dispatch.jsonl", "w") as f:
    f.write(json.dumps({"event": "claim", "iid": 1, "ts": ts}) + "\n")
    f.write('{"event":"note","iid":1,"ts":%d,"text":"' % ts + "x" * note + '"}\n')
    f.write(json.dumps({"event": "blocked", "iid": 1, "ts": ts}) + "\n")
PY

PYTHONPATH="$root/bench/lib" python3 - "$bin" "$work" <<'PY'
import os, subprocess, sys, time
import timing
tavrel, work = sys.argv[1], sys.argv[2]
devnull = open(os.devnull, "wb")

def measure(argv, env):
    best_time, peak = None, 0
    for _ in range(timing.sized(3, 1)):
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=devnull, stderr=devnull, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        took = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed")
        best_time = took if best_time is None else min(best_time, took)
        peak = max(peak, usage.ru_maxrss)
    return best_time, peak

for name, aim_kind, aim in (("many", "time", 1.5), ("long", "peak", 2.0)):
    env = dict(os.environ, HOME=f"{work}/home", XDG_STATE_HOME=f"{work}/{name}")
    ours = measure([tavrel, "loop-summary", "--json"], env)
    journal = f"{work}/{name}/tavrel/dispatch.jsonl"
    theirs = measure(["jq", "-c", 'select(.event == "claim")', journal], env)
    ratio = (ours[0] / theirs[0]) if aim_kind == "time" else (ours[1] / theirs[1])
    label = timing.sized("1.5M events", "15k events") if name == "many" else timing.sized("one 300 MB line", "one 3 MB line")
    print(f"loop-summary, {label}: {ours[0]:.2f} s, peak {ours[1] / 1024:.0f} MiB; jq {theirs[0]:.2f} s, "
          f"peak {theirs[1] / 1024:.0f} MiB; {aim_kind} ratio {ratio:.2f} (aim <= {aim})")
PY
