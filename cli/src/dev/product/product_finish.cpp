// The end of a product run and the release of a product's routes.

#include "cli/src/dev/product/product_finish.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/words.hpp"
#include "cli/src/dev/product/product_run.hpp"
#include "cli/src/services/dev_run/run_files.hpp"

namespace tavrel::dev_product {

using nlohmann::json;

namespace {

// Pairs each index with its service's name, in the order given. The lookup is unchecked, so every
// index must be below services.size().
std::vector<std::pair<std::size_t, std::string>> named(const std::vector<std::size_t>& indices,
                                                        const std::vector<FinishService>& services) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i : indices) out.emplace_back(i, services[i].name);
  return out;
}

}  // namespace

// Takes `routes` by value because its lists are rebuilt from the release's answer. The order is
// fixed: release, forwards closed, stopped steps, then the final record or error, which depends on
// what the release left behind.
Outcome finish_dev_product_run(Output& out, std::string_view vm, std::string_view product,
                               const std::vector<FinishService>& services, RouteState routes,
                               const std::optional<CommandError>& outcome, const ReleaseRoutes& release) {
  // Routes that an earlier release could not put back are tried again, each index once: routed {0}
  // with failures for 2 and 0 asks for {0, 2}.
  std::vector<std::size_t> to_release = routes.routed;
  for (const auto& [index, text] : routes.release_failures)
    if (std::ranges::find(to_release, index) == to_release.end()) to_release.push_back(index);
  // Both lists are emptied so that they hold this release's answer alone; an old failure kept here
  // would make the end incomplete although its retry succeeded.
  routes.routed.clear();
  routes.release_failures.clear();
  // An opened SQL Server port is reason enough to call the release, even with no route to put
  // back. With neither, the VM is not asked at all and `routes.sql` stays as it came in.
  if (!to_release.empty() || routes.sql_port_opened) {
    RouteRelease answer = release(named(to_release, services), routes.sql_port_opened);
    for (auto& [index, result] : answer.services)
      if (const auto* error = std::get_if<std::string>(&result)) routes.release_failures.emplace_back(index, *error);
    routes.sql = answer.sql;
  }
  // The site no longer sends anything to this PC: its forwards close before the services are
  // reported stopped.
  if (routes.stop_forwards) routes.stop_forwards();
  // A run that ends without a failure of its own reports every service stopped, also one the
  // stop reached before the start; a run that failed before the start reports none.
  if (!outcome || routes.processes_started) {
    for (const auto& s : services)
      out.emit_keyed_step("dev.service", json{{"service", s.name}, {"state", "stopped"}}, s.name + " stopped");
  }

  // A port kept open for another route alone closes at the next release; once the end is
  // incomplete anyway, it is named with what stayed.
  const bool sql_failed = routes.sql && routes.sql->state == SqlPortOutcome::State::kFailed;
  // True for a failed closing and also for a port kept for another route; the second is told below
  // but does not by itself lead into the incomplete branch.
  const bool sql_left = routes.sql && routes.sql->state != SqlPortOutcome::State::kClosed;
  if (!routes.release_failures.empty() || sql_failed) {
    std::vector<std::string> sentences;
    for (const auto& [index, reason] : routes.release_failures)
      sentences.push_back(fmt::format(
          "local VM {} still routes {} to this PC and the Windows services it replaced stay stopped ({})", vm,
          services[index].name, reason));
    if (sql_left) sentences.push_back(fmt::format("SQL Server's port in local VM {} stays open to this PC ({})", vm, routes.sql->text));
    std::string message = fmt::format("{} stopped, but {}", product, join_texts(sentences, "; "));
    // Names are gathered for all services, not just the failed ones, because release_failures
    // refers to them by their index in the product.
    std::vector<std::string> names;
    for (const auto& s : services) names.push_back(s.name);
    json data{{"state", "stop_incomplete"},
              {"name", std::string(product)},
              {"services", released_service_records(names, 0, routes.release_failures)}};
    if (sql_left) data["sql"] = json{{"closed", false}, {"reason", routes.sql->text}};
    // The exit code becomes kIncomplete even when the run failed by itself, so the run's own code,
    // message and data are kept under "cause"; its data is null when it had none.
    if (outcome) {
      message = fmt::format("{} (the run ended: {})", message, outcome->message);
      data["cause"] = json{{"code", outcome->code}, {"message", outcome->message}, {"data", outcome->data.value_or(json())}};
    }
    return fail(with_error_data(new_command_error(exit_code::kIncomplete, std::move(message)), std::move(data)));
  }
  // The site has its copies back, so the run's failure is returned with its own code and no result
  // record is written.
  if (outcome) return fail(*outcome);
  json stopped = json::array();
  for (const auto& s : services) stopped.push_back(json{{"service", s.name}, {"state", "stopped"}});
  return out.emit_result(json{{"name", std::string(product)}, {"services", stopped}, {"stopped", true}},
                         fmt::format("{} stopped: its services ended and local VM {} serves its own copies again",
                                     product, vm));
}

// Works without a run's state: the routes to put back are taken from the services' has_routes, so
// each of them is asked for whether or not a run still holds it.
Outcome release_dev_product(Output& out, const std::filesystem::path& config_dir, std::string_view vm,
                            std::string_view product, const std::vector<FinishService>& services,
                            const ReleaseRoutes& release) {
  std::vector<std::size_t> routed;
  for (std::size_t i = 0; i < services.size(); ++i)
    if (services[i].has_routes) routed.push_back(i);
  // The port's closing is asked for each time, since no RouteState tells here whether a run opened
  // it.
  const RouteRelease answer = release(named(routed, services), true);
  json records = json::array();
  std::vector<std::string> failures;
  // A failed service appears twice: in `records` with its error, and in `failures`, which decides
  // the outcome.
  for (const auto& [index, result] : answer.services) {
    if (const auto* done = std::get_if<RouteReleased>(&result)) {
      GuestRecord record;
      record.set_own("service", services[index].name);
      record.set_own("removed", done->removed);
      record.set("started_services", done->started_services);
      records.push_back(record);
    } else {
      const auto& error = std::get<std::string>(result);
      records.push_back(json{{"service", services[index].name}, {"error", error}});
      failures.push_back(fmt::format("{}: {}", services[index].name, error));
    }
  }
  // A port kept for another route is no failure here, so the release still counts as whole.
  if (answer.sql && answer.sql->state == SqlPortOutcome::State::kFailed)
    failures.push_back("SQL Server port: " + answer.sql->text);
  // The same object serves as the error's data or as the result; "released" is already settled
  // because `failures` is complete by now.
  json data{{"name", std::string(product)}, {"vm", std::string(vm)}, {"released", failures.empty()}, {"services", records}};
  if (!failures.empty()) {
    data["errors"] = failures;
    // The hint carries the release command for this product and VM, so the caller can repeat it.
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kIncomplete,
                                         fmt::format("{} on VM {}: {}", product, vm, join_texts(failures, "; "))),
                       site_release_command(product, vm)),
        std::move(data)));
  }
  // Reached after a whole success alone; a failed release returned above and leaves the run files
  // in place.
  remove_released_runs(config_dir, product, vm);
  return out.emit_result(data, fmt::format("{}: routes put back on local VM {}", product, vm));
}

}  // namespace tavrel::dev_product
