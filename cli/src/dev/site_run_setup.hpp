#pragma once
// The set-ups of a site run of one service around its process: the preparation before the
// connection (tool pins, dependencies) and, once it is connected, error tracking and telemetry,
// whose problems are only warnings.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/dev/site.hpp"
#include "cli/src/dev/site_prepare.hpp"
#include "cli/src/services/dev_telemetry/relay.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::site_run {

/// Readies a service for `--run`: its tool pins, the lab's npm proxy when a dependency asks
/// for it, and its dependencies, whose pairs are appended to `pairs`. The world's injected
/// operations are used when set, the real ones otherwise.
std::expected<ToolPins, CommandError> prepare_site_service(RunContext& ctx, const SiteRunWorld& world,
                                                           const DevArgs& args, const ChosenService& chosen,
                                                           std::vector<devkit::EnvPair>& pairs);

/// The command text of the "starting" line: `text` (the command behind the service's own pairs,
/// PowerShell form) with the final assignments of NODE_OPTIONS and then TAVREL_NODE_PRELOADS
/// where the run changed them: the service's own assignment replaced where the text shows it,
/// else the final one put in front; an unchanged value leaves the text as it is.
std::string service_start_text(std::string text, const std::vector<devkit::EnvPair>& own,
                               const std::vector<devkit::EnvPair>& final_pairs);

/// What the run keeps of its error tracking and telemetry.
struct ServiceObservability {
  /// The values the run's output masks hide (DSNs, the relay's run token).
  std::vector<std::string> secrets;
  /// The telemetry relay, while it runs.
  std::unique_ptr<dev_telemetry::RunningRelay> relay;
};

/// Configures error tracking and telemetry for the service and adds their variables to `env`;
/// what cannot be set up is a warning.
ServiceObservability observe_service(RunContext& ctx, const devkit::Service& service, const ToolPins& pins,
                                     std::vector<devkit::EnvPair>& env);

/// Stops the relay and warns "some telemetry of this run did not reach the lab: …" with its
/// first problem.
void warn_lost_telemetry(Output& out, ServiceObservability& observed);

}  // namespace tavrel::site_run
