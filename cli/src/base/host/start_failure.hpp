#pragma once
// Why the last program start on this thread failed, in the system's own words. A start that
// fails gives its caller no record, so every caller that names the cause to the person reads it
// here, through `StartReason`; both platforms' runners leave it where their start fails.

#include <string>
#include <string_view>

namespace tavrel {

/// The system's message as one line: decoded as UTF-8, white space trimmed at both ends (the
/// line break Windows ends its messages with), every inner line break a space and every other
/// control character "?", as `one_line` makes any value shown inside a line.
std::string start_failure_text(std::string_view system_message);

/// Keeps `start_failure_text(system_message)` as this thread's reason.
void note_start_failure(std::string_view system_message);

/// Forgets this thread's reason, before a start whose failure the caller will explain: a runner
/// that gives none then leaves it empty rather than an older start's.
void clear_start_failure();

/// The reason the last failed start on this thread left; empty when none was left since
/// `clear_start_failure`.
std::string last_start_failure();

/// What a message says when the runner that failed a start left no reason (a stand-in runner).
inline constexpr std::string_view kNoStartReason = "the program could not be started";

/// One program start whose failure the caller names in the system's words: made just before the
/// start (so an older start's reason never answers for it), asked on the same thread once the
/// start has failed.
class StartReason {
 public:
  StartReason() { clear_start_failure(); }
  /// The system's reason for this start's failure, or `kNoStartReason` when none was left.
  std::string text() const;
};

}  // namespace tavrel
