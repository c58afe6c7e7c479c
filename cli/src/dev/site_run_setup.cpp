/*
 * Brings a service's environment to its final state around a run and shows the result in the
 * command text. Preparation settles the tool pins first, then the npm proxy, and hands both to the
 * dependency step, which takes the environment pairs and gives back the extended list. The pins it
 * returns have the type the observability step takes, and that step rewrites the same list in
 * place. An error in preparation ends it early, while observability reports its problems as
 * warnings. The relay it hands back belongs to the caller until the last function stops it.
 */
#include "cli/src/dev/site_run_setup.hpp"

#include <fmt/format.h>

#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_telemetry/setup.hpp"
#include "cli/src/services/toolchain/toolchain.hpp"

namespace tavrel::site_run {

std::string service_start_text(std::string text, const std::vector<devkit::EnvPair>& own,
                               const std::vector<devkit::EnvPair>& final_pairs) {
  // The pair that counts is the last of its name: pairs apply in order.
  auto last_of = [](const std::vector<devkit::EnvPair>& pairs, std::string_view name) {
    // Points into the caller's vector, so it holds only while that vector is unchanged; null when
    // no pair has the name.
    const devkit::EnvPair* found = nullptr;
    for (const devkit::EnvPair& pair : pairs)
      if (pair.name == name) found = &pair;
    return found;
  };
  // Each name is handled alone. When both end up in front, TAVREL_NODE_PRELOADS stands first,
  // because it is inserted at position 0 after NODE_OPTIONS.
  for (std::string_view name : {"NODE_OPTIONS", "TAVREL_NODE_PRELOADS"}) {
    const devkit::EnvPair* now = last_of(final_pairs, name);
    // A name missing from the final pairs leaves the text alone, even if the service set it.
    if (now == nullptr) continue;
    const std::string assignment = devkit::powershell_env_assignment(*now);
    if (const devkit::EnvPair* before = last_of(own, name)) {
      const std::string shown = devkit::powershell_env_assignment(*before);
      if (shown == assignment) continue;
      // The search is for the whole assignment as PowerShell text, so it matches only if the
      // caller built the text with the same formatter. Only the first occurrence is replaced.
      if (const auto at = text.find(shown); at != std::string::npos) {
        text.replace(at, shown.size(), assignment);
        continue;
      }
    }
    // Reached when the service had no pair of this name, and also when it had one that the text
    // does not show.
    text.insert(0, assignment);
  }
  return text;
}

namespace fs = std::filesystem;

std::expected<ToolPins, CommandError> prepare_site_service(RunContext& ctx, const SiteRunWorld& world,
                                                           const DevArgs& args, const ChosenService& chosen,
                                                           std::vector<devkit::EnvPair>& pairs) {
  Services& services = ctx.services;
  // The fallback lambdas here capture by reference, so none of the three operations may be kept
  // beyond this call.
  const ToolPinLookup lookup = world.tool_pins ? world.tool_pins
                                               : ToolPinLookup([&](const fs::path& folder, std::string_view repository) {
                                                   return toolchain::ensure_mise_toolchain(
                                                       toolchain::ToolchainRun{ctx.out, ctx.env, services.runner,
                                                                               services.clock},
                                                       folder, chosen.catalogue, repository);
                                                 });
  const DependencyInstaller install =
      world.install_dependencies
          ? world.install_dependencies
          : DependencyInstaller([&](Output& out, const dev_deps::InstallRequest& request) {
              dev_deps::ProcessInstallerRunner installers(services.runner);
              return dev_deps::install_service_dependencies(out, ctx.env, services.runner, installers, request);
            });
  const PythonProbe probe =
      world.probe_python ? world.probe_python
                         : PythonProbe([&](const fs::path& folder, const dev_deps::EnvPairs& env, const ToolPins& pins)
                                           -> std::expected<void, CommandError> {
                             TAVREL_TRY(dev_deps::probe_python_interpreter(services.runner, folder, env, pins));
                             return {};
                           });

  ServicePreparation preparation;
  if (!chosen.root.empty()) preparation.repository_folder = chosen.root;
  preparation.checkout = fs::path(ctx.env.cwd());
  preparation.service_name = chosen.name;
  preparation.reinstall = args.reinstall_deps;
  // Pins come before the proxy request, so a failed lookup returns without any fetch. A service
  // without an app passes null.
  preparation.pins = TAVREL_TRY(service_tool_pins(preparation.repository_folder, chosen.app ? &*chosen.app : nullptr,
                                                  chosen.service, lookup));
  // A failure to reach the proxy surfaces only through a dependency that needs it.
  auto proxy = dev_deps::fetch_npm_proxy_config(chosen.service.deps, ctx.env, ctx.config_dir, services.clock,
                                                services.http);
  // Three outcomes: an error is stored for later, a configuration is moved in, and an empty
  // optional leaves the field at its default.
  if (!proxy) {
    preparation.npm_proxy = dev_deps::NpmProxyFailed{std::move(proxy.error())};
  } else if (*proxy) {
    preparation.npm_proxy = std::move(**proxy);
  }
  // The pairs are moved into the call, so after a failure the caller must not rely on what its
  // vector holds.
  pairs = TAVREL_TRY(prepare_service_environment(ctx.out, preparation, chosen.service, std::move(pairs), install, probe));
  return preparation.pins;
}

ServiceObservability observe_service(RunContext& ctx, const devkit::Service& service, const ToolPins& pins,
                                     std::vector<devkit::EnvPair>& env) {
  ServiceObservability observed;
  const dev_telemetry::SetupHost host{ctx.services.clock, ctx.services.http, ctx.services.runner};
  dev_telemetry::ChildEnv child;
  // The telemetry functions work on their own pair type, so the list is copied here and written
  // back once both have added their variables.
  for (const auto& p : env) child.emplace_back(p.name, p.value);

  const dev_telemetry::ErrorTracking tracking =
      dev_telemetry::configure_error_tracking(ctx.out, ctx.env, ctx.config_dir, {service}, host);
  // The Node instrumentation is installed with the pins of a Node service only.
  const std::vector<std::string> npm_toolchain = service.python ? std::vector<std::string>{} : pins.value_or(std::vector<std::string>{});
  // The tools are installed against the environment as it stands before error reporting adds
  // anything to it.
  dev_telemetry::TelemetrySetup telemetry =
      dev_telemetry::install_telemetry_tools(ctx.out, ctx.env, ctx.config_dir, {{service, child}}, npm_toolchain, host);

  for (const std::string& warning : dev_telemetry::build_error_reporting_env(tracking, service, child))
    ctx.out.emit_warning(warning);
  for (const std::string& warning : dev_telemetry::build_telemetry_env(telemetry.environment, service, child))
    ctx.out.emit_warning(warning);

  // The old list is replaced, not appended to: the child list began as its copy, and appending
  // would repeat each pair.
  env.clear();
  for (auto& [name, value] : child) env.push_back({std::move(name), std::move(value)});
  for (const auto& [name, dsn] : tracking.dsns) observed.secrets.push_back(dsn);
  if (!telemetry.environment.run_token.empty()) observed.secrets.push_back(telemetry.environment.run_token);
  // Ownership of the relay passes to the result, so it outlives this function; it may be null.
  observed.relay = std::move(telemetry.relay);
  return observed;
}

void warn_lost_telemetry(Output& out, ServiceObservability& observed) {
  // Also makes a second call harmless to the output: the relay is reset below, so the warning
  // cannot appear twice.
  if (!observed.relay) return;
  if (auto problem = observed.relay->stop())
    out.emit_warning(fmt::format("some telemetry of this run did not reach the lab: {}", *problem));
  observed.relay.reset();
}

}  // namespace tavrel::site_run
