// The order of a product's site run and its check.

#include "cli/src/dev/product/product_site.hpp"

#include <fmt/format.h>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dev_run/run_files.hpp"

namespace tavrel::dev_product {

using nlohmann::json;

namespace {

// An unset callback means that no stop is ever requested. It is polled between steps, so a step
// already under way has to end before the stop takes effect here.
bool stop_now(const ProductWorld& world) { return world.stop_requested && world.stop_requested(); }

// Keeps the order of `product.services`, so an index means the same service in the run file, the
// supervised run and the route state.
std::vector<RunServiceEntry> run_file_services(const DevProduct& product) {
  std::vector<RunServiceEntry> entries;
  for (const auto& s : product.services) {
    RunServiceEntry entry{s.name, s.service.port, {}};
    for (const auto& r : s.service.routes) entry.routes.push_back(r.path);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The steps before the services start; none when they may start, else the run's outcome
// (nothing for a stop, a failure otherwise).
std::optional<std::optional<CommandError>> prepare(Output& out, const DevProduct& product, ProductRunParts& parts,
                                                   RouteState& routes, std::vector<std::vector<devkit::EnvPair>>& pairs) {
  Clock& clock = *parts.world.clock;
  // The run file already exists at this point, so a product that is not cloned here is recorded as
  // a failed run.
  auto checkout = require_product_checkout(product.name, product.checkout);
  if (!checkout) return std::optional(checkout.error());
  if (parts.editor_configs) parts.editor_configs(*checkout);
  // This is an engaged outer optional around an empty inner one: the run ends, without a failure.
  // Returning `std::nullopt` instead would mean "go on" and start the services after a stop.
  if (stop_now(parts.world)) return std::optional<CommandError>();
  const auto toolchain_began = clock.steady_now();
  emit_dev_phase_progress(out, clock, DevPhase::kToolchain, toolchain_began, "started");
  if (parts.toolchain)
    for (std::size_t i = 0; i < product.services.size(); ++i) {
      // Asked before each service, so a stop during one service's tools keeps the next one from
      // beginning.
      if (stop_now(parts.world)) return std::optional<CommandError>();
      if (auto failed = parts.toolchain(i)) {
        emit_dev_phase_progress(out, clock, DevPhase::kToolchain, toolchain_began, "failed", product.services[i].name);
        return std::optional(*failed);
      }
    }
  emit_dev_phase_progress(out, clock, DevPhase::kToolchain, toolchain_began, "done");
  if (parts.before_dependencies) parts.before_dependencies(*checkout);
  std::vector<std::string> names;
  for (const auto& s : product.services) names.push_back(s.name);
  auto deps = run_dependencies_phase(out, clock, names, parts.world.stop_requested, parts.dependencies);
  if (std::holds_alternative<PhaseStopped>(deps)) return std::optional<CommandError>();
  // An installer that was stopped fails its job: the run ends as stopped all the same.
  if (auto* error = std::get_if<CommandError>(&deps))
    return stop_now(parts.world) ? std::optional<CommandError>() : std::optional(*error);
  // The stopped and failed results have returned above, so the pairs are what is left.
  pairs = std::get<std::vector<std::vector<devkit::EnvPair>>>(std::move(deps));
  if (parts.stop_sharing)
    if (auto refused = parts.stop_sharing()) return std::optional(*refused);
  if (stop_now(parts.world)) return std::optional<CommandError>();
  // From here the site changes. `routes` belongs to the caller, so what the route step wrote into
  // it before a failure or a stop is still there when the run puts the site back.
  const auto route_began = clock.steady_now();
  emit_dev_phase_progress(out, clock, DevPhase::kRoute, route_began, "started");
  if (parts.route)
    if (auto failed = parts.route(routes)) {
      emit_dev_phase_progress(out, clock, DevPhase::kRoute, route_began, "failed", failed->service);
      return std::optional(std::move(failed->error));
    }
  emit_dev_phase_progress(out, clock, DevPhase::kRoute, route_began, "done");
  // A stop that arrived during the route phase ends the run before a process starts; the routes
  // just made are put back by the caller.
  if (stop_now(parts.world)) return std::optional<CommandError>();
  return std::nullopt;
}

}  // namespace

Outcome check_dev_product(Output& out, const DevProduct& product, std::string_view vm,
                          const std::function<std::expected<json, CommandError>(const ProductService&)>& check) {
  json entries = json::array();
  std::vector<std::string> failures;
  for (const auto& s : product.services) {
    // A failed service does not end the loop, so one check reports them all. Failures "api: timed
    // out" and "web: refused" of shop end as "shop does not answer whole: api: timed out; web:
    // refused".
    auto checked = check(s);
    if (checked) {
      entries.push_back(json{{"service", s.name}, {"ok", true}, {"check", *checked}});
      continue;
    }
    const std::string line = fmt::format("{}: {}", s.name, checked.error().message);
    out.emit_warning(line);
    failures.push_back(line);
    entries.push_back(json{{"service", s.name},
                           {"ok", false},
                           {"error", checked.error().message},
                           {"next", checked.error().next ? json(*checked.error().next) : json(nullptr)}});
  }
  // Success and failure carry the same data, so a reader finds the entry of each service either
  // way.
  json data{{"name", product.name}, {"vm", std::string(vm)}, {"services", entries}};
  if (!failures.empty())
    return fail(with_error_data(
        new_command_error(exit_code::kPathUnreachable,
                          fmt::format("{} does not answer whole: {}", product.name, join_texts(failures, "; "))),
        std::move(data)));
  return out.emit_result(data, fmt::format("{}: every service answers through local VM {}", product.name, vm));
}

Outcome run_dev_product_run(Output& out, const DevProduct& product, ProductRunParts& parts) {
  // Refused before anything is written: neither a git exclusion nor a run file is left behind.
  if (auto collision = route_file_collision(product.name, product.services)) return fail(std::move(*collision));
  Clock& clock = *parts.world.clock;
  // Carries the routes through the run: the route phase fills it, `release_routes` takes out
  // services that ended and notes what failed, and the finish works on the remainder.
  RouteState routes;
  if (product.checkout && parts.secrets_out_of_git) parts.secrets_out_of_git(*product.checkout);
  // Begun before the preparation so that an early failure is recorded too. The handle can be
  // empty, which is why each later use tests it; the run then goes on without a record.
  auto handle = start_run_file(out, parts.config_dir, RunStart{product.name, parts.vm, product.checkout, false,
                                                                   product.own_devfile ? product.checkout : std::nullopt},
                               run_file_services(product), clock);
  // These applications are only announced; no process is started for them here.
  for (const auto& app : product.site_served) {
    json args{{"service", app.app}, {"state", "site"}};
    if (app.url) args["url"] = *app.url;
    out.emit_keyed_step("dev.service", args, app.app + " served by the site");
  }

  std::vector<std::vector<devkit::EnvPair>> pairs;
  std::optional<CommandError> outcome;
  // An early end skips the services but not the finish below, because routes may already have been
  // made. An empty `outcome` stands for an end without failure.
  if (auto ended = prepare(out, product, parts, routes, pairs)) {
    outcome = std::move(*ended);
  } else {
    std::vector<ProductRunService> services;
    for (const auto& entry : run_file_services(product)) services.push_back({entry.name, entry.port, entry.routes, {}});
    // Matched by index, which holds because both lists follow the product's order.
    for (std::size_t i = 0; i < services.size(); ++i) services[i].test_users = product.services[i].service.test_users;
    ProductLaunches launches = parts.launches ? parts.launches(pairs) : ProductLaunches{};
    routes.processes_started = true;
    // Short values would mask common words of the output; they are left out of the masks.
    std::erase_if(launches.secrets, [](const std::string& v) { return utf8_char_count(v) < 4; });
    // Must come after the short values are removed: "dev" with three characters is gone, "dev1"
    // with four is masked. Characters are counted, not bytes.
    Redactor redactor = build_redaction_patterns(launches.secrets);
    if (handle) {
      // The masker is shared through the handle, so it is set under the handle's lock. It is
      // copied, since the redactor itself is moved into the run just below.
      std::lock_guard guard(handle->lock);
      handle->masker = redactor;
    }
    ProductRun run = new_product_run(services, std::move(redactor), clock);
    // A copy, so the callbacks set here do not change `parts.world`. They capture locals by
    // reference and must not be called after this block.
    ProductWorld world = parts.world;
    // A service that ended has its route put back at once; what fails stays for the end. The
    // site changes with every ended service, so a share of it stops first.
    world.release_routes = [&](const std::vector<std::size_t>& ended) {
      if (ended.empty()) return;
      if (parts.site_changing) parts.site_changing();
      std::vector<std::pair<std::size_t, std::string>> asked;
      for (std::size_t i : ended) {
        // Skips a service that was never routed or whose routes were already handled.
        auto at = std::ranges::find(routes.routed, i);
        if (at == routes.routed.end()) continue;
        // Taken out before the guest is asked, so the finish does not release it a second time.
        // With 0, 1 and 2 routed and 1 ended, 0 and 2 stay routed; if putting 1 back fails, it
        // moves to `release_failures` with its reason.
        routes.routed.erase(at);
        asked.emplace_back(i, product.services[i].name);
      }
      if (asked.empty()) return;
      const ReleaseRoutes& put_back = parts.release_ended ? parts.release_ended : parts.release;
      for (auto& [index, result] : put_back(asked, false).services)
        if (const auto* error = std::get_if<std::string>(&result)) routes.release_failures.emplace_back(index, *error);
    };
    // Recorded so a later `--release` can end a service this run leaves behind when it is killed.
    world.started = [&](std::size_t index, std::uint32_t group) {
      if (handle && index < services.size()) record_service_process(*handle, services[index].name, group);
    };
    // Returns only when the services have been supervised to their end and stopped, which is what
    // `services_stopped` relies on.
    outcome = run_product_services(run, out, launches.children, world);
    if (parts.services_stopped) parts.services_stopped();
  }

  // A share shows the site as it is: it stops before routes go back, and only when this run
  // changed the site (a run that ended before its route phase leaves the person's share alone).
  if ((!routes.routed.empty() || !routes.release_failures.empty()) && parts.site_changing) parts.site_changing();
  // Lists every service in product order, also those without routes, because the indexes in
  // `routes` count all of them.
  std::vector<FinishService> finish;
  for (const auto& s : product.services) finish.push_back({s.name, !s.service.routes.empty()});
  Outcome result = finish_dev_product_run(out, parts.vm, product.name, finish, routes, outcome, parts.release);
  // Written after the finish because putting routes back can turn a clean run into a failure, and
  // the file has to record what the caller gets.
  if (handle) {
    if (result) finish_run_file(out, *handle, *result);
    else finish_run_file(out, *handle, result.error());
  }
  return result;
}

}  // namespace tavrel::dev_product
