#!/usr/bin/env bash
# Configures (once) and builds into build/; extra arguments are ninja targets. Development builds
# treat warnings as errors; TAVREL_BUILD_TYPE picks another build type (default RelWithDebInfo),
# TAVREL_JOBS how many compilers run at once (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
type="${TAVREL_BUILD_TYPE:-RelWithDebInfo}"
# A build folder made before warnings became errors here is configured again, once.
if [ ! -f "$build/build.ninja" ] || ! grep -q '^TAVREL_WERROR:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTAVREL_WERROR=ON >/dev/null
fi
cmake --build "$build" --parallel "${TAVREL_JOBS:-$(nproc)}" -- "$@" >&2
