#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in the sanitizer tree, build-asan/ (scripts/sanitize.sh), and runs them over their seed corpora in
# fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh TARGET [SECONDS]   one target (default 60 s); e.g. scripts/fuzz.sh yaml_reader 600
#   scripts/fuzz.sh --all [SECONDS]    every target, several side by side (default 20 s each)
#   scripts/fuzz.sh --built [SECONDS]  the same, of a tree already built, which it neither
#                                      configures nor builds: CI, beside that tree's tests
#   scripts/fuzz.sh --list             the targets
#   scripts/fuzz.sh --build-only       builds every target, runs none
#
# A crash, a sanitizer report, a leak or an input slower than 10 s fails the run; the input is
# kept under build-asan/crashes/. Add it to fuzz/corpus/<target>/ as a regression case once the
# fault is fixed. New inputs the fuzzer finds stay in build-asan/work/, not in the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TAVREL_ASAN_BUILD_DIR:-$root/build-asan}"
targets=(json_reader yaml_reader clixml event_stream command_line pem base64 percent masks devfile app_manifest image_manifest registry_token netbird_status lab_facts herdr_release guest_agent powershell_answers restore host_keys fleet_enrolment)

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
case "$1" in
  --list) printf '%s\n' "${targets[@]}"; exit 0 ;;
  --all) selected=("${targets[@]}"); seconds="${2:-20}" ;;
  --built) selected=("${targets[@]}"); seconds="${2:-20}"; built=1 ;;
  --build-only) selected=("${targets[@]}"); seconds=0; build_only=1 ;;
  -*) usage ;;
  *)
    found=""
    for t in "${targets[@]}"; do [ "$t" = "$1" ] && found=1; done
    [ -n "$found" ] || { echo "unknown fuzz target: $1 (scripts/fuzz.sh --list)" >&2; exit 2; }
    selected=("$1"); seconds="${2:-60}" ;;
esac
case "$seconds" in ''|*[!0-9]*) echo "SECONDS must be a whole number" >&2; exit 2 ;; esac

# The sanitizer tree's configuration (clang 16, -O1, line tables, batches); only the selected
# targets are built, which a tree CI built already holds.
if [ -z "${built:-}" ]; then
  TAVREL_ASAN_BUILD_DIR="$build" bash "$root/scripts/sanitize.sh" --configure-only
  cmake --build "$build" --parallel "${TAVREL_JOBS:-$(nproc)}" -- "${selected[@]/%/_fuzz}" >&2
else
  for t in "${selected[@]}"; do
    [ -x "$build/fuzz/${t}_fuzz" ] || { echo "fuzz: $build/fuzz/${t}_fuzz is not built" >&2; exit 1; }
  done
fi
[ -z "${build_only:-}" ] || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
. "$root/scripts/sanitizer-env.sh"
# The targets run side by side, each on one core for its full time: one per core, at most eight,
# and no more than the memory available holds at 3 GiB each (-rss_limit_mb and the sanitizer's
# own share).
parallel=${TAVREL_JOBS:-$(nproc)}
[ "$parallel" -le 8 ] || parallel=8
available_kb=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo 2>/dev/null || true)
if [ -n "$available_kb" ] && [ "$parallel" -gt $(( available_kb / (3 * 1024 * 1024) )) ]; then
  parallel=$(( available_kb / (3 * 1024 * 1024) ))
fi
[ "$parallel" -ge 1 ] || parallel=1
crashes="$build/crashes"
status_dir="$build/status"
rm -rf "$status_dir"
mkdir -p "$crashes" "$status_dir"
run_target() {
  local t=$1 work="$build/work/$1"
  mkdir -p "$work"
  if "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/$t-" \
      "$work" "$root/fuzz/corpus/$t" 2> "$build/$t.log"; then
    touch "$status_dir/$t.ok"
  fi
}
echo "fuzz: ${#selected[@]} targets for ${seconds}s each, $parallel at a time" >&2
for t in "${selected[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$t" &
done
wait
failed=()
for t in "${selected[@]}"; do
  if [ -e "$status_dir/$t.ok" ]; then
    grep -E '^stat::number_of_executed_units' "$build/$t.log" | sed "s/^/fuzz: $t: /" >&2 || true
  else
    echo "fuzz: $t failed:" >&2
    tail -n 60 "$build/$t.log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs under $build/crashes/)" >&2
  exit 1
fi
