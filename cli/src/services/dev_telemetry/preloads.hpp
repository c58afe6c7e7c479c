#pragma once
// What a development run loads into its services' processes without touching the checkout:
// the Node loader named in NODE_OPTIONS and the preloads it loads (error tracking, telemetry),
// and the environment builders that give each service its telemetry and error-tracking
// variables.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/services/portal/portal_client.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::dev_telemetry {

/// A service's environment as the run prepares it: (name, value) pairs in order.
using ChildEnv = std::vector<std::pair<std::string, std::string>>;

/// The separator of TAVREL_NODE_PRELOADS (Node's path delimiter on this system).
#ifdef _WIN32
inline constexpr char kPreloadSeparator = ';';
#else
inline constexpr char kPreloadSeparator = ':';
#endif

/// What the error-tracking set-up hands to the run's environment builders; all empty when off.
struct ErrorTracking {
  /// "dev-" and the person's lab account.
  std::optional<std::string> environment;
  /// tavrel-sentry-preload.cjs, when written.
  std::optional<std::filesystem::path> preload_file;
  /// The pinned lab authority the error-tracking transport trusts.
  std::optional<PinnedCaFile> ca_file;
  /// Application identifier to DSN.
  std::map<std::string, std::string> dsns;
};

/// The telemetry of a run as the environment builder needs it; `relay_port` absent: off.
struct TelemetryEnvironment {
  /// The deployment environment the run's telemetry is filed under.
  std::string environment;
  /// The relay's port on 127.0.0.1 and its run token.
  std::optional<std::uint16_t> relay_port;
  std::string run_token;
  /// tavrel-otel-preload.cjs and the folder OpenTelemetry for Node is installed in.
  std::optional<std::filesystem::path> node_preload;
  std::optional<std::filesystem::path> node_install;
  /// Telemetry names of the Python services whose environment is instrumented.
  std::set<std::string> python_services;
  /// The person's own NO_PROXY and no_proxy, which the children keep beside the relay's address.
  std::optional<std::string> no_proxy_upper;
  std::optional<std::string> no_proxy_lower;
};

/// The loader's text (tavrel-preload.cjs).
std::string_view node_loader_text();
/// The error-tracking preload's text (tavrel-sentry-preload.cjs).
std::string_view sentry_preload_text();
/// The telemetry preload's text (tavrel-otel-preload.cjs).
std::string_view otel_preload_text();

/// Writes `text` to `file` only when its content differs; the write's error text otherwise.
std::expected<void, std::string> write_preload_file(const std::filesystem::path& file, std::string_view text);

/// Writes the loader into `folder` when needed.
std::expected<void, std::string> write_node_preload_loader(const std::filesystem::path& folder);

/// Writes the error-tracking preload (and the loader) into the folder "node" of `config_dir`.
std::expected<std::filesystem::path, std::string> write_error_tracking_preload(const std::filesystem::path& config_dir);

/// Removes every pair named `name` and appends (name, value).
void set_child_env(ChildEnv& env, std::string_view name, std::string value);

/// Adds `option` to NODE_OPTIONS (the first pair decides; blank counts as missing).
void add_node_option(ChildEnv& env, std::string_view option);

/// Adds a preload for the service's Node processes: listed in TAVREL_NODE_PRELOADS once, and
/// the loader beside it required once in NODE_OPTIONS. A path holding the separator is not
/// added; the warning that says so is returned.
std::optional<std::string> node_preloads(ChildEnv& env, const std::filesystem::path& preload);

/// The error-tracking variables of a service with an observability section; the warnings met.
std::vector<std::string> build_error_reporting_env(const ErrorTracking& tracking, const devkit::Service& service,
                                                   ChildEnv& env);

/// Takes out of `env`, in place and keeping the order of the rest, every telemetry variable it
/// already holds: the names beginning "OTEL_" and the program's own "TAVREL_OTEL" and
/// "TAVREL_OTEL_NODE_DIR" (byte for byte; the values play no part).
void strip_telemetry_settings(ChildEnv& env);

/// The telemetry variables of a service that names a telemetry identifier; the warnings met.
std::vector<std::string> build_telemetry_env(const TelemetryEnvironment& telemetry, const devkit::Service& service,
                                             ChildEnv& env);

/// The sorted error-tracking identifiers of the services with an observability section.
std::set<std::string> error_tracking_names(const std::vector<devkit::Service>& services);

/// The names the DSN map does not hold, sorted.
std::set<std::string> names_without_project(const std::set<std::string>& names,
                                            const std::map<std::string, std::string>& dsns);

/// The names joined with ", ".
std::string join_names(const std::set<std::string>& names);

/// The pinned OpenTelemetry requirement lines of opentelemetry-bootstrap's output.
std::vector<std::string> bootstrap_requirements(std::string_view output);

}  // namespace tavrel::dev_telemetry
