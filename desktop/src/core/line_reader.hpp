#pragma once
// The lines a child prints, split as they complete. Each byte is looked at once for a line feed,
// so one line of hundreds of megabytes is read in the time of a plain read.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "desktop/src/core/child.hpp"

namespace tavrel::desktop {

class LineReader {
 public:
  /// What a line that is not UTF-8 does: ends the reading (`kStrict`), or has each invalid
  /// sequence replaced by U+FFFD (`kLossy`).
  enum class Utf8 { kStrict, kLossy };

  explicit LineReader(Child& child, Utf8 utf8 = Utf8::kStrict) : child_(child), utf8_(utf8) {}

  /// The next complete line without its line feed (and a carriage return before it), the last
  /// unfinished line once the output ends, or none when there is none yet (`wait` passed) or
  /// any more.
  std::optional<std::string> next(std::chrono::milliseconds wait);

  /// Whether the reading has ended (the output closed, or a line was not UTF-8).
  bool stopped() const { return stopped_; }

 private:
  std::optional<std::string> take_line();
  std::optional<std::string> checked(std::string line);

  Child& child_;
  Utf8 utf8_;
  std::string buffer_;
  // Where the line being read starts, and how far the search for its end has come.
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool stopped_ = false;
};

}  // namespace tavrel::desktop
