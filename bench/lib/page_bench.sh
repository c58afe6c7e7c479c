#!/usr/bin/env bash
# Runs one page benchmark (a script of bench/desktop_*) in Chromium: builds the policy program
# that the served pages need, then runs the script with node. RUNS passes through.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${TAVREL_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" tavrel_desktop_policy >/dev/null
TAVREL_DESKTOP_POLICY="$build/desktop/src/pages/tavrel_desktop_policy" node "$1"
