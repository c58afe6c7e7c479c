#!/usr/bin/env bash
# `tavrel agents status --json` with all sixteen kinds of the carried manifest installed as fake
# agent programs, against running the same probe commands directly one after another (the four
# sign-in probes and hermes's configuration query). Prints the ratio. Aim: at most 1.2x.
set -euo pipefail
# shellcheck source=lib/bench.sh
. "$(dirname "$0")/lib/bench.sh"
bin=$(bench_program)
runs="${RUNS:-$(bench_sized 20 2)}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/bin" "$work/state"
python3 - "$root/cli/src/agents/manifest_source.cpp" "$work" <<'PY'
import json, os, sys
source, work = sys.argv[1], sys.argv[2]
text = open(source, encoding="utf-8").read()
manifest = text[text.index('R"json(') + 7:text.index(')json"')]
open(os.path.join(work, "agents.json"), "w", encoding="utf-8").write(manifest)
for entry in json.loads(manifest)["agents"]:
    os.symlink(os.path.join(os.path.dirname(source), "../../../testing/fake_programs/coding_agent"),
               os.path.join(work, "bin", entry["binary"]))
PY
echo "Providers: anthropic" > "$work/state/hermes.status.out"

PYTHONPATH="$root/bench/lib" python3 - "$runs" "$bin" "$work" <<'PY'
import os, subprocess, sys, time
import timing
runs, tavrel, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
env = dict(os.environ, HOME=os.path.join(work, "home"), FAKE_AGENT_DIR=os.path.join(work, "state"),
           PATH=os.path.join(work, "bin") + ":/usr/bin:/bin",
           TAVREL_AGENTS_MANIFEST=os.path.join(work, "agents.json"),
           TAVREL_CONFIG_DIR=os.path.join(work, "config"))
devnull = open(os.devnull, "wb")
probes = [["claude", "auth", "status"], ["codex", "login", "status"], ["cursor-agent", "status"],
          ["hermes", "status"], ["hermes", "config", "get", "mcp_servers.tavrel.command"]]

def direct():
    for argv in probes:
        subprocess.run([os.path.join(work, "bin", argv[0])] + argv[1:], env=env, stdout=subprocess.PIPE,
                       stderr=devnull)

def ours():
    subprocess.run([tavrel, "agents", "status", "--json"], env=env, stdout=devnull, stderr=devnull, check=True)

def measure(fn):
    return timing.measure(fn, runs)

base = measure(direct)
mine = measure(ours)
print(f"agents status: {mine:.1f} ms, the probes run directly: {base:.1f} ms, ratio {mine / base:.2f}x (aim: at most 1.2x)")
PY
