#!/usr/bin/env bash
# `tavrel work ls --json` over 50 worktrees against the git commands it runs, run directly in
# the same run: one `git status --porcelain=v2 --branch` per worktree, plus `git rev-list
# --count HEAD --not --remotes` where the status has no ahead count. Prints the ratio. Aim: at
# most 1.3x.
set -euo pipefail
# shellcheck source=lib/bench.sh
. "$(dirname "$0")/lib/bench.sh"
bin=$(bench_program)
runs="${RUNS:-$(bench_sized 20 2)}"
count="${WORKTREES:-$(bench_sized 50 4)}"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.org \
  GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.org GIT_CEILING_DIRECTORIES="$home"
git init -q --bare -b main "$home/origin.git"
git clone -q "$home/origin.git" "$home/src/app" 2>/dev/null
echo hello > "$home/src/app/README"
git -C "$home/src/app" add README
git -C "$home/src/app" commit -q -m first
git -C "$home/src/app" push -q origin HEAD:main
for i in $(seq 1 "$count"); do
  wt="$home/src/app.worktrees/w$i"
  git -C "$home/src/app" worktree add -q --no-track -b "w$i" "$wt" origin/main
  # Half track origin (the status has an ahead count), half do not (rev-list runs).
  if [ $((i % 2)) -eq 0 ]; then git -C "$wt" branch -q --set-upstream-to=origin/main; fi
  echo "change $i" > "$wt/file$i"
done

PYTHONPATH="$root/bench/lib" python3 - "$runs" "$bin" "$home" <<'PY'
import os, subprocess, sys, time, glob
import timing
runs, tavrel, home = int(sys.argv[1]), sys.argv[2], sys.argv[3]
env = dict(os.environ, GIT_TERMINAL_PROMPT="0")
devnull = open(os.devnull, "wb")
worktrees = sorted(glob.glob(os.path.join(home, "src", "*.worktrees", "*")))

def direct():
    for wt in worktrees:
        out = subprocess.run(["git", "status", "--porcelain=v2", "--branch"], cwd=wt, env=env,
                             stdout=subprocess.PIPE, stderr=devnull).stdout
        if b"# branch.ab " not in out:
            subprocess.run(["git", "rev-list", "--count", "HEAD", "--not", "--remotes"], cwd=wt, env=env,
                           stdout=subprocess.PIPE, stderr=devnull)

def ours():
    subprocess.run([tavrel, "work", "ls", "--json"], env=env, stdout=devnull, stderr=devnull, check=True)

def measure(fn):
    return timing.measure(fn, runs)

t, g = measure(ours), measure(direct)
print(f"tavrel work ls --json ({len(worktrees)} worktrees): {t:8.1f} ms")
print(f"the same git commands run directly:        {g:8.1f} ms")
print(f"ratio:                                     {t / g:8.2f}x (aim: at most 1.3x)")
PY
