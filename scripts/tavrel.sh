#!/usr/bin/env bash
# Builds what is missing, then runs tavrel with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" tavrel >/dev/null
exec "${TAVREL_BUILD_DIR:-$root/build}/cli/src/app/tavrel" "$@"
