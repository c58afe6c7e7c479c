#pragma once
// The once-per-run set-ups of telemetry and error tracking: whether each is on, the relay, the
// OpenTelemetry installs (Python services' own environments, Node once outside the checkout),
// the DSNs from the development Vault. Neither ever fails a run: problems are warnings.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/dev_telemetry/preloads.hpp"
#include "cli/src/services/dev_telemetry/relay.hpp"

namespace tavrel::dev_telemetry {

/// What the set-ups reach the outside through.
struct SetupHost {
  Clock& clock;
  HttpClientFactory& http;
  CommandRunner& runner;
};

/// A service as the set-ups receive it: its definition and its prepared environment.
using RunService = std::pair<devkit::Service, ChildEnv>;

/// The telemetry of a run: the builder's view and the relay it owns (stop it at the run's end
/// and warn "some telemetry of this run did not reach the lab: {}" with its problem).
struct TelemetrySetup {
  TelemetryEnvironment environment;
  std::unique_ptr<RunningRelay> relay;
};

/// Decides whether telemetry is on, starts the relay and instruments the services.
TelemetrySetup install_telemetry_tools(Output& out, const Env& env, const std::filesystem::path& config_dir,
                                       const std::vector<RunService>& services,
                                       const std::vector<std::string>& npm_toolchain, SetupHost host);

/// Reads the DSNs of the run's applications and writes the Node error-tracking preload.
ErrorTracking configure_error_tracking(Output& out, const Env& env, const std::filesystem::path& config_dir,
                                       const std::vector<devkit::Service>& services, SetupHost host);

/// Runs one installer program (600 s at most) uninstrumented; its standard output, or
/// "<label> failed (exit code: N): <last error line>" and the like.
std::expected<std::string, std::string> run_install_tool(CommandRunner& runner, std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         const std::filesystem::path& cwd);

/// The version of @opentelemetry/auto-instrumentations-node installed under `folder`.
std::optional<std::string> installed_node_telemetry_version(const std::filesystem::path& folder);

}  // namespace tavrel::dev_telemetry
