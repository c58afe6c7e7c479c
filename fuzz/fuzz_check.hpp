#pragma once
// The one way a fuzz target says that a property does not hold: print what broke and abort,
// so that libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrel::fuzz {

[[noreturn]] inline void property_failed(std::string_view what) {
  std::fprintf(stderr, "property does not hold: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) property_failed(what);
}

/// Like `check(a == b, what)`, printing both texts (escaped) when they differ.
inline void check_same_text(std::string_view a, std::string_view b, std::string_view what) {
  if (a == b) return;
  auto show = [](std::string_view text) {
    for (unsigned char c : text) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  };
  show(a);
  show(b);
  property_failed(what);
}

}  // namespace tavrel::fuzz
