/*
 * Checks how a product run ends and how a product is released, with a scripted release batch in
 * place of the VM. The batch answers from its settings and records each request, so a test can
 * compare what was asked with the outcome, the error data and the JSON records written. The cases
 * cover clean ends, routes or the port left behind, failures before the start, the moment the
 * forwards close, and the clearing of run files.
 */
#include "cli/src/dev/product/product_finish.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_product {
namespace {

using nlohmann::json;
using Asked = std::vector<std::pair<std::size_t, std::string>>;

// The tests refer to these by index: 0 and 2 have routes, while 1 has none and so shows which
// steps cover every service and which cover routed ones alone.
const std::vector<FinishService> kServices{{"api", true}, {"worker", false}, {"web", true}};

// A release batch that cannot put back the services named in `stuck`; records what was asked.
struct Batch {
  // Matched by service name, not by index.
  std::vector<std::string> stuck;
  // The answer for the port when its closing is asked; unset means closed.
  std::optional<SqlPortOutcome> sql;
  // One entry per call, so its size tells how often the VM would have been contacted.
  std::vector<std::pair<Asked, bool>> asked;

  // The returned function points back at this Batch, which must therefore outlive it and stay
  // where it is.
  ReleaseRoutes fn() {
    return [this](const Asked& services, bool close_sql) {
      asked.emplace_back(services, close_sql);
      RouteRelease answer;
      for (const auto& [index, name] : services) {
        if (std::ranges::find(stuck, name) != stuck.end()) answer.services.emplace_back(index, "guest timed out");
        else answer.services.emplace_back(index, RouteReleased{true, {GuestReader::text_of("Ovantis" + name)}});
      }
      // Left unset when the port was not asked for, as RouteRelease describes; a default
      // SqlPortOutcome is kClosed.
      if (close_sql) answer.sql = sql.value_or(SqlPortOutcome{});
      return answer;
    };
  }
};

// The outcome of one run together with the JSON records it wrote, in order.
struct Ended {
  Outcome outcome;
  std::vector<json> records;
};

// Runs the end of "shop" on "dev1" in JSON mode. The records are read after the call has returned,
// so they include the final result.
Ended finish(Batch& batch, RouteState routes, std::optional<CommandError> failure) {
  StringWriter out, err;
  Output output(out, err, true);
  Ended e{finish_dev_product_run(output, "dev1", "shop", kServices, std::move(routes), failure, batch.fn()), {}};
  // Each line must be a JSON document of its own; other text in the output would make the parse
  // throw.
  for (auto line : text_lines(out.text())) e.records.push_back(json::parse(line));
  return e;
}

// Counts the "dev.service" steps with state "stopped". The key is tested first, so "args" is read
// just for those steps; the final result, which has another shape, is skipped.
std::size_t stopped_records(const Ended& e) {
  std::size_t n = 0;
  for (const auto& r : e.records) n += r.value("key", "") == "dev.service" && r["args"]["state"] == "stopped";
  return n;
}

// Every case starts from the same `routed` state: finish takes it by value, so one case's release
// does not change the next.
TEST(ProductFinish, CleanEndsAndRoutesLeftBehind) {
  RouteState routed;
  routed.routed = {0};
  // Index 0 is also in `routed`, which checks that a service is asked for once even when it stands
  // in both lists.
  routed.release_failures = {{2, "earlier failure"}, {0, "again"}};
  routed.processes_started = true;
  routed.sql_port_opened = true;

  // The earlier failure is tried again; everything comes back, so the end is clean.
  Batch clean;
  const Ended ok = finish(clean, routed, std::nullopt);
  ASSERT_TRUE(ok.outcome) << ok.outcome.error().message;
  ASSERT_EQ(clean.asked.size(), 1u);
  // api comes first from `routed`, web is added from the earlier failures, and the repeated 0 is
  // dropped.
  EXPECT_EQ(clean.asked[0], (std::pair<Asked, bool>{{{0, "api"}, {2, "web"}}, true}));
  // Three, although two routes were released: worker has no routes but is reported stopped too.
  EXPECT_EQ(stopped_records(ok), 3u);
  EXPECT_EQ(ok.records.back()["data"],
            (json{{"name", "shop"},
                  {"services", {{{"service", "api"}, {"state", "stopped"}}, {{"service", "worker"}, {"state", "stopped"}},
                                {{"service", "web"}, {"state", "stopped"}}}},
                  {"stopped", true}}));

  // A route that stays after a clean run: exit 6 without a cause.
  Batch stuck{{"web"}};
  // The port closes in this case, so the message names the route alone.
  const Ended left = finish(stuck, routed, std::nullopt);
  ASSERT_FALSE(left.outcome);
  EXPECT_EQ(left.outcome.error().code, exit_code::kIncomplete);
  EXPECT_EQ(left.outcome.error().message,
            "shop stopped, but local VM dev1 still routes web to this PC and the Windows services it replaced stay "
            "stopped (guest timed out)");
  const json data = *left.outcome.error().data;
  EXPECT_EQ(data["state"], "stop_incomplete");
  EXPECT_FALSE(data.contains("cause"));
  // Entry 2 is web, so the failure is matched to its service by index.
  EXPECT_EQ(data["services"][2], (json{{"reason", "guest timed out"}, {"restored", false}, {"service", "web"}, {"state", "stopped"}}));

  // The same after a failed run: the run's failure is the cause; its port left open is named too.
  Batch both{{"web"}, SqlPortOutcome{SqlPortOutcome::State::kFailed, "netsh failed"}};
  // Its code 8 and its data must come back under "cause", while the error itself carries
  // kIncomplete.
  const CommandError run_failure = with_error_data(new_command_error(8, "api failed before development was ready"),
                                                   json{{"state", "service_failed"}});
  const Ended failed = finish(both, routed, run_failure);
  ASSERT_FALSE(failed.outcome);
  EXPECT_EQ(failed.outcome.error().message,
            "shop stopped, but local VM dev1 still routes web to this PC and the Windows services it replaced stay "
            "stopped (guest timed out); SQL Server's port in local VM dev1 stays open to this PC (netsh failed) (the "
            "run ended: api failed before development was ready)");
  EXPECT_EQ((*failed.outcome.error().data)["cause"],
            (json{{"code", 8}, {"message", "api failed before development was ready"}, {"data", {{"state", "service_failed"}}}}));
  EXPECT_EQ((*failed.outcome.error().data)["sql"], (json{{"closed", false}, {"reason", "netsh failed"}}));

  // A port kept open only for another route file does not make the end incomplete; when a route
  // stays too, the end names the open port with it.
  Batch kept{{}, SqlPortOutcome{SqlPortOutcome::State::kStillRouted, "another route file"}};
  // The port is still open here, yet the outcome is a success because no route stayed and the
  // closing did not fail.
  EXPECT_TRUE(finish(kept, routed, std::nullopt).outcome);
  Batch kept_and_stuck{{"web"}, SqlPortOutcome{SqlPortOutcome::State::kStillRouted, "a route is still in Traefik's folder: x"}};
  const Ended open = finish(kept_and_stuck, routed, std::nullopt);
  ASSERT_FALSE(open.outcome);
  EXPECT_EQ(open.outcome.error().message,
            "shop stopped, but local VM dev1 still routes web to this PC and the Windows services it replaced stay "
            "stopped (guest timed out); SQL Server's port in local VM dev1 stays open to this PC (a route is still in "
            "Traefik's folder: x)");
  EXPECT_EQ((*open.outcome.error().data)["sql"],
            (json{{"closed", false}, {"reason", "a route is still in Traefik's folder: x"}}));
}

// With a failure and processes_started left false, no service is reported stopped, but the route
// already made must still be put back.
TEST(ProductFinish, AFailureBeforeTheStartKeepsItsOwnError) {
  RouteState routed;
  routed.routed = {0};
  Batch batch;
  const CommandError route_failure = new_command_error(5, "the route phase failed");
  const Ended e = finish(batch, routed, route_failure);
  ASSERT_FALSE(e.outcome);
  EXPECT_EQ(e.outcome.error().message, "the route phase failed");
  EXPECT_EQ(stopped_records(e), 0u) << "no process was started";
  // The release was asked for once even though nothing had been started.
  EXPECT_EQ(batch.asked.size(), 1u);

  // Nothing routed and no port: nothing is asked of the guest.
  Batch idle;
  // A default RouteState has no routes and no opened port, so the release is skipped altogether.
  const Ended stopped = finish(idle, RouteState{}, std::nullopt);
  ASSERT_TRUE(stopped.outcome);
  EXPECT_TRUE(idle.asked.empty());
  // A stop before the start ends as any clean run does: every service reported stopped, the
  // same record and text.
  EXPECT_EQ(stopped_records(stopped), 3u);
  EXPECT_EQ(stopped.records.back()["data"],
            (json{{"name", "shop"},
                  {"services", json::array({json{{"service", "api"}, {"state", "stopped"}},
                                            json{{"service", "worker"}, {"state", "stopped"}},
                                            json{{"service", "web"}, {"state", "stopped"}}})},
                  {"stopped", true}}));
  // The same end once more in text mode. The sentence is searched for within the output because
  // the stopped steps are written there as well.
  StringWriter text, text_err;
  Output human(text, text_err, false);
  ASSERT_TRUE(finish_dev_product_run(human, "dev1", "shop", kServices, RouteState{}, std::nullopt, idle.fn()));
  EXPECT_NE(text.text().find("shop stopped: its services ended and local VM dev1 serves its own copies again\n"),
            std::string::npos)
      << text.text();
}

// The forwards must stay open until the release has answered, and be closed before anything is
// reported stopped.
TEST(ProductFinish, ForwardsCloseAfterTheReleaseAndBeforeTheRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> stuck;
    std::optional<CommandError> failure;
  };
  // One case for each way out of the function: the result record, the incomplete error and the
  // run's own failure.
  const std::vector<Case> cases{
      {"a clean end", {}, std::nullopt},
      {"a route left", {"web"}, std::nullopt},
      {"a failed run", {}, new_command_error(8, "api ended before it was ready")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch{c.stuck};
    RouteState routes;
    routes.routed = {0, 2};
    // Without this the failed run would write no stopped records, and the check for output at the
    // end of the loop would not hold for it.
    routes.processes_started = true;
    StringWriter out, err;
    Output output(out, err, true);
    std::vector<std::pair<std::size_t, std::size_t>> stops;  // (batches asked, bytes written) at each stop
    routes.stop_forwards = [&] { stops.emplace_back(batch.asked.size(), out.text().size()); };
    (void)finish_dev_product_run(output, "dev1", "shop", kServices, routes, c.failure, batch.fn());
    // A single entry of {1, 0}: the forwards were stopped exactly once, after one release call and
    // before any byte was written.
    EXPECT_EQ(stops, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}}));
    EXPECT_FALSE(out.text().empty()) << "the stopped records follow";
  }
}

TEST(ProductFinish, ReleaseOfAProduct) {
  testing::TempDir config;
  // A run file left by a run that is gone: its process id belongs to a living process, this test,
  // but the recorded start does not match it.
  RunFile crashed;
  crashed.product = "shop";
  crashed.vm = "dev1";
  crashed.pid = current_process_id();
  crashed.process_start = "not this process";
  crashed.phase = "ready";
  const std::string crashed_file = "dev-runs/" + run_file_name("shop", crashed.pid, crashed.started);
  config.write(crashed_file, run_file_text(crashed));

  Batch port_fails{{}, SqlPortOutcome{SqlPortOutcome::State::kFailed, "netsh failed"}};
  StringWriter out, err;
  Output output(out, err, true);
  // Both routes come back and the port alone fails, which is enough to refuse the release and keep
  // the run file.
  auto refused = release_dev_product(output, config.path(), "dev1", "shop", kServices, port_fails.fn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "shop on VM dev1: SQL Server port: netsh failed");
  EXPECT_EQ(refused.error().next, "tavrel dev shop --target site --vm dev1 --release");
  EXPECT_EQ((*refused.error().data)["released"], false);
  // worker is left out for having no routes, and the port is asked for although no run state says
  // it was opened.
  EXPECT_EQ(port_fails.asked[0], (std::pair<Asked, bool>{{{0, "api"}, {2, "web"}}, true}));
  EXPECT_TRUE(config.exists(crashed_file)) << "kept until the release is whole";

  // The second pass finds no run file any more and must succeed all the same, so a release can be
  // repeated.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Batch fine;
    auto released = release_dev_product(output, config.path(), "dev1", "shop", kServices, fine.fn());
    ASSERT_TRUE(released);
    EXPECT_FALSE(config.exists(crashed_file));
  }
  // `output` is shared by the refused release and both passes, so the last line belongs to the
  // second pass.
  const auto lines = text_lines(out.text());
  const json last = json::parse(lines.back());
  EXPECT_EQ(last["data"]["released"], true);
  // The started service's name is the one Batch builds from its prefix and "api".
  EXPECT_EQ(last["data"]["services"][0], (json{{"removed", true}, {"service", "api"}, {"started_services", {"Ovantisapi"}}}));
  EXPECT_FALSE(last["data"].contains("errors"));
}

}  // namespace
}  // namespace tavrel::dev_product
