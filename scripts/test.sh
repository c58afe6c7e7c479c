#!/usr/bin/env bash
# Builds what is missing, then runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --tests
bash "$root/scripts/build.sh"
cd "${TAVREL_BUILD_DIR:-$root/build}"
ctest --output-on-failure --parallel "${TAVREL_JOBS:-$(nproc)}" "$@"
