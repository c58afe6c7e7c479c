#pragma once
// How large a bench runs. In full, as a person runs it by hand to read its ratios; small, as CI runs
// every bench once to show that it still starts, that its fakes still take it and that its runs
// still succeed (TAVREL_BENCH_SMALL=1, which the shell, Python and Node benches read as well). A
// small run prints its figures but judges no time: a shared machine's times at that size are noise.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrel::bench {

/// Whether this is a small run: TAVREL_BENCH_SMALL is 1 (0 or unset: a full one). Any other value
/// ends the bench with exit 2, so that a misspelt setting never passes as a full run.
inline bool small_run() {
  static const bool small = [] {
    const char* value = std::getenv("TAVREL_BENCH_SMALL");  // the bench's own setting, not the program's
    const std::string_view text = value ? value : "";
    if (text.empty() || text == "0") return false;
    if (text == "1") return true;
    std::fprintf(stderr, "TAVREL_BENCH_SMALL is 1 (a small run) or 0, not \"%s\"\n", value);
    std::exit(2);
  }();
  return small;
}

/// `full` in a full run, `small` in a small one.
template <typename T>
T sized(T full, T small) {
  return small_run() ? small : full;
}

/// A bench's exit code for its aims: 1 where a full run missed one (`met` false), else 0; a small
/// run judges no time.
inline int aims_exit(bool met) { return met || small_run() ? 0 : 1; }

}  // namespace tavrel::bench
