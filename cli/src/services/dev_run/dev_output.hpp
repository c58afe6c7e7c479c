#pragma once
// A development run's service output on its way to the person: a bounded queue of masked lines
// passed on as "dev.log" records at a bounded rate, what did not fit counted as skipped. The lab
// run and the site run share it.

#include <chrono>
#include <cstddef>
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
  /// Queues the lines the service at `service` in the run's list printed since the last call,
  /// each under the stream it came from, to be shown masked with the run's `masker` and then the
  /// general patterns, and keeps the last three that are not blank once masked among the
  /// service's `recent` lines (trimmed, their first 120 characters). A line goes in only this
  /// way, so none is shown unmasked or without its stream. A line is masked when it is shown (or
  /// kept as a recent line): one dropped unshown costs no mask.
  void queue(const ChildLines& lines, const Redactor& masker, std::size_t service, std::vector<std::string>& recent);
  /// Takes the lines `child` printed since the last call and queues them as `queue` does; gives
  /// how many there were.
  std::size_t queue_from(SupervisedChild& child, const Redactor& masker, std::size_t service,
                         std::vector<std::string>& recent);
  /// Writes queued records oldest first as "dev.log" steps, all of one call with one write;
  /// without `flush_all` only as many as the rate allows since the last call, the rest stays
  /// queued.
  void append(Output& out, const std::vector<std::string>& services, bool flush_all,
              std::chrono::steady_clock::time_point now);
  /// How many records wait.
  std::size_t size() const { return count_; }

 private:
  struct Record {
    std::string line;  // as the service printed it, or masked and cut when `masked`
    bool masked = false;
    bool from_stderr = false;
    std::size_t service = 0;
  };
  // Masks `line` with `masker_` into `masked_` and gives it cut to a record's length.
  std::string_view masked_record(std::string_view line);
  // Masks every waiting record that is not yet, with the masker it was queued under.
  void mask_waiting();
  Redactor masker_;  // the masker of the waiting lines
  // A ring of kDevLogQueued records, oldest at `head_`: a record's text takes the place of the
  // one it drops or of one shown before, so a steady flood of lines allocates nothing here.
  std::vector<Record> records_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::string masked_;  // the line being masked, before its cut
  ChildLines taken_;    // the lines last taken from a child, its buffers kept for the next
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

}  // namespace tavrel
