# Sourced by scripts/sanitize.sh and scripts/fuzz.sh once `root` is set: what the sanitizers'
# runtime does for the tests and the fuzz runs alike. Leaks count as faults; the libraries outside
# the project that keep memory until exit are named in the suppressions file beside the build
# rules. Each script adds its own ASAN_OPTIONS.
# The runtime splits its options at blanks and colons, so the suppressions path is quoted for a
# checkout whose path holds either; it is quoted with whichever quote the path does not hold.
lsan_supp="$root/cmake/lsan.supp"
case "$lsan_supp" in
  *"'"*) lsan_supp="\"$lsan_supp\"" ;;
  *) lsan_supp="'$lsan_supp'" ;;
esac
export LSAN_OPTIONS="suppressions=$lsan_supp:print_suppressions=0:${LSAN_OPTIONS:-}"
unset lsan_supp
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# Reports name functions and lines only through a symbolizer, which clang's runtime does not find
# by itself on Debian.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer-16 || true)" \
      "$(command -v llvm-symbolizer || true)"; do
    if [ -n "$s" ] && [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH="$s"; break; fi
  done
fi
