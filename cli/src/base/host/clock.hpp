#pragma once
// Time as a seam: commands ask the clock, tests give a fake one.

#include <chrono>
#include <cstdint>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// Wall time in whole Unix seconds, a monotonic time for deadlines, and sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Whole seconds since 1970-01-01T00:00:00Z (0 before 1970).
  virtual std::uint64_t unix_seconds() = 0;
  /// A monotonic point for deadlines and time-outs.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  /// Waits for `duration` (a fake clock advances instead).
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

/// The machine's clocks.
class SystemClock final : public Clock {
 public:
  std::uint64_t unix_seconds() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

/// The deadline `seconds` after now on the clock's steady time; a time-out that cannot be
/// represented waits without end.
std::chrono::steady_clock::time_point deadline_after(Clock& clock, std::uint64_t seconds);

/// `seconds` of a wait as a duration: a longer wait than the program can make is the longest it
/// makes (`kLongestWaitSeconds`), so neither the duration nor a point of the clock made of it wraps.
std::chrono::seconds wait_seconds(std::uint64_t seconds);

/// TAVREL_NOW_UNIX when it holds a number (digits, one optional leading "+"), else the clock.
std::uint64_t now_unix(const Env& env);

/// TAVREL_POLL_SECONDS when it holds a number (as for `now_unix`), else 5.
std::uint64_t poll_interval_secs(const Env& env);

}  // namespace tavrel
