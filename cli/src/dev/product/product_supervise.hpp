#pragma once
// The services of a product run once their processes are described: the run's table of
// services, their start, the readiness wait (every port answers within 180 s), the supervision
// until the stop signal or the end of every service, and the stop (a plain stop, then the
// forced one after 10 s), all on the supervisor every development run shares. Every wait goes
// through the run's clock or the services' own lines, so tests pass the 180 s and the 10 s
// without waiting; a service that ends has its route put back through a callback.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/dev/run/supervisor.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"

namespace tavrel::dev_product {

/// The readiness deadline of a product run, in seconds.
inline constexpr std::uint32_t kReadySeconds = 180;
/// How long stopped services have to end before they are ended by force.
inline constexpr std::chrono::milliseconds kStopGrace = dev_run::kStopGrace;

/// The four phases of a product run, numbered from 1 in the progress records.
enum class DevPhase { kToolchain = 1, kDependencies, kRoute, kStart };

/// The phase's word ("toolchain", "dependencies", "route", "start").
std::string_view dev_phase_word(DevPhase phase);

/// One progress record of a phase: key "dev.<phase>", done = its number of 4, args "state",
/// "elapsed_ms" since `began` and "service" when given; message "<phase> <state>[: <service>]".
void emit_dev_phase_progress(Output& out, Clock& clock, DevPhase phase, std::chrono::steady_clock::time_point began,
                             std::string_view state, const std::optional<std::string>& service = std::nullopt);

/// What the run reaches of this PC.
struct ProductWorld {
  Clock* clock = nullptr;                                ///< every wait and instant
  std::function<bool(std::uint16_t)> port_open;          ///< whether 127.0.0.1:<port> answers
  std::function<std::unique_ptr<SupervisedChild>(const ChildSpec&, std::string&)> spawn;  ///< starts a process
  std::function<bool()> stop_requested;                  ///< Ctrl-C, TERM, HUP, or the end of standard input
  std::function<void(const std::vector<std::size_t>&)> release_routes;  ///< puts back the routes of ended services
  std::function<void(std::size_t, std::uint32_t)> started;  ///< a service's process started, leading this group
};

/// A service of the run as it starts.
struct ProductRunService {
  std::string name;                 ///< its name
  std::uint16_t port = 0;           ///< its local port
  std::vector<std::string> routes;  ///< its route paths
  std::vector<std::string> test_users;  ///< the test users its recipe names
};

/// State bytes of a service.
enum class ServiceRunState : std::uint8_t { kWaiting = 0, kRunning = 1, kEnded = 2 };

/// The run's table of services, one entry per service in the product's order.
struct ProductRun {
  std::vector<std::string> names;                          ///< names
  std::vector<std::uint16_t> ports;                        ///< local ports
  std::vector<std::string> urls;                           ///< site address of the first route, or 127.0.0.1
  std::vector<std::string> test_users;                     ///< the services' test users, each once, first seen first
  std::vector<ServiceRunState> states;                     ///< state bytes
  std::vector<std::unique_ptr<SupervisedChild>> processes; ///< process handles
  std::vector<bool> alive;                                 ///< whether the process exists
  std::vector<std::string> reasons;                        ///< last failure
  std::vector<std::vector<std::string>> last_lines;        ///< kept last output lines
  DevOutputQueue relay;                                    ///< lines waiting to be shown
  Redactor redactor;                                       ///< the run's output masks
  std::chrono::steady_clock::time_point started;           ///< when the table was made
  bool stopping = false;                                   ///< exits from now on are no failures
  std::uint64_t lines_taken = 0;                           ///< output lines read so far
  std::vector<std::uint64_t> lines_of;                     ///< the same, per service
};

/// The table of `services`, every service waiting, none started.
ProductRun new_product_run(const std::vector<ProductRunService>& services, Redactor redactor, Clock& clock);

/// The "dev.service" step of a service ("url" with "running", "reason" when given).
void report_service_state(const ProductRun& run, Output& out, std::size_t index, std::string_view state,
                          const std::optional<std::string>& reason = std::nullopt);

/// Fails the service: state ended, its reason kept, the step "failed" with it.
void mark_service_failed(ProductRun& run, Output& out, std::size_t index, std::string_view reason);

/// One service's process as its launch plan describes it, or why it could not be described.
using ServiceLaunch = std::expected<ChildSpec, std::string>;

/// Starts every service from its launch (one per service); answers the indices that could not
/// be described or started, each failed with its masked error while the others start.
std::vector<std::size_t> start_product_services(ProductRun& run, Output& out, const std::vector<ServiceLaunch>& launches,
                                                const ProductWorld& world);

/// Takes every service's new output lines and exits: lines are masked, kept and queued; an exit
/// while the run is not stopping fails a service not yet ended with "ended (<how>)". Answers the
/// services whose routes are to be put back.
std::vector<std::size_t> handle_service_events(ProductRun& run, Output& out);

/// How the wait ended.
enum class SuperviseEnd { kStopped, kSettled };

/// The readiness wait (with `deadline`: until no service waits or one ended; the ports tried on
/// the run's probe schedule) or the supervision (without: until the stop signal; every service
/// ended is the exit 8 failure). Lines are taken as they come, never on a tick.
std::expected<SuperviseEnd, CommandError> supervise_dev_product(
    ProductRun& run, Output& out, const ProductWorld& world,
    std::optional<std::chrono::steady_clock::time_point> deadline);

/// "dev.start" done, then "dev.ready" with the running services' URLs and the test users.
void report_product_ready(const ProductRun& run, Output& out, Clock& clock);

/// The failure of services that ended before every service answered (exit 8).
CommandError product_start_failure(const ProductRun& run, Output& out, Clock& clock);

/// Asks every live service to stop, waits up to 10 s for them, ends the rest (waiting up to 1 s
/// more), shows the last lines.
void stop_product_services(ProductRun& run, Output& out, const ProductWorld& world);

/// The whole start: "dev.start" started, the processes, the readiness wait, then the failure
/// before ready or "dev.ready" and the supervision; the services are stopped whatever the end.
/// A stop asked before a service started starts no more of them. Answers none when the run
/// ended without a failure of its own.
std::optional<CommandError> run_product_services(ProductRun& run, Output& out,
                                                 const std::vector<ServiceLaunch>& launches, const ProductWorld& world);

}  // namespace tavrel::dev_product
