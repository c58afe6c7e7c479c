/*
 * Reads the wall clock as whole seconds since 1970 and the steady clock for measuring spans, and
 * puts the calling thread to sleep.
 */
#include "cli/src/host/clock.hpp"

#include <thread>

namespace tavrel {

std::uint64_t SystemClock::unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; the cast alone would wrap to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::chrono::steady_clock::time_point SystemClock::steady_now() {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace tavrel
