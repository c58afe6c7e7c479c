#include "cli/src/dev/site/site_run_setup.hpp"

#include <mutex>

#include <fmt/format.h>

#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_telemetry/setup.hpp"
#include "cli/src/services/toolchain/toolchain.hpp"

namespace tavrel::dev_site {

std::string service_start_text(std::string text, const std::vector<devkit::EnvPair>& own,
                               const std::vector<devkit::EnvPair>& final_pairs) {
  // The pair that counts is the last of its name: pairs apply in order.
  auto last_of = [](const std::vector<devkit::EnvPair>& pairs, std::string_view name) {
    const devkit::EnvPair* found = nullptr;
    for (const devkit::EnvPair& pair : pairs)
      if (pair.name == name) found = &pair;
    return found;
  };
  for (std::string_view name : {"NODE_OPTIONS", "TAVREL_NODE_PRELOADS"}) {
    const devkit::EnvPair* now = last_of(final_pairs, name);
    if (now == nullptr) continue;
    const std::string assignment = devkit::powershell_env_assignment(*now);
    if (const devkit::EnvPair* before = last_of(own, name)) {
      const std::string shown = devkit::powershell_env_assignment(*before);
      if (shown == assignment) continue;
      if (const auto at = text.find(shown); at != std::string::npos) {
        text.replace(at, shown.size(), assignment);
        continue;
      }
    }
    text.insert(0, assignment);
  }
  return text;
}

namespace fs = std::filesystem;

SitePreparers site_preparers(RunContext& ctx, const SiteRunWorld& world,
                             const std::vector<devkit::AppManifest>& catalogue,
                             std::function<bool()> stop_requested) {
  Services& services = ctx.services;
  SitePreparers p;
  p.tool_pins = world.tool_pins ? world.tool_pins
                                : ToolPinLookup([&ctx, &catalogue](const fs::path& folder, std::string_view repository) {
                                    return toolchain::ensure_mise_toolchain(
                                        toolchain::ToolchainRun{ctx.out, ctx.env, ctx.services.runner,
                                                                ctx.services.clock, toolchain::kWindowsHost, ctx.config_dir},
                                        folder, catalogue, repository);
                                  });
  p.install = world.install_dependencies
                  ? world.install_dependencies
                  : DependencyInstaller([&services, &ctx, stop_requested](Output& out,
                                                                          const dev_deps::InstallRequest& request) {
                      std::optional<dev_deps::SupervisedInstalls> supervised;
                      if (stop_requested) {
                        // Said on the run's own output at once: the job's own reaches it only at its end.
                        static std::mutex said;
                        supervised = dev_deps::SupervisedInstalls{
                            ctx.env.vars(), stop_requested, [&ctx](const std::string& text) {
                              std::lock_guard guard(said);
                              ctx.out.emit_step(text);
                            }};
                      }
                      dev_deps::ProcessInstallerRunner installers(services.runner, std::move(supervised));
                      return dev_deps::install_service_dependencies(out, ctx.env, services.runner, installers, request);
                    });
  p.probe = world.probe_python
                ? world.probe_python
                : PythonProbe([&services](const fs::path& folder, const dev_deps::EnvPairs& env, const ToolPins& pins)
                                  -> std::expected<void, CommandError> {
                    TAVREL_TRY(dev_deps::probe_python_interpreter(services.runner, folder, env, pins));
                    return {};
                  });
  return p;
}

dev_deps::NpmProxyState site_npm_proxy(RunContext& ctx, const std::vector<devkit::Dependency>& dependencies) {
  auto proxy = dev_deps::fetch_npm_proxy_config(dependencies, ctx.env, ctx.config_dir, ctx.services.clock,
                                                ctx.services.http, ctx.out);
  if (!proxy) return dev_deps::NpmProxyFailed{std::move(proxy.error())};
  if (*proxy) return std::move(**proxy);
  return std::monostate{};
}

void warn_missing_odbc_driver(Output& out, const SiteRunWorld& world, const devkit::Service& service,
                              const devkit::AppManifest* app) {
  const std::optional<std::string> driver = odbc_driver_for_service(service, app);
  if (!driver) return;
  const std::optional<bool> installed = world.odbc_driver_installed ? world.odbc_driver_installed(*driver) : std::nullopt;
  if (auto warning = odbc_driver_warning(*driver, installed)) out.emit_warning(*warning);
}

std::expected<ToolPins, CommandError> prepare_site_service(RunContext& ctx, const SiteRunWorld& world,
                                                           const DevArgs& args, const ChosenService& chosen,
                                                           std::vector<devkit::EnvPair>& pairs) {
  // The run's ending signals reach the installers: Ctrl-C during `npm ci` ends its group.
  const SitePreparers preparers = site_preparers(ctx, world, chosen.catalogue, world.interrupt_requested);
  ServicePreparation preparation;
  if (!chosen.root.empty()) preparation.repository_folder = chosen.root;
  preparation.checkout = fs::path(ctx.env.cwd());
  preparation.service_name = chosen.name;
  preparation.reinstall = args.reinstall_deps;
  preparation.pins = TAVREL_TRY(service_tool_pins(preparation.repository_folder, chosen.app ? &*chosen.app : nullptr,
                                                  chosen.service, preparers.tool_pins));
  preparation.npm_proxy = site_npm_proxy(ctx, chosen.service.deps);
  pairs = TAVREL_TRY(prepare_service_environment(ctx.out, preparation, chosen.service, std::move(pairs),
                                                 preparers.install, preparers.probe));
  return preparation.pins;
}

ToolPins node_instrumentation_pins(const std::vector<devkit::Service>& services, const std::vector<ToolPins>& pins) {
  for (std::size_t i = 0; i < services.size() && i < pins.size(); ++i)
    if (!services[i].python && pins[i]) return pins[i];
  return std::nullopt;
}

ServiceObservability observe_services(RunContext& ctx, const std::vector<devkit::Service>& services,
                                      const ToolPins& node_pins, std::vector<std::vector<devkit::EnvPair>>& envs) {
  ServiceObservability observed;
  const dev_telemetry::SetupHost host{ctx.services.clock, ctx.services.http, ctx.services.runner};
  std::vector<dev_telemetry::RunService> run_services;
  for (std::size_t i = 0; i < services.size(); ++i) {
    dev_telemetry::ChildEnv child;
    if (i < envs.size())
      for (const auto& p : envs[i]) child.emplace_back(p.name, p.value);
    run_services.emplace_back(services[i], std::move(child));
  }

  const dev_telemetry::ErrorTracking tracking =
      dev_telemetry::configure_error_tracking(ctx.out, ctx.env, ctx.config_dir, services, host);
  dev_telemetry::TelemetrySetup telemetry = dev_telemetry::install_telemetry_tools(
      ctx.out, ctx.env, ctx.config_dir, run_services, node_pins.value_or(std::vector<std::string>{}), host);

  envs.resize(services.size());
  for (std::size_t i = 0; i < services.size(); ++i) {
    dev_telemetry::ChildEnv& child = run_services[i].second;
    for (const std::string& warning : dev_telemetry::build_error_reporting_env(tracking, services[i], child))
      ctx.out.emit_warning(warning);
    for (const std::string& warning : dev_telemetry::build_telemetry_env(telemetry.environment, services[i], child))
      ctx.out.emit_warning(warning);
    envs[i].clear();
    for (auto& [name, value] : child) envs[i].push_back({std::move(name), std::move(value)});
  }
  for (const auto& [name, dsn] : tracking.dsns) observed.secrets.push_back(dsn);
  if (!telemetry.environment.run_token.empty()) observed.secrets.push_back(telemetry.environment.run_token);
  observed.relay = std::move(telemetry.relay);
  return observed;
}

void warn_lost_telemetry(Output& out, ServiceObservability& observed) {
  if (!observed.relay) return;
  if (auto problem = observed.relay->stop())
    out.emit_warning(fmt::format("some telemetry of this run did not reach the lab: {}", *problem));
  observed.relay.reset();
}

}  // namespace tavrel::dev_site
