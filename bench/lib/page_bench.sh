#!/usr/bin/env bash
# Runs one page benchmark (a script of bench/desktop_*) in Chromium: builds the policy program
# that the served pages need, then runs the script with node. RUNS and TAVREL_BENCH_SMALL pass
# through.
set -euo pipefail
# shellcheck source=bench.sh
. "$(dirname "$0")/bench.sh"
bash "$root/scripts/build.sh" tavrel_desktop_policy >/dev/null
TAVREL_DESKTOP_POLICY="$build/desktop/src/pages/tavrel_desktop_policy" node "$1"
