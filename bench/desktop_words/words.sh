#!/usr/bin/env bash
# The pages' words in Chromium: `words.load` of a `strings` answer (both catalogues into
# bundles) against a bare parse of the same two catalogues by the Fluent library, in the same
# page and run. Prints the ratio. Aim: at most 1.3x.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/lib/page_bench.sh" "$root/bench/desktop_words/words_bench.mjs"
