#include "cli/src/base/host/clock.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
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

namespace {

// The two clock settings take plain digits only (one leading "+"): a value with a blank about it,
// or past 64 bits, is no number and counts as absent.
std::optional<std::uint64_t> plain_clock_setting(const Env& env, std::string_view name) {
  if (const auto raw = env.get(name); raw && *raw != trim_ascii_space(*raw)) return std::nullopt;
  const NumberSetting setting = read_number_setting(env, name, {0, std::numeric_limits<std::uint64_t>::max(), true});
  if (setting.absent || setting.bad) return std::nullopt;
  return setting.value;
}

}  // namespace

std::uint64_t now_unix(const Env& env) {
  return plain_clock_setting(env, "TAVREL_NOW_UNIX").value_or(system_unix_time());
}

// Any number is taken as it stands, except that a longer wait than the program can make is the
// longest it makes.
std::uint64_t poll_interval_secs(const Env& env) {
  return std::min(plain_clock_setting(env, "TAVREL_POLL_SECONDS").value_or(5), kLongestWaitSeconds);
}

std::chrono::seconds wait_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongestWaitSeconds)));
}

std::chrono::steady_clock::time_point deadline_after(Clock& clock, std::uint64_t seconds) {
  const auto now = clock.steady_now();
  using Tp = std::chrono::steady_clock::time_point;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Tp::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Tp::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace tavrel
