/*
 * Holds a wall time and a steady time in milliseconds behind one mutex. sleep_for and advance push
 * both forward by the same amount, while set_unix_seconds replaces the wall time alone.
 */
#include "testing/fake_clock.hpp"

#include <algorithm>

namespace tavrel::testing {

// The steady time starts well past its epoch so that code subtracting a time-out from "now"
// never goes below the epoch.
FakeClock::FakeClock(std::uint64_t unix_seconds)
    : wall_(std::chrono::seconds(unix_seconds)), steady_(std::chrono::hours(1000)) {}

std::uint64_t FakeClock::unix_seconds() {
  std::lock_guard lock(mutex_);
  // Part seconds are cut off: 1,700,000,000,999 ms still reads as 1,700,000,000.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall_).count());
}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(steady_));
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  // Recorded before the clamp below, so sleeps() shows a negative duration exactly as the caller
  // passed it.
  sleeps_.push_back(duration);
  duration = std::max(duration, std::chrono::milliseconds(0));
  wall_ += duration;
  steady_ += duration;
}

void FakeClock::set_unix_seconds(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  wall_ = std::chrono::seconds(seconds);
}

void FakeClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  duration = std::max(duration, std::chrono::milliseconds(0));
  wall_ += duration;
  steady_ += duration;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace tavrel::testing
