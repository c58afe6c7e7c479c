#pragma once
// A clock that moves only when the test (or a sleep) moves it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cli/src/base/host/clock.hpp"

namespace tavrel::testing {

/// A `Clock` whose wall and steady times are set by the test; `sleep_for` returns at once and
/// advances both by the duration (negative durations count as zero). Safe to share with a
/// thread that the code under test starts.
class FakeClock final : public Clock {
 public:
  /// Starts at `unix_seconds` (2023-11-14T22:13:20Z by default).
  explicit FakeClock(std::uint64_t unix_seconds = 1'700'000'000);

  std::uint64_t unix_seconds() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  /// Sets the wall time (steady time is unchanged: it never jumps).
  void set_unix_seconds(std::uint64_t seconds);
  /// Advances wall and steady time together.
  void advance(std::chrono::milliseconds duration);
  /// Every duration passed to `sleep_for`, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds wall_;    // since the Unix epoch
  std::chrono::milliseconds steady_;  // since the steady clock's epoch
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tavrel::testing
