#!/usr/bin/env bash
# Builds everything with clang 16, AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (every test and every fuzz target, scripts/fuzz.sh runs the latter) and runs every test there.
# Any report fails the run (no recovery); leaks too, except those of libraries outside the project
# named in cmake/lsan.supp. `--build-only` stops after the build, `--test-only` runs the tests of an
# earlier build, `--configure-only` only configures the tree; other arguments go to ctest.
set -euo pipefail
mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --test-only) mode=test; shift ;;
  --configure-only) mode=configure; shift ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TAVREL_ASAN_BUILD_DIR:-$root/build-asan}"
if [ "$mode" != test ]; then
  bash "$root/scripts/install-deps.sh" --tests --fuzz
  # One tree for the tests and the fuzz targets: the libraries carry libFuzzer's coverage as well
  # (TAVREL_FUZZ), which the tests' own sources and the test kit leave out, as they only call the
  # code under test. -O1 and line tables only: the sanitizers' own advice, and half the compile
  # time of -O2 -g; the reports still name file and line. The tests' sources are compiled at -Og
  # (in clang, -O1). Each target's sources are compiled in batches (TAVREL_UNITY in
  # cmake/tavrel.cmake), as in CI's Release tree. Warnings are errors, as in every tree of CI.
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVREL_WERROR=ON -DTAVREL_SANITIZE=ON -DTAVREL_FUZZ=ON -DTAVREL_UNITY=ON \
    "-DTAVREL_TEST_COMPILE_OPTIONS=-Og;-fno-sanitize=fuzzer-no-link" -DTAVREL_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" >/dev/null
  [ "$mode" != configure ] || exit 0
  cmake --build "$build" --parallel "${TAVREL_JOBS:-$(nproc)}" >&2
fi
[ "$mode" != build ] || exit 0
# The crash-report tests need the program's own fatal-signal handlers, not the sanitizer's.
export ASAN_OPTIONS="detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:${ASAN_OPTIONS:-}"
. "$root/scripts/sanitizer-env.sh"
# The three crash-report tests fork the test process as it is ("fast" death tests: the child posts
# to the parent's loopback server), and a child forked while another thread holds the sanitizer's
# allocator lock waits for it forever. And the update that installs the program itself into an
# empty folder downloads it whole: a sanitized program is past the update's size limit. They run in
# the default and the Release tree (.ci/run); here they are left out.
crash_tests=$(cat "$root/cmake/unsanitized_tests.regex")
cd "$build"
# Sanitized tests run several times slower, and a few of them (the crash handler's own fence, for
# one) hold time limits: half the cores leaves them the headroom that a full machine would not.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
# The desktop program's end-to-end tests drive a web view under an X server: not sanitized. The
# page tests run the pages' scripts in Chromium; of the build they run only the policy printer,
# whose library's own tests run here.
ctest --output-on-failure --parallel "${TAVREL_JOBS:-$jobs}" -E "$crash_tests" -LE '^desktop-(e2e|ui)$' "$@"
