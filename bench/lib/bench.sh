# shellcheck shell=bash
# The start every shell bench shares (sourced, after `set -euo pipefail`): the checkout's root, the
# build folder (TAVREL_BUILD_DIR, else build/ of the checkout), the size of this run and the
# program built. A small run (TAVREL_BENCH_SMALL=1, as bench/lib/bench_size.hpp reads it) takes each
# bench's small size. Every path is quoted: the checkout and the temporary folders may hold a space.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="${TAVREL_BUILD_DIR:-$root/build}"
# The benches import bench/lib/timing.py: no compiled copy of it is left in the checkout.
export PYTHONDONTWRITEBYTECODE=1
case "${TAVREL_BENCH_SMALL:-}" in
  "" | 0) bench_small=false ;;
  1) bench_small=true ;;
  *) echo "TAVREL_BENCH_SMALL is 1 (a small run) or 0, not \"$TAVREL_BENCH_SMALL\"" >&2; exit 2 ;;
esac
# bench_sized FULL SMALL: FULL in a full run, SMALL in a small one.
bench_sized() {
  if $bench_small; then echo "$2"; else echo "$1"; fi
}
# Builds the program into the build folder (nothing when it is current): its path.
bench_program() {
  bash "$root/scripts/build.sh" tavrel >/dev/null
  echo "$build/cli/src/app/tavrel"
}
