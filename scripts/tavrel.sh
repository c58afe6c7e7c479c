#!/usr/bin/env bash
# Builds what is missing of the program (only `tavrel`, with only what its build needs), then runs
# tavrel with the given arguments. A build with nothing to do prints nothing; a build that does
# work shows its progress, and a failing one its errors, on standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
set +e
bash "$root/scripts/build.sh" tavrel 2>&1 >/dev/null | grep --line-buffered -v -x 'ninja: no work to do.' >&2
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || exit "$status"
exec "${TAVREL_BUILD_DIR:-$root/build}/cli/src/app/tavrel" "$@"
