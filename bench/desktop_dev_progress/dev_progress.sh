#!/usr/bin/env bash
# A development run's progress in Chromium: `taskProgress` of a `site_dev` task at its bounds (600
# output lines, 256 events) against `JSON.parse` of the same task record, side by side in the same
# page, as each task event does. Prints the ratio. Aim: at most 1.3x.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/lib/page_bench.sh" "$root/bench/desktop_dev_progress/dev_progress_bench.mjs"
