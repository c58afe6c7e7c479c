#pragma once
// The pieces of a lab run of one service (`dev --target lab`, and `up` through it): the run's
// prerequisites, the route to this machine, the configuration file with its secrets, the
// reachability check and the supervised run.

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
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/run/service_command.hpp"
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

// ---- prerequisites ----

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

/// `name` when the service replaces that entry of the definition's `replaceable` map and listens
/// on the entry's own `site_port`; none otherwise (also without a `site_port`).
std::optional<std::string> replaced_service_for_port(const std::string& name, const ReplaceableInfo& entry,
                                                     const devkit::Service& service);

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

// ---- configuration ----

/// What the configuration step needs of the run.
struct ConfigInputs {
  /// The configuration folder, where the digests of the files the runs wrote are kept.
  const std::filesystem::path& config_dir;
  const std::filesystem::path& root;
  std::string_view service_name;
  const devkit::Service& service;
  const DevEnvironment& environment;
  std::string_view user;
  const CliConfig& config;
};

/// A written configuration file: its summary {"file","keys"} and the values the run masks in the
/// service's output (the Vault secrets, and the values of keys named like secrets).
struct WrittenLabConfig {
  nlohmann::json summary;
  std::vector<std::string> secrets;
};

/// Writes the service's configuration file (owner-only) from fixed values, the environment's
/// rendered keys and the person's Vault secrets.
std::expected<WrittenLabConfig, CommandError> write_lab_config(Output& out, CommandRunner& runner, PortalClient& client,
                                                             const ConfigInputs& inputs);

// ---- the supervised run ----

/// The last step of a lab run: what to run next, or the supervised run with `--run`.
Outcome run_lab_service(RunContext& ctx, PortalClient& client, const DevArgs& args, const DevEnvironment& environment,
                        const std::filesystem::path& root, const devkit::Service& service,
                        const std::optional<WrittenLabConfig>& config, const std::vector<nlohmann::json>& steps);

}  // namespace tavrel::lab
