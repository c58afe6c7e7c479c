#pragma once
// The set-ups of a site run of one service around its process: the preparation before the
// connection (tool pins, dependencies) and, once it is connected, error tracking and telemetry,
// whose problems are only warnings.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/dev/site/site_prepare.hpp"
#include "cli/src/services/dev_telemetry/relay.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::dev_site {

/// The operations a site run readies its services with: the world's injected ones when set, the
/// real ones otherwise (mise's pins against `catalogue`, the content cache, the guarded probe).
/// They keep references to `ctx` and `catalogue`.
struct SitePreparers {
  ToolPinLookup tool_pins;        ///< pins and installs a repository folder's toolchain
  DependencyInstaller install;    ///< installs one service's dependencies
  PythonProbe probe;              ///< checks a Python service's interpreter
};

/// The preparers of a run in `ctx` (see `SitePreparers`). With `stop_requested`, the real
/// installers run in groups of their own and end in two stages once it answers true.
SitePreparers site_preparers(RunContext& ctx, const SiteRunWorld& world,
                             const std::vector<devkit::AppManifest>& catalogue,
                             std::function<bool()> stop_requested = {});

/// The lab's npm proxy when a dependency asks for it; a failure to reach it is kept in the state,
/// so that it surfaces only through a dependency that needs the proxy.
dev_deps::NpmProxyState site_npm_proxy(RunContext& ctx, const std::vector<devkit::Dependency>& dependencies);

/// Warns when this PC lacks the ODBC driver the service needs to reach SQL Server. Only a
/// warning: the service may not touch SQL Server at all on this run.
void warn_missing_odbc_driver(Output& out, const SiteRunWorld& world, const devkit::Service& service,
                              const devkit::AppManifest* app);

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

/// Configures error tracking and telemetry once for the services of a run and adds their
/// variables to each one's `envs` entry (same index); the Node instrumentation is installed with
/// `node_pins`. What cannot be set up is a warning.
ServiceObservability observe_services(RunContext& ctx, const std::vector<devkit::Service>& services,
                                      const ToolPins& node_pins, std::vector<std::vector<devkit::EnvPair>>& envs);

/// The pins the Node instrumentation is installed with: those of the first service, in order,
/// that is not a Python service and has pins; none when no service has.
ToolPins node_instrumentation_pins(const std::vector<devkit::Service>& services, const std::vector<ToolPins>& pins);

/// Stops the relay and warns "some telemetry of this run did not reach the lab: …" with its
/// first problem.
void warn_lost_telemetry(Output& out, ServiceObservability& observed);

}  // namespace tavrel::dev_site
