#pragma once
// The watch of one supervised service, which the lab run and the site run both go through: the
// service's lines masked, kept for failure reports and shown at a bounded rate while the run
// waits for the port, follows the service to its end, stops it and drains its last lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"

namespace tavrel::dev_run {

/// How long the wait for a service's port lasts at most.
inline constexpr std::chrono::milliseconds kListenLimit{180'000};
/// How often the shown records are flushed at the rate while the run follows the service.
inline constexpr std::chrono::milliseconds kPumpFlushGap{250};
/// The same while the run waits for the port (each flush followed by a try of the port).
inline constexpr std::chrono::milliseconds kWaitFlushGap{500};
/// How long the last lines are still taken after the end.
inline constexpr std::chrono::milliseconds kDrainLimit{1'000};

struct RunWatch {
  SupervisedChild& child;
  /// True once the person asked the run to stop; empty for a run that cannot be asked.
  std::function<bool()> stop_requested;
  Clock& clock;
  Output& out;
  /// The service's last lines, kept for failure reports.
  std::vector<std::string>& recent;
  /// The service's name, as its "dev.log" records give it.
  std::string service;
  /// The run's secrets, masked in every line.
  Redactor masker{};
  /// The masked lines on their way out at a bounded rate.
  DevOutputQueue queue{};
  /// When the next flush at the rate is due; none: at once.
  std::optional<std::chrono::steady_clock::time_point> next_flush{};
};

/// How a wait ended.
enum class WaitEnd { kGoOn, kEnded, kStopped };

/// Queues the child's new lines (masked) and keeps the last ones; shows nothing.
void take_run_lines(RunWatch& w);
/// Shows what the rate allows of the queued records when a flush is due (at once the first
/// time, then at most once every `gap`); true when it was due.
bool flush_run_output(RunWatch& w, std::chrono::milliseconds gap);

/// Takes lines as they come until the child ends (go on), a stop is asked (stopped), or, at a
/// tick (at once, then every 500 ms: a flush, then a try of the port on 127.0.0.1), the port
/// answers or kListenLimit has passed (go on).
WaitEnd wait_until_listening(RunWatch& w, std::uint16_t port, const std::function<bool(std::uint16_t)>& port_open);

/// Takes lines as they come until the child ends (ended) or a stop is asked (stopped), flushing
/// at most every 250 ms.
WaitEnd pump_until_exit(RunWatch& w);

/// Asks the child to stop, waits up to 10 s, then kills it and waits up to 1 s more, taking
/// lines meanwhile and flushing at the rate.
void stop_run_services(RunWatch& w);

/// Takes the last lines until the output ended, for at most kDrainLimit, then shows everything
/// still queued.
void drain_run_output(RunWatch& w);

}  // namespace tavrel::dev_run
