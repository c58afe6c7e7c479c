#pragma once
// The lines a child prints, split as they complete. Each byte is looked at once for a line feed
// and read straight into the line's own buffer, so one line of hundreds of megabytes is read in
// about the time of a plain read; a line longer than its cap ends the reading instead of
// growing without bound.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "cli/src/base/records/json_line.hpp"
#include "desktop/src/core/child.hpp"

namespace tavrel::desktop {

/// The longest line the desktop reads whole: twice the longest record the runner is measured
/// with (one line of 64 MiB), far above any answer a command gives. A longer line ends the
/// reading with `LineReader::End::kTooLarge`; the line's buffer never holds more than the cap
/// and a line feed, and grows to it in doubling steps.
inline constexpr std::size_t kMaxLineBytes = std::size_t{128} << 20;

class LineReader {
 public:
  /// What a line that is not UTF-8 does: ends the reading (`kStrict`), or has each invalid
  /// sequence replaced by U+FFFD (`kLossy`).
  enum class Utf8 { kStrict, kLossy };
  /// Why the reading ended.
  enum class End {
    kReading,   // it has not
    kClosed,    // the output closed or failed
    kNotUtf8,   // a line was not UTF-8 (`kStrict`)
    kTooLarge,  // a line grew past the cap
  };

  /// What a line longer than the cap does: ends the reading (`kEnd`), or is skipped to its line
  /// feed while the reading goes on (`kSkip`, for a child that must be let finish its own
  /// cleanup rather than meet a closed pipe); `skipped_line` then says so.
  enum class Overlong { kEnd, kSkip };

  explicit LineReader(Child& child, Utf8 utf8 = Utf8::kStrict, std::size_t max_line = kMaxLineBytes,
                      Overlong overlong = Overlong::kEnd)
      : child_(child), utf8_(utf8), max_line_(max_line), overlong_(overlong) {}

  /// The next complete line without its line feed (and a carriage return before it), the last
  /// unfinished line once the output ends, or none when there is none yet or any more. Waits at
  /// most `wait` for output and reads at most once, so that a caller looks at its clock and its
  /// stop flag between reads however fast the output comes. The line's value is had only through
  /// `records::read_json_line`, which counts it first.
  std::optional<records::JsonLine> next(std::chrono::milliseconds wait);

  /// Whether the reading has ended (see `end`); once it has, the output is closed.
  bool stopped() const { return end_ != End::kReading; }
  /// Whether bytes already read from the output wait here to be handed out (a line or its start).
  bool holds_bytes() const { return start_ < buffer_.size(); }
  /// How many of the bytes read from the output wait here (the lines not yet handed out).
  std::size_t held_bytes() const { return buffer_.size() - start_; }
  /// Whether a whole line waits here to be handed out (only bytes not yet searched are looked at).
  bool holds_line() const { return !stopped() && buffer_.find('\n', std::max(start_, scanned_)) != std::string::npos; }
  /// Why the reading ended, `kReading` while it goes on.
  End end() const { return end_; }
  /// With `Overlong::kSkip`: whether a line longer than the cap was skipped.
  bool skipped_line() const { return skipped_; }

 private:
  std::optional<std::string> next_text(std::chrono::milliseconds wait);
  std::optional<std::string> take_line();
  std::optional<std::string> checked(std::string line);
  void finish(End why);
  // A line past the cap: the reading ends, or (`kSkip`) the line is dropped to its line feed.
  void overlong();

  Child& child_;
  Utf8 utf8_;
  std::size_t max_line_;
  Overlong overlong_;
  bool skipped_ = false;
  // The rest of a skipped line is still coming: bytes up to its line feed are dropped.
  bool skipping_ = false;
  std::string buffer_;
  // Where the line being read starts, and how far the search for its end has come.
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  End end_ = End::kReading;
};

}  // namespace tavrel::desktop
