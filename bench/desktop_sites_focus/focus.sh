#!/usr/bin/env bash
# The Sites map's focus in Chromium: on a map of 400 sites in 8 waves with 1,200 replication
# edges, each site focused in turn (its blast radius drawn and the rest dimmed) against a draw of
# the same map without focus, in the same page and run. Prints the ratio per focus. Aim: at most
# 1.5x.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${TAVREL_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" tavrel_desktop_policy >/dev/null
TAVREL_DESKTOP_POLICY="$build/desktop/src/pages/tavrel_desktop_policy" \
  node "$root/bench/desktop_sites_focus/focus_bench.mjs"
