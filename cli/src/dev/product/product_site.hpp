#pragma once
// `dev <product> --target site --check` and `--run` in their order: the secret files kept out
// of git, the run file from the start, the applications the site serves itself, the checkout,
// the editors' files, the toolchain and dependencies phases, the share's stop, the route phase, the services started, supervised and stopped, then
// the end that puts the site back and the outcome written into the run file. The parts that talk
// to the guest, the toolchains and the installers come in as callables.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/process.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/dev/product/product_finish.hpp"
#include "cli/src/dev/product/product_phases.hpp"
#include "cli/src/dev/product/product_run.hpp"
#include "cli/src/dev/product/product_supervise.hpp"

namespace tavrel::dev_product {

/// An application of the product that the site serves itself.
struct SiteServedApp {
  std::string app;                  ///< its name
  std::optional<std::string> url;   ///< its health address in the site
};

/// The product as the run sees it.
struct DevProduct {
  std::string name;                         ///< as typed
  std::vector<ProductService> services;     ///< the services that run on this PC, in run order
  std::vector<SiteServedApp> site_served;   ///< what the site serves itself
  std::optional<std::filesystem::path> checkout;  ///< the checkout here, when cloned
  bool own_devfile = false;                 ///< the recipe is the checkout's own `.tavrel/dev.yaml`
};

/// `--check`: every service checked in order; exit 8 naming the ones that do not answer.
Outcome check_dev_product(Output& out, const DevProduct& product, std::string_view vm,
                          const std::function<std::expected<nlohmann::json, CommandError>(const ProductService&)>& check);

/// The processes of a run and the values its output hides.
struct ProductLaunches {
  /// One per service, in order: its process, or why it could not be made (that service fails
  /// at the start, the others start).
  std::vector<ServiceLaunch> children;
  std::vector<std::string> secrets;  ///< the secret values the services were given
};

/// Why the route phase failed, and the service at fault when one is.
struct RouteFailure {
  RouteFailure(CommandError e, std::optional<std::string> at = std::nullopt)  // NOLINT: a bare error converts
      : error(std::move(e)), service(std::move(at)) {}
  CommandError error;
  std::optional<std::string> service;
};

/// The parts of a run beyond this PC's processes.
struct ProductRunParts {
  std::filesystem::path config_dir;  ///< where "dev-runs" lies
  std::string vm;                    ///< the VM the run uses
  /// Before the run file, when the product has a checkout: its services' secret files kept out
  /// of git (may do nothing).
  std::function<void(const std::filesystem::path& checkout)> secrets_out_of_git;
  /// Once the checkout is required and found, before the toolchain: the editors' run and debug
  /// files (may do nothing).
  std::function<void(const std::filesystem::path& checkout)> editor_configs;
  /// One service's step of the toolchain phase (its tool pins); none when its tools are in place.
  std::function<std::optional<CommandError>(std::size_t index)> toolchain;
  /// Before the dependencies: the lab's npm proxy settings and the antivirus hint (may do nothing).
  std::function<void(const std::filesystem::path& checkout)> before_dependencies;
  /// One service's dependencies job.
  DependenciesJob dependencies;
  /// Stops the share of the site before its routes change; a failure ends the run.
  std::function<std::optional<CommandError>()> stop_sharing;
  /// Routes the product: fills the routed services and the SQL port flag of the state.
  std::function<std::optional<RouteFailure>(RouteState&)> route;
  /// The processes to start, one per service, from the dependencies' environment pairs.
  std::function<ProductLaunches(const std::vector<std::vector<devkit::EnvPair>>&)> launches;
  /// Once the services are stopped (the telemetry relay's end).
  std::function<void()> services_stopped;
  /// The guest's release batch.
  ReleaseRoutes release;
  /// The routes of services that ended during the run, each put back by a guest call of its own
  /// (the release batch when unset).
  ReleaseRoutes release_ended;
  /// Before the routes of services that ended are put back, and at the end before the rest go
  /// back when the run routed any: the site's share stops (a failure only warns; may do nothing).
  std::function<void()> site_changing;
  /// This PC: the clock, ports, process start, the stop signal and the routes of ended services.
  ProductWorld world;
};

/// `--run` of the product: answers as the end of the run does (exit 0, the run's failure, or
/// exit 6 "stop_incomplete"); the run file records the same.
Outcome run_dev_product_run(Output& out, const DevProduct& product, ProductRunParts& parts);

}  // namespace tavrel::dev_product
