#pragma once
// A development run's service output on its way to the person: a bounded queue of masked lines
// passed on as "dev.log" records at a bounded rate, what did not fit counted as skipped. The lab
// run and the site run share it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// The longest line a record shows, in bytes (cut before a split character).
inline constexpr std::size_t kDevLogLineBytes = 4000;
/// How many records wait at most; past it the oldest is dropped and counted as skipped.
inline constexpr std::size_t kDevLogQueued = 500;
/// Records shown per second on average.
inline constexpr std::size_t kDevLogPerSecond = 50;
/// Records that may be saved up while nothing was shown.
inline constexpr std::size_t kDevLogSavedUp = 200;

/// The output queue of one run.
class DevOutputQueue {
 public:
  /// Queues one line of the service at `service` in the run's list under the stream it came
  /// from, masked with the run's `masker` and then the general patterns; gives the masked text.
  /// A line goes in only this way, so none is shown unmasked or without its stream.
  std::string queue(const ChildLine& line, const Redactor& masker, std::size_t service);
  /// Writes queued records oldest first as "dev.log" steps; without `flush_all` only as many as
  /// the rate allows since the last call, the rest stays queued.
  void append(Output& out, const std::vector<std::string>& services, bool flush_all,
              std::chrono::steady_clock::time_point now);
  /// How many records wait.
  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    std::string line;
    std::string stream;
    std::size_t service = 0;
  };
  std::deque<Record> records_;
  std::size_t skipped_ = 0;
  double allowance_ = kDevLogSavedUp;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

/// Whether a configuration key's name says its value is a secret ("password", "passwd", "pwd",
/// "secret" or "token" in it, in any letter case): the run masks such a value in its output.
bool key_names_a_secret(std::string_view key);

/// How a supervised process ended, as the run words it: "exit code: <n>" ("exit code: 0x<8 hex
/// digits>" for a negative code), "signal <n>", or "still running" before it ended.
std::string child_end_text(const std::optional<ChildEnd>& end);

/// "<message>; its last lines: a | b" with the service's kept lines; the message alone without.
std::string last_lines_message(std::string message, const std::vector<std::string>& lines);

/// Keeps a trimmed, non-empty line (its first 120 characters) among the last 3 of a service.
void remember_recent_lines(std::vector<std::string>& recent, std::string_view line);

}  // namespace tavrel
