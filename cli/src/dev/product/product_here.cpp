// A product's site run wired to this PC: the product chosen from the recipe or the catalogue,
// the VM resolved, the forwards and the one "connect" batch of the route phase, the services'
// processes, and the one "release" batch that puts the routes back and closes SQL Server's port.

#include "cli/src/dev/product/product_here.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>

#include "cli/src/base/host/tcp_forward.hpp"
#include "cli/src/base/host/tcp_probe.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/dev/core/dev_modes.hpp"
#include "cli/src/dev/run/editor_configs.hpp"
#include "cli/src/dev/product/product_prepare.hpp"
#include "cli/src/services/site/guest_timing.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/dev/site/site_run_setup.hpp"
#include "cli/src/dev/run/supervisor.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/dev_telemetry/setup.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/services/site/site_data.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/db/vm_db.hpp"
#include "cli/src/vm/update/vm_update.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"
#include "devkit/src/app_manifest/dev_recipe.hpp"

namespace tavrel::dev_product {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {


const devkit::AppManifest* app_named(std::span<const devkit::AppManifest> catalogue, std::string_view name) {
  for (const auto& app : catalogue)
    if (app.app == name) return &app;
  return nullptr;
}

// The app of the name: exact, then ASCII case ignored, then the first app declaring it a service.
const devkit::AppManifest* catalog_app(std::span<const devkit::AppManifest> catalogue, std::string_view name) {
  if (const auto* exact = app_named(catalogue, name)) return exact;
  for (const auto& app : catalogue)
    if (ascii_iequal(app.app, name)) return &app;
  for (const auto& app : catalogue)
    if (app.dev && app.dev->services.contains(std::string(name))) return &app;
  return nullptr;
}

// The one listed app declaring the service; none when no app or several do.
const devkit::AppManifest* service_app(std::span<const devkit::AppManifest> catalogue,
                                       const std::vector<std::string>& apps, std::string_view service) {
  auto found = dev_site::find_service_app(catalogue, apps, service);
  return found ? *found : nullptr;
}

std::string_view last_segment(std::string_view repository) {
  const auto slash = repository.rfind('/');
  return slash == std::string_view::npos ? repository : repository.substr(slash + 1);
}

std::string key_of(const ProductService& s, const std::optional<devkit::AppManifest>& app) {
  return app ? app->app : s.name;
}

// Dependents first: roots in sorted order, then breadth first along each app's depends_on;
// what nobody reaches comes last.
void order_services(ResolvedProduct& r, const std::vector<std::string>& listed) {
  const std::size_t n = r.product.services.size();
  std::vector<std::size_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = i;
  auto rank = [&](std::size_t i) {
    const auto at = std::ranges::find(listed, key_of(r.product.services[i], r.apps[i]));
    return static_cast<std::size_t>(at - listed.begin());
  };
  std::ranges::stable_sort(sorted, {}, rank);
  auto depended = [&](const std::string& key) {
    for (const auto& app : r.apps)
      if (app && std::ranges::find(app->depends_on, key) != app->depends_on.end()) return true;
    return false;
  };
  std::deque<std::size_t> queue;
  for (std::size_t i : sorted)
    if (!depended(key_of(r.product.services[i], r.apps[i]))) queue.push_back(i);
  std::vector<std::size_t> placed;
  std::vector<bool> done(n, false);
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    if (done[i]) continue;
    done[i] = true;
    placed.push_back(i);
    if (!r.apps[i]) continue;
    for (const auto& dependency : r.apps[i]->depends_on)
      for (std::size_t j : sorted)
        if (key_of(r.product.services[j], r.apps[j]) == dependency) queue.push_back(j);
  }
  for (std::size_t i : sorted)
    if (!done[i]) placed.push_back(i);
  ResolvedProduct ordered;
  ordered.product = r.product;
  ordered.product.services.clear();
  for (std::size_t i : placed) {
    ordered.product.services.push_back(r.product.services[i]);
    ordered.apps.push_back(r.apps[i]);
  }
  r = std::move(ordered);
}

void add_site_served(ResolvedProduct& r, std::span<const devkit::AppManifest> catalogue) {
  for (const auto& app : catalogue) {
    bool same_product = false, runs_here = false;
    for (const auto& own : r.apps) {
      if (!own) continue;
      same_product = same_product || own->product == app.product;
      runs_here = runs_here || own->app == app.app;
    }
    if (!same_product || runs_here) continue;
    SiteServedApp served{app.app, std::nullopt};
    if (app.runtime.health_url && app.runtime.health_url->starts_with("/"))
      served.url = fmt::format("https://{}{}", kLocalSiteHost, *app.runtime.health_url);
    r.product.site_served.push_back(std::move(served));
  }
}

}  // namespace

std::optional<ResolvedProduct> resolve_dev_product(CommandRunner& runner, const fs::path& cwd,
                                                   std::span<const devkit::AppManifest> catalogue,
                                                   std::string_view name, bool repo_devfile) {
  ResolvedProduct r;
  r.product.name = std::string(name);
  auto recipe = devkit::match_dev_recipe(runner, cwd, catalogue, repo_devfile);
  if (!recipe) {
    if (catalog_app(catalogue, name)) return std::nullopt;
    for (const auto& app : catalogue) {
      if (!ascii_iequal(app.product, name) || app.dev_mode != devkit::DevMode::kHostProxy || !app.dev) continue;
      for (const auto& [service_name, service] : app.dev->services) {
        r.product.services.push_back({service_name, service});
        r.apps.emplace_back(app);
      }
    }
    if (r.product.services.empty()) return std::nullopt;
    add_site_served(r, catalogue);
    return r;
  }
  const devkit::DevFile& devfile = recipe->devfile;
  if (devfile.services.contains(std::string(name))) return std::nullopt;
  const auto* listed = std::get_if<devkit::CatalogApps>(&recipe->source);
  bool product = ascii_iequal(devfile.environment, name);
  if (!product && listed)
    for (const auto& app_name : listed->apps)
      if (const auto* app = app_named(catalogue, app_name))
        if (ascii_iequal(app->product, name) || ascii_iequal(last_segment(app->repository), name)) {
          product = true;
          break;
        }
  if (!product) return std::nullopt;
  for (const auto& [service_name, service] : devfile.services) {
    const devkit::AppManifest* app =
        listed ? service_app(catalogue, listed->apps, service_name) : catalog_app(catalogue, service_name);
    if (app && app->dev_mode == devkit::DevMode::kRemoteSsh) continue;
    r.product.services.push_back({service_name, service});
    r.apps.push_back(app ? std::optional(*app) : std::nullopt);
  }
  order_services(r, listed ? listed->apps : std::vector<std::string>{});
  add_site_served(r, catalogue);
  r.product.checkout = recipe->root;
  r.product.own_devfile = std::holds_alternative<devkit::RepositoryFile>(recipe->source);
  return r;
}

namespace {

// Everything the run on this PC holds: the VM, the product's apps and the open forwards.
struct HereRun {
  RunContext& ctx;
  Hypervisor& hypervisor;
  dev_site::DevVm vm;
  fs::path vm_root;
  const ResolvedProduct& resolved;
  std::vector<devkit::AppManifest> catalogue;
  std::string pc_address;
  dev_site::ForwardList forwards;
  /// Per service, the configuration file the route phase wrote.
  std::vector<std::optional<dev_site::RenderedServiceConfig>> configs;
};

// A release step names its service's route by the service, not by the index the batch needed
// for a unique name.
GuestStep product_guest_step(const DevProduct& product, const GuestStepResult& r) {
  if (r.name.starts_with("route:")) {
    std::vector<std::string> names;
    for (const auto& s : product.services) names.push_back(s.name);
    return dev_site::connect_step_timing(r, names);
  }
  GuestStep step{r.name, std::nullopt, r.elapsed_ms, r.ok};
  if (r.name.starts_with("release:")) {
    const std::string_view index = std::string_view(r.name).substr(8);
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), number);
    if (!index.empty() && error == std::errc() && end == index.data() + index.size() &&
        std::ranges::all_of(index, is_ascii_digit) && number < product.services.size()) {
      step.step = "route_release";
      step.service = product.services[number].name;
    }
  }
  return step;
}

// The guest of the run's VM for one phase, whose every call is timed into `log`.
TimedGuest phase_guest(HereRun& h, GuestTimingLog& log) {
  return TimedGuest(h.hypervisor, h.vm.name, h.vm.credential, h.ctx.services.clock, log);
}

std::expected<std::vector<GuestStepResult>, CommandError> run_batch(HereRun& h, TimedGuest& guest, std::string_view call,
                                                                      const std::vector<GuestBatchStep>& steps) {
  return guest.run_batch(call, steps,
                         [&](const GuestStepResult& r) { return product_guest_step(h.resolved.product, r); });
}

const GuestStepResult* step_named(const std::vector<GuestStepResult>& results, std::string_view name) {
  auto at = std::ranges::find(results, name, &GuestStepResult::name);
  return at == results.end() ? nullptr : &*at;
}

void warn_route_not_put_back(Output& out, std::string_view vm, std::string_view service, std::string_view error) {
  out.emit_warning(fmt::format("the route of {} could not be put back on local VM {} ({})", service, vm, error));
}

// Records what the guest answered for one service's release, or why there is no answer (a
// warning then: the VM may still hold that route).
void record_route_release(HereRun& h, RouteRelease& release, std::size_t index, std::string_view name,
                          const std::expected<GuestAnswer, std::string>& answer) {
  std::string error;
  if (!answer) {
    error = answer.error();
  } else if (auto read = parse_route_release_output(*answer)) {
    release.services.emplace_back(index, RouteReleased{read->removed, read->started});
    return;
  } else {
    error = read.error();
  }
  warn_route_not_put_back(h.ctx.out, h.vm.name, name, error);
  release.services.emplace_back(index, error);
}

// The routes of services that ended during the run, one timed "route_release" call each, reported
// under the phase "release" with the service's name.
RouteRelease release_each_route(HereRun& h, const std::vector<std::pair<std::size_t, std::string>>& services) {
  RouteRelease release;
  for (const auto& [index, name] : services) {
    GuestTimingPhase timings(h.ctx.out, "release", name);
    TimedGuest guest = phase_guest(h, timings.log());
    // Each route goes back as one act on the VM, under its lock.
    auto held = lock_vm(h.vm_root, h.vm.name);
    if (!held) {
      record_route_release(h, release, index, name, std::unexpected(held.error().message));
      continue;
    }
    auto ran = guest.run("route_release", route_release_script(name));
    record_route_release(h, release, index, name,
                         ran ? std::expected<GuestAnswer, std::string>(*ran) : std::unexpected(ran.error().message));
  }
  return release;
}

// The release batch: "release:<index>" per service, then "sql_firewall" when asked.
RouteRelease release_routes(HereRun& h, const std::vector<std::pair<std::size_t, std::string>>& services,
                            bool close_sql) {
  if (services.empty() && !close_sql) return {};
  // The release is one act on the VM, under its lock: another run's start or end is waited for,
  // and a release refused as busy puts nothing back (each route and the port then warned of).
  auto held = lock_vm(h.vm_root, h.vm.name);
  std::vector<GuestBatchStep> steps;
  for (const auto& [index, name] : services)
    steps.push_back({fmt::format("release:{}", index), route_release_script(name), {}, std::nullopt, false});
  if (close_sql && held)
    steps.push_back(vm_db::sql_port_batch_step(*held, vm_db::close_sql_port_script(vm_db::kRunEndAction), false));
  RouteRelease release;
  GuestTimingPhase timings(h.ctx.out, "release");
  TimedGuest guest = phase_guest(h, timings.log());
  auto results = held ? run_batch(h, guest, "release", steps)
                      : std::expected<std::vector<GuestStepResult>, CommandError>(std::unexpected(held.error()));
  // A step the batch never reached is named as such: the VM may still hold that route.
  constexpr std::string_view kNotReached = "the VM stopped before this step";
  for (const auto& [index, name] : services) {
    std::expected<GuestAnswer, std::string> answer =
        std::unexpected(results ? std::string(kNotReached) : results.error().message);
    if (results)
      if (const auto* r = step_named(*results, fmt::format("release:{}", index)))
        answer = r->ok ? std::expected<GuestAnswer, std::string>(r->output) : std::unexpected(quote_guest_line(r->message));
    record_route_release(h, release, index, name, answer);
  }
  if (close_sql) {
    SqlPortOutcome sql{SqlPortOutcome::State::kFailed, std::string(kNotReached)};
    if (!results) sql.text = results.error().message;
    else if (const auto* r = step_named(*results, "sql_firewall"); r && !r->ok) sql.text = quote_guest_line(r->message);
    else if (r) {
      if (auto line = find_marker_line(r->output, "dev-site-sqlfw|")) {
        if (line->value == "waiting") sql = {SqlPortOutcome::State::kStillRouted, "a route is still in Traefik's folder: " + quote_guest_line(line->detail)};
        else sql = {SqlPortOutcome::State::kClosed, {}};
      } else {
        sql.text = "the VM did not say what became of SQL Server's port for this PC";
      }
    }
    if (sql.state != SqlPortOutcome::State::kClosed)
      h.ctx.out.emit_warning(dev_site::sql_port_still_open_warning(h.vm.name, sql.text));
    release.sql = std::move(sql);
  }
  return release;
}

// The route phase: a forward per routed service, then the services connected to the site in one
// "connect" batch.
std::optional<RouteFailure> route_product(HereRun& h, RouteState& state) {
  const DevProduct& product = h.resolved.product;
  state.stop_forwards = [&h] { h.forwards.clear(); };  // dropping a forward stops its listener
  // The start is one act on the VM (its routes, its SQL port, the kept login): under the VM's lock,
  // which the run that follows no longer holds. Refused as busy, it has routed nothing.
  auto held = lock_vm(h.vm_root, h.vm.name);
  if (!held) return RouteFailure(std::move(held.error()));
  for (const auto& s : product.services) {
    if (s.service.routes.empty()) continue;
    auto opened = dev_site::forward_service_port(h.forwards, h.pc_address, s.service.port);
    if (!opened) return RouteFailure(std::move(opened.error()), s.name);
  }
  std::vector<dev_site::SiteServiceEntry> entries;
  for (std::size_t i = 0; i < product.services.size(); ++i) {
    const auto& s = product.services[i];
    const auto& app = h.resolved.apps[i];
    entries.push_back({dev_site::replaced_windows_services(h.catalogue, s.service, app), s.name, &s.service,
                       app ? &*app : nullptr, false});
  }
  // Whatever the batch reached is put back at the end, so every route asked for counts as routed.
  for (std::size_t i = 0; i < product.services.size(); ++i)
    if (!product.services[i].service.routes.empty()) state.routed.push_back(i);
  GuestTimingPhase timings(h.ctx.out, "route");
  TimedGuest guest = phase_guest(h, timings.log());
  dev_site::ConnectAttempt attempt;
  auto connected = dev_site::connect_dev_service(*held, h.ctx, guest, h.vm_root, product.checkout.value_or(fs::path()), entries,
                                                 h.pc_address, attempt);
  state.sql_port_opened = attempt.sql_port == dev_site::ConnectAttempt::SqlPort::kOpened;
  if (!connected) {
    std::optional<std::string> at;
    if (connected.error().index) at = product.services[*connected.error().index].name;
    return RouteFailure(std::move(connected.error().error), std::move(at));
  }
  h.configs = std::move(connected->configs);
  return std::nullopt;
}

Outcome run_product(const DevArgs& args, RunContext& ctx, Hypervisor& hypervisor, const fs::path& vm_root,
                    const ResolvedProduct& resolved, std::vector<devkit::AppManifest> catalogue) {
  const DevProduct& product = resolved.product;
  // A call without an action is refused for that first, whatever else it asks.
  if ((!args.run && !args.check && !args.release) || product.services.empty())
    return fail(product_service_error(product.name, product.services));
  if (args.in_site) return fail(in_site_product_error(product.name));
  // Watched from the run's first step to its release: an ending signal meanwhile lets the step at
  // work finish, then the run stops what it started and gives the site back.
  const dev_run::RunStop stop = dev_run::run_stop_request();
  if (args.run) (void)stop.signalled();
  const dev_site::DevVm vm = TAVREL_TRY(dev_site::resolve_dev_vm(hypervisor, vm_root, ctx.config_dir, args.vm));
  HereRun h{ctx, hypervisor, vm, vm_root, resolved, std::move(catalogue), std::string(kDevPcAddress), {}, {}};
  if (auto pc = ctx.env.get("TAVREL_DEV_PC_ADDRESS"); pc && !pc->empty()) h.pc_address = *pc;
  const ShareTarget share{vm.name, product_browse_base(kShareConnector, product.services)};
  std::vector<FinishService> finish;
  for (const auto& s : product.services) finish.push_back({s.name, !s.service.routes.empty()});
  ReleaseRoutes release = [&h](const auto& services, bool close_sql) { return release_routes(h, services, close_sql); };
  if (args.release) {
    // What a killed run left running would hold its ports and answer the next run's probes.
    (void)dev_run::end_left_services(ctx.out, ctx.config_dir, product.name, vm.name, false);
    stop_sharing_or_warn(ctx.out, ctx.services.http, ctx.services.clock, share);
    return release_dev_product(ctx.out, ctx.config_dir, vm.name, product.name, finish, release);
  }
  const auto ca = dev_site::site_trust_bundle(vm_root, vm.name, ctx.config_dir, ctx.out);
  if (args.check) {
    dev_site::SiteRunWorld world;
    world.hypervisor = &hypervisor;
    world.vm_root = vm_root;
    world.pc_address = h.pc_address;
    if (auto site = ctx.env.get("TAVREL_DEV_SITE_CONNECT_TO"); site && !site->empty()) world.site_connect_to = {std::string(*site)};
    world.port_open = [](std::uint16_t port) { return loopback_port_open(port, std::chrono::milliseconds(1'000)); };
    return check_dev_product(ctx.out, product, vm.name, [&](const ProductService& s) {
      return dev_site::check_site_service(ctx.services.http, world, s.service, s.name, vm.name, ca);
    });
  }
  // The one-service run's preparers, one pin lookup per repository folder for the whole product.
  const dev_site::SiteRunWorld real_world;
  const dev_site::SitePreparers preparers = dev_site::site_preparers(ctx, real_world, h.catalogue, stop.requested);
  ToolPinCache pin_cache;
  const dev_site::ToolPinLookup lookup = cached_tool_pin_lookup(pin_cache, preparers.tool_pins);
  const std::size_t n = product.services.size();
  std::vector<devkit::Service> recipes;
  for (const auto& s : product.services) recipes.push_back(s.service);
  std::vector<dev_site::ToolPins> pins(n);
  dev_deps::NpmProxyState npm_proxy;
  dev_site::ServiceObservability observed;
  SetupHost setup_host = make_setup_host(ctx.services.runner);

  ProductRunParts parts;
  parts.config_dir = ctx.config_dir;
  parts.vm = vm.name;
  parts.secrets_out_of_git = [&](const fs::path& checkout) {
    // The services' configuration files hold secrets: out of git before anything is written.
    exclude_product_config_files(ctx.out, ctx.services.runner, checkout, product.services);
  };
  parts.editor_configs = [&](const fs::path& checkout) {
    // The editors' files follow the product's first app of the catalogue.
    const auto app = std::ranges::find_if(resolved.apps, [](const auto& a) { return a.has_value(); });
    if (app != resolved.apps.end()) dev_run::write_editor_configs_for_app(ctx, h.catalogue, checkout, *app);
  };
  parts.toolchain = [&](std::size_t i) -> std::optional<CommandError> {
    const auto& app = resolved.apps[i];
    auto found = dev_site::service_tool_pins(product.checkout, app ? &*app : nullptr, recipes[i], lookup);
    if (!found) return std::move(found.error());
    pins[i] = std::move(*found);
    return std::nullopt;
  };
  parts.before_dependencies = [&](const fs::path& checkout) {
    std::vector<devkit::Dependency> deps;
    for (const auto& r : recipes) deps.insert(deps.end(), r.deps.begin(), r.deps.end());
    npm_proxy = dev_site::site_npm_proxy(ctx, deps);
    warn_defender_scans_checkout(ctx.out, setup_host, ctx.env, ctx.config_dir, checkout);
  };
  parts.dependencies = [&](std::size_t i, Output& job_out) -> std::expected<std::vector<devkit::EnvPair>, CommandError> {
    dev_site::ServicePreparation preparation;
    preparation.repository_folder = product.checkout;
    preparation.checkout = product.checkout.value_or(fs::path(ctx.env.cwd()));
    preparation.service_name = product.services[i].name;
    preparation.npm_proxy = npm_proxy;
    preparation.pins = pins[i];
    preparation.reinstall = args.reinstall_deps;
    return dev_site::prepare_service_environment(
        job_out, preparation, recipes[i], devkit::service_process_env(recipes[i], ca ? std::optional(ca->string()) : std::nullopt),
        preparers.install, preparers.probe);
  };
  parts.stop_sharing = [&]() -> std::optional<CommandError> {
    auto stopped = stop_sharing_before_site_change(ctx.out, ctx.services.http, ctx.services.clock, share);
    if (!stopped) return std::move(stopped.error());
    return std::nullopt;
  };
  parts.route = [&h](RouteState& state) { return route_product(h, state); };
  parts.launches = [&](const std::vector<std::vector<devkit::EnvPair>>& pairs) {
    ProductLaunches launches;
    std::vector<std::vector<devkit::EnvPair>> envs = pairs;
    envs.resize(n);
    for (std::size_t i = 0; i < n && i < h.configs.size(); ++i)
      if (h.configs[i]) {
        envs[i].insert(envs[i].end(), h.configs[i]->env.begin(), h.configs[i]->env.end());
        launches.secrets.insert(launches.secrets.end(), h.configs[i]->secret_values.begin(),
                                h.configs[i]->secret_values.end());
      }
    observed = dev_site::observe_services(ctx, recipes, dev_site::node_instrumentation_pins(recipes, pins), envs);
    launches.secrets.insert(launches.secrets.end(), observed.secrets.begin(), observed.secrets.end());
    std::vector<std::optional<ServiceDebugger>> debuggers(n);
    if (args.debug) {
      const VenvProgramRun run_venv = [&ctx](const fs::path& program, const std::vector<std::string>& arguments) {
        return dev_telemetry::run_install_tool(ctx.services.runner, program.string(), arguments, {});
      };
      for (std::size_t i = 0; i < n; ++i)
        debuggers[i] = prepare_service_debugger(ctx.out, recipes[i], i < pairs.size() ? pairs[i] : std::vector<devkit::EnvPair>{},
                                                kHostIsWindows, run_venv);
      announce_debuggers(ctx.out, recipes, debuggers);
    }
    const dev_site::PythonVerifier verify = [&ctx](const fs::path& folder, const dev_deps::EnvPairs& probe_pairs,
                                                   const dev_site::ToolPins& tool_pins) {
      return dev_deps::probe_python_interpreter(ctx.services.runner, folder, probe_pairs, tool_pins);
    };
    for (std::size_t i = 0; i < n; ++i) {
      add_node_inspect(envs[i], debuggers[i]);
      auto child = product_service_child(ctx.env, product.checkout.value_or(fs::path(ctx.env.cwd())), recipes[i],
                                         pins[i], envs[i], debuggers[i], verify);
      if (child) launches.children.emplace_back(std::move(*child));
      else launches.children.emplace_back(std::unexpected(std::move(child.error().message)));
    }
    return launches;
  };
  parts.services_stopped = [&] { dev_site::warn_lost_telemetry(ctx.out, observed); };
  parts.release = release;
  parts.release_ended = [&h](const auto& services, bool) { return release_each_route(h, services); };
  parts.site_changing = [&] { stop_sharing_or_warn(ctx.out, ctx.services.http, ctx.services.clock, share); };
  parts.world.clock = &ctx.services.clock;
  parts.world.port_open = [](std::uint16_t port) { return loopback_port_open(port, std::chrono::milliseconds(200)); };
  parts.world.spawn = [](const ChildSpec& launch, std::string& error) { return spawn_supervised_child(launch, error); };
  parts.world.stop_requested = stop.requested;
  return run_dev_product_run(ctx.out, product, parts);
}

}  // namespace

Outcome run_dev_site_here(const DevArgs& args, RunContext& ctx) {
  const fs::path root = TAVREL_TRY(dev_site::site_vm_root(ctx.env));
  const bool exec = args.exec.exec || args.exec.task || args.exec.task_undo || args.exec.migrations;
  // A service of this checkout's own recipe is no product: no catalogue is needed to tell.
  bool own_service = false;
  fs::path folder = ctx.env.cwd();
  bool repo_devfile = args.flags.repo_devfile;
  // `--release` ends the run it names: the recipe is taken from where that run took it.
  if (args.release && !repo_devfile) {
    if (recorded_repo_devfile(ctx.config_dir, args.service, args.vm, true)) {
      own_service = true;
    } else if (auto recorded = recorded_repo_devfile(ctx.config_dir, args.service, args.vm, false)) {
      folder = std::move(*recorded);
      repo_devfile = true;
    }
  }
  if (args.flags.repo_devfile)
    if (auto own = devkit::match_dev_recipe(ctx.services.runner, folder, {}, true))
      own_service = own->devfile.services.contains(args.service);
  if (!exec && !own_service) {
    // Read quietly: the one-service run reads and reports it itself.
    StringWriter quiet_out, quiet_err;
    Output quiet(quiet_out, quiet_err, ctx.out.is_json());
    AppCatalog catalog = load_app_catalog(
        quiet, ctx.env, portal_catalog_fetch(ctx.config_dir, ctx.env, ctx.services.clock, ctx.services.http));
    if (auto resolved = resolve_dev_product(ctx.services.runner, folder, catalog.apps, args.service, repo_devfile)) {
      SystemVmRunner runner(ctx.services.runner, ctx.services.clock);
      std::unique_ptr<Hypervisor> hypervisor = select_hypervisor(kHostIsWindows, ctx.env, runner);
      report_catalog_source(catalog.source, ctx.out);
      return run_product(args, ctx, *hypervisor, root, *resolved, catalog.apps);
    }
  }
  return dev_site::run_dev_service_here(args, ctx);
}

}  // namespace tavrel::dev_product
