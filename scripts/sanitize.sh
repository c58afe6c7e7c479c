#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# every test there. Any report fails the run (no recovery); leaks too, except those of libraries
# outside the project named in cmake/lsan.supp. `--build-only` stops after the build, `--test-only`
# runs the tests of an earlier build; other arguments go to ctest.
set -euo pipefail
mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --test-only) mode=test; shift ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TAVREL_ASAN_BUILD_DIR:-$root/build-asan}"
if [ "$mode" != test ]; then
  bash "$root/scripts/install-deps.sh" --tests
  # -O1 and line tables only: the sanitizers' own advice, and half the compile time of -O2 -g; the
  # reports still name file and line. The tests' own sources, which only call the code under test,
  # are compiled at -Og: a batch of test files takes two thirds of the time of -O1 and its object is
  # smaller (-O0 is as fast but half as large again, over the folder's budget). Each target's
  # sources are compiled in batches (TAVREL_UNITY in cmake/tavrel.cmake), as in CI's other
  # throw-away trees.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_SANITIZE=ON \
    -DTAVREL_UNITY=ON -DTAVREL_TEST_COMPILE_OPTIONS=-Og \
    -DTAVREL_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build "$build" --parallel "${TAVREL_JOBS:-$(nproc)}" >&2
fi
[ "$mode" != build ] || exit 0
# The crash-report tests need the program's own fatal-signal handlers, not the sanitizer's.
export ASAN_OPTIONS="detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/cmake/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# The three crash-report tests fork the test process as it is ("fast" death tests: the child posts
# to the parent's loopback server), and a child forked while another thread holds the sanitizer's
# allocator lock waits for it forever. They run in the default and the Release tree (.ci/run); here
# they are left out.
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
