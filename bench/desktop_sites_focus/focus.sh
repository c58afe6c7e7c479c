#!/usr/bin/env bash
# The Sites map's focus in Chromium: on a map of 400 sites in 8 waves with 1,200 replication
# edges, each site focused in turn (its blast radius drawn and the rest dimmed) against a draw of
# the same map without focus, in the same page and run. Prints the ratio per focus. Aim: at most
# 1.5x.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/lib/page_bench.sh" "$root/bench/desktop_sites_focus/focus_bench.mjs"
