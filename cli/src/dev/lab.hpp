#pragma once
// The pieces of a lab run of one service, shared by `dev --target lab`, `up` and `down`: the
// toolchain rule and the run's prerequisites, the route to this machine, the configuration file
// with its secrets, the reachability check and the supervised run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/dev/dev.hpp"
#include "cli/src/services/env_core/env_records.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::lab {

// ---- toolchain and prerequisites ----

/// The checkout folder joined with the service's `dir`.
std::filesystem::path service_folder(const std::filesystem::path& root, const devkit::Service& service);

/// True when "mise.toml" or ".mise.toml" is a regular file in the checkout or service folder;
/// the pins a site run writes ("mise.local.toml") reach mise on its command line instead.
bool find_toolchain_files(const std::filesystem::path& root, const std::filesystem::path& folder);

/// A service's `run` line and, when mise pins its tools, mise's words before "--" ("exec" and
/// the pins): mise then starts the platform's shell with the line as one argument, so the pins
/// cover the whole line (`cd web && npm start`, `exec python3 app.py`).
struct ServiceCommand {
  std::vector<std::string> mise;
  std::string line;
  /// As messages show it: the line alone, or "mise <words> -- <line>".
  std::string text() const;
};

/// mise's "exec" and the service's `run` when a mise file is found, else the `run` alone.
ServiceCommand toolchain_service_command(const std::filesystem::path& root, const std::filesystem::path& folder,
                                         const devkit::Service& service);

/// `toolchain_service_command`'s text.
std::string toolchain_command(const std::filesystem::path& root, const std::filesystem::path& folder,
                              const devkit::Service& service);

/// The service folder and the service's command line behind its environment pairs.
struct WrappedCommand {
  std::filesystem::path folder;
  devkit::EnvCommandLines lines;
};
WrappedCommand wrap_in_mise_exec(const std::filesystem::path& root, const devkit::Service& service,
                                 const std::vector<devkit::EnvPair>& pairs);

/// Before a lab run: nothing with `--release`; the database rule without `--check`; the
/// program (mise, or the first word of `run`) on PATH with `--check` or `--run`.
std::expected<void, CommandError> check_lab_run_prerequisites(CommandRunner& runner, const DevArgs& args,
                                                              const std::filesystem::path& root,
                                                              const devkit::Service& service);

/// The first refusal of the process rules over the pairs, or none.
std::optional<std::string> check_process_env_rules(const std::vector<std::pair<std::string, std::string>>& values);

/// "database settings require --target site", exit 6.
CommandError lab_database_settings_error();

// ---- reachability ----

/// True when 127.0.0.1 answers at `port` within a second.
bool local_port_open(std::uint16_t port);

/// The check record of the service's routes through the environment, or the failure (exit 8).
std::expected<nlohmann::json, CommandError> check_lab_route(HttpClient& http, const DevEnvironment& environment,
                                                            const devkit::Service& service);

// ---- routes ----

/// The port policy of the lab's network for a service with route paths: inside the laptop
/// ranges, or a replaced service's own port in the recipe's definition. Fails with exit 2.
std::expected<void, CommandError> check_port_policy(PortalClient& client, const CliConfig& config,
                                                    std::string_view definition, const devkit::Service& service);

/// This machine's lab address: `address` as given, else the Netbird client's own (`netbird_ip`).
/// Fails "Netbird is not up on this machine" (exit 10).
std::expected<std::string, CommandError> machine_lab_address(CommandRunner& runner,
                                                             const std::optional<std::string>& address);

/// The body of the route of `service` to `address`.
RouteRequest route_request_for(const devkit::Service& service, std::string address);

/// "/api/dev/environments/{id}/routes/{service}", each one percent-encoded segment.
std::expected<std::string, CommandError> route_path(std::string_view id, std::string_view service);

// ---- configuration ----

/// What the configuration step needs of the run.
struct ConfigInputs {
  const std::filesystem::path& root;
  std::string_view service_name;
  const devkit::Service& service;
  const DevEnvironment& environment;
  std::string_view user;
  const CliConfig& config;
};

/// Writes the service's configuration file (owner-only) from fixed values, the environment's
/// rendered keys and the person's Vault secrets; gives the summary {"file","keys"}.
std::expected<nlohmann::json, CommandError> write_lab_config(Output& out, CommandRunner& runner, PortalClient& client,
                                                             const ConfigInputs& inputs);

// ---- the supervised run ----

/// What the waits of a run watch: the child, the stop request, the clock and the output.
struct Supervision {
  SupervisedChild& child;
  const StopWatcher& stop;
  Clock& clock;
  Output& out;
  std::vector<std::string>& last_lines;
  /// The service's name, as its "dev.log" records give it.
  std::string service;
  /// The masked lines on their way out at a bounded rate.
  DevOutputQueue queue;
};

/// The program and arguments of a service's command: its line through the platform's shell
/// (`sh -c`, `cmd /C`), behind `mise <words> --` when it has pins.
std::pair<std::string, std::vector<std::string>> service_argv(const ServiceCommand& command, bool windows);

/// The process of a service: `service_argv` in its folder, with the pairs in its environment
/// and PYTHONHOME removed.
ChildSpec service_child(const Env& env, const ServiceCommand& command, const std::filesystem::path& folder,
                        const std::vector<devkit::EnvPair>& pairs);

/// Queues the child's new lines (masked), keeps the last ones and shows what the rate allows.
void pass_on_output(Supervision& s);

/// How a wait ended.
enum class WaitEnd { kGoOn, kEnded, kStopped };

/// Tries the port at once, every 50 ms for 2 s, then with longer gaps up to 500 ms, until it answers,
/// 180 s pass or the child ends (go on), or a stop is asked (stopped); lines are taken as they
/// come meanwhile.
WaitEnd wait_until_listening(Supervision& s, std::uint16_t port, const std::function<bool(std::uint16_t)>& port_open);

/// Until the child ends (ended) or a stop is asked (stopped), taking lines as they come.
WaitEnd wait_for_end_or_stop(Supervision& s);

/// Asks the child to stop, waits up to 10 s, then kills it and waits up to 1 s more.
void stop_service_process(Supervision& s);

/// Takes the last lines until the output ended, for at most 1 s, then shows everything still
/// queued.
void drain_service_output(Supervision& s);

/// The last step of a lab run: what to run next, or the supervised run with `--run`.
Outcome run_lab_service(RunContext& ctx, PortalClient& client, const DevArgs& args, const DevEnvironment& environment,
                        const std::filesystem::path& root, const devkit::Service& service,
                        const std::optional<nlohmann::json>& config, const std::vector<nlohmann::json>& steps);

}  // namespace tavrel::lab
