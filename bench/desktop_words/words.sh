#!/usr/bin/env bash
# The pages' words in Chromium: `words.load` of a `strings` answer (both catalogues into
# bundles) against a bare parse of the same two catalogues by the Fluent library, in the same
# page and run. Prints the ratio. Aim: at most 1.3x.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${TAVREL_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" tavrel_desktop_policy >/dev/null
TAVREL_DESKTOP_POLICY="$build/desktop/src/pages/tavrel_desktop_policy" RUNS="${RUNS:-200}" \
  node "$root/bench/desktop_words/words_bench.mjs"
