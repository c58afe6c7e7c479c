#include "cli/src/base/host/clock.hpp"

#include <limits>
#include <thread>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/unicode.hpp"

namespace tavrel {

std::uint64_t SystemClock::unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::chrono::steady_clock::time_point SystemClock::steady_now() {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::uint64_t now_unix(const Env& env) {
  // Plain digits only: a time with a blank about it is no time.
  if (const auto raw = env.get("TAVREL_NOW_UNIX"); raw && *raw != trim_ascii_space(*raw)) return system_unix_time();
  const NumberSetting now = read_number_setting(env, "TAVREL_NOW_UNIX", {0, std::numeric_limits<std::uint64_t>::max(), true});
  return now.absent || now.bad ? system_unix_time() : now.value;
}

// A number that does not fit 64 bits holds no number, and counts as absent; a longer wait than the
// program can make is the longest it makes.
std::uint64_t poll_interval_secs(const Env& env) {
  if (read_number_setting(env, "TAVREL_POLL_SECONDS", {0, std::numeric_limits<std::uint64_t>::max(), true}).bad) return 5;
  return number_setting_or(env, "TAVREL_POLL_SECONDS", 5, kWaitSeconds);
}

}  // namespace tavrel
