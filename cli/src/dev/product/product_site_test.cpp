/*
 * Drives whole product runs, and the product check, against a scripted fixture in which no real
 * process starts and no port is tried. The fixture holds a two-service product, switches that
 * choose where a run goes wrong, and journals its callbacks append to while the run calls them. A
 * test sets switches or changes the product, calls run(), then compares the journals, the JSON
 * records captured from the output and the run file read back from a temporary directory. Switches
 * have to be set before run(), because the callbacks read them as the run goes.
 */
#include "cli/src/dev/product/product_site.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_product {
namespace {

using nlohmann::json;

// A service process that answers at once and ends when asked to stop.
class Obedient final : public SupervisedChild {
 public:
  std::vector<std::string> take_lines() override { return {}; }
  std::optional<ChildEnd> poll() override { return end_; }
  void request_stop() override { end_ = ChildEnd{std::nullopt, 15}; }
  void kill() override { end_ = ChildEnd{std::nullopt, 9}; }

 private:
  std::optional<ChildEnd> end_;
};

// A service process that ends with exit code 1 before it answers.
class EndsAtOnce final : public SupervisedChild {
 public:
  std::vector<std::string> take_lines() override { return {}; }
  // The end is there from the first poll. The readiness loop takes exits before it tries ports, so
  // the service is failed as ended even though the fixture reports every port open.
  std::optional<ChildEnd> poll() override { return ChildEnd{1, 0}; }
  void request_stop() override {}
  void kill() override {}
};

ProductService service(std::string name, std::uint16_t port, std::string route,
                       std::vector<std::string> test_users = {}) {
  ProductService s;
  s.name = std::move(name);
  s.service.port = port;
  s.service.test_users = std::move(test_users);
  if (!route.empty()) s.service.routes.push_back(devkit::RoutePath{std::move(route), false, {}});
  return s;
}

// The callbacks made by parts() capture this, so a Site must stay in place and outlive its run.
// The table tests build a new one per case, which keeps journals, output and run files from
// leaking between cases.
struct Site {
  testing::TempDir config;
  testing::FakeClock clock;
  StringWriter out, err;
  Output output{out, err, true};
  // The order matters: index 0 is api and index 1 is web, the one with a test user, and switches
  // and callbacks choose a service by that index. The admin entry gets no launch; the run only
  // reports its address.
  DevProduct product{"shop", {service("api", 8000, "/api"), service("web", 8001, "/ng/web", {"alice"})},
                     {{"admin", "https://site.tavrel.internal/admin/health"}},
                     std::filesystem::path("/src/shop")};
  std::vector<std::string> seen;  // "<where>: <phase> <phase_state>" read from the run file
  std::vector<std::string> stuck;  // services whose routes the guest will not put back
  std::atomic<int> stop_after_ready{0};
  bool stop_in_dependencies = false;
  bool installer_stopped = false;  // the stop ends an installer, which fails its job
  std::optional<std::size_t> pins_fail_at;  // the service whose tool pins fail
  bool launched = false;
  std::atomic<bool> stopped{false};
  bool first_ends = false;         // the first service's process ends before it answers
  std::optional<RouteFailure> route_fails;  // the route phase's failure, with the service at fault
  std::vector<std::string> calls;  // the share stops and release batches, in order
  std::vector<std::string> prepared;  // the checkout's own steps and the toolchain's first look, in order

  // Expects exactly one run file. When there is none the expectation fails the test, and the
  // default RunFile lets the comparisons go on instead of indexing an empty vector.
  RunFile file() {
    auto runs = read_dev_run_files(dev_runs_dir(config.path()));
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? RunFile{} : runs[0].run;
  }
  void look(const std::string& where) {
    const RunFile f = file();
    seen.push_back(where + ": " + f.phase + " " + f.phase_state);
  }
  std::vector<json> records() const {
    std::vector<json> all;
    for (auto line : text_lines(out.text())) all.push_back(json::parse(line));
    return all;
  }

  ProductRunParts parts() {
    ProductRunParts p;
    p.config_dir = config.path();
    p.vm = "dev1";
    p.secrets_out_of_git = [this](const std::filesystem::path&) {
      // A run file that already exists changes the entry's text, so the comparison in the test
      // catches a wrong order and not just a missing call.
      prepared.push_back(read_dev_run_files(dev_runs_dir(config.path())).empty() ? "secrets"
                                                                                 : "secrets after the run file");
    };
    p.editor_configs = [this](const std::filesystem::path&) { prepared.emplace_back("editors"); };
    p.toolchain = [this](std::size_t i) -> std::optional<CommandError> {
      // Called with a service's index; noting index 0 alone gives one journal entry per phase
      // however many services there are.
      if (i == 0) prepared.emplace_back("toolchain");
      if (i == 0) look("toolchain");
      // An empty optional never equals an index, so an unset pins_fail_at fails no service.
      if (pins_fail_at == i) return new_command_error(exit_code::kIncomplete, "mise is not installed");
      return std::nullopt;
    };
    p.dependencies = [this](std::size_t i, Output&) -> std::expected<std::vector<devkit::EnvPair>, CommandError> {
      if (i == 0) look("dependencies");
      // Both switches ask for the stop; installer_stopped also fails the job. The table of endings
      // expects code 0 for both, so a job that failed because of the stop must not count as the
      // run's failure.
      if (stop_in_dependencies || installer_stopped) stopped = true;
      if (installer_stopped)
        return std::unexpected(
            new_command_error(exit_code::kIncomplete, "npm ci failed: npm ci was stopped before it ended"));
      return std::vector<devkit::EnvPair>{{"N", std::to_string(i)}};
    };
    p.stop_sharing = [this]() -> std::optional<CommandError> {
      look("share");
      return std::nullopt;
    };
    p.route = [this](RouteState& routes) -> std::optional<RouteFailure> {
      look("route");
      if (route_fails) return route_fails;
      for (std::size_t i = 0; i < product.services.size(); ++i)
        if (!product.services[i].service.routes.empty()) routes.routed.push_back(i);
      routes.sql_port_opened = true;
      return std::nullopt;
    };
    p.launches = [this](const std::vector<std::vector<devkit::EnvPair>>& pairs) {
      launched = true;
      EXPECT_EQ(pairs.size(), 2u);
      // A default ServiceLaunch is a std::expected holding an empty ChildSpec, so both count as
      // described and get as far as spawn, which ignores the spec.
      return ProductLaunches{std::vector<ServiceLaunch>(2), {}};
    };
    p.site_changing = [this] { calls.emplace_back("share stop"); };
    // The batch is journaled before the answers are chosen, so the entry is the same whether the
    // guest keeps a route or not. With api and web it reads "release api web".
    p.release = [this](const std::vector<std::pair<std::size_t, std::string>>& services, bool close_sql) {
      std::string call = "release";
      for (const auto& [index, name] : services) call += " " + name;
      calls.push_back(call);
      RouteRelease answer;
      for (const auto& [index, name] : services) {
        if (std::ranges::find(stuck, name) != stuck.end()) answer.services.emplace_back(index, "the guest did not answer");
        else answer.services.emplace_back(index, RouteReleased{true, {}});
      }
      if (close_sql) answer.sql = SqlPortOutcome{};
      return answer;
    };
    p.release_ended = [this](const std::vector<std::pair<std::size_t, std::string>>& services, bool) {
      RouteRelease answer;
      for (const auto& [index, name] : services) {
        calls.push_back("route_release " + name);
        answer.services.emplace_back(index, RouteReleased{true, {}});
      }
      return answer;
    };
    p.world.clock = &clock;
    p.world.port_open = [](std::uint16_t) { return true; };
    // The counter lives in this closure and moves only while first_ends is set. Services start in
    // product order, so the first process, and the one that ends, is api.
    p.world.spawn = [this, spawned = 0](const ChildSpec&, std::string&) mutable -> std::unique_ptr<SupervisedChild> {
      if (first_ends && spawned++ == 0) return std::make_unique<EndsAtOnce>();
      return std::make_unique<Obedient>();
    };
    // Calls before dev.ready is out do not count, since && skips the increment. After it the first
    // two count 1 and 2 and answer false, the third counts 3 and answers true, so the ready run is
    // supervised for a while before it stops.
    p.world.stop_requested = [this] {
      if (stopped) return true;
      // Stops once the run has been ready for a few looks.
      return !records_with("dev.ready").empty() && ++stop_after_ready > 2;
    };
    return p;
  }
  std::vector<json> records_with(std::string_view key) const {
    std::vector<json> found;
    for (const auto& r : records())
      if (r.value("key", "") == key) found.push_back(r);
    return found;
  }
  Outcome run() {
    auto p = parts();
    return run_dev_product_run(output, product, p);
  }
};

TEST(ProductSiteRun, PhasesInOrderWithTheRunFileFollowing) {
  Site site;
  auto ended = site.run();
  ASSERT_TRUE(ended) << ended.error().message;
  std::vector<std::string> phases;
  for (const auto& r : site.records()) {
    const std::string key = r.value("key", "");
    // Only neighbouring repeats collapse: started and done of one phase count once, while a phase
    // that came back after another would show up twice and fail the comparison.
    if (r.value("type", "") == "progress" && (phases.empty() || phases.back() != key)) phases.push_back(key);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"dev.toolchain", "dev.dependencies", "dev.route", "dev.start"}));
  EXPECT_EQ(site.seen, (std::vector<std::string>{"toolchain: toolchain started", "dependencies: dependencies started",
                                                 "share: dependencies done", "route: route started"}));
  // The secret files leave git before the run file is made, the editors' files come before the
  // toolchain that could stop the run.
  EXPECT_EQ(site.prepared, (std::vector<std::string>{"secrets", "editors", "toolchain"}));
  const auto ready = site.records_with("dev.ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["args"]["test_users"], (json{"alice"}));
  EXPECT_EQ(site.records_with("dev.service").front()["args"],
            (json{{"service", "admin"}, {"state", "site"}, {"url", "https://site.tavrel.internal/admin/health"}}));
  EXPECT_EQ(site.records().back()["data"]["stopped"], true);

  const RunFile f = site.file();
  EXPECT_EQ(f.phase, "ended");
  EXPECT_EQ(f.phase_state, "done");
  ASSERT_TRUE(f.outcome);
  EXPECT_TRUE(f.outcome->ok);
  EXPECT_EQ(f.test_users, (std::vector<std::string>{"alice"}));
  EXPECT_EQ(f.services[0].state, "stopped");
  EXPECT_EQ(f.checkout, "/src/shop");
}

TEST(ProductSiteRun, EndingsTheRunFileRecords) {
  struct Case {
    const char* name;
    std::function<void(Site&)> set_up;
    int code;
    std::optional<std::string> state;
    bool launched;
  };
  // For the kept route the run itself ends well on the stop; its code and state come from the
  // release at the end, which web does not complete.
  const Case cases[] = {
      {"not cloned here", [](Site& s) { s.product.checkout.reset(); }, exit_code::kIncomplete, "checkout_required", false},
      {"Ctrl-C during the dependencies", [](Site& s) { s.stop_in_dependencies = true; }, 0, std::nullopt, false},
      {"Ctrl-C stopping an installer", [](Site& s) { s.installer_stopped = true; }, 0, std::nullopt, false},
      {"a route the guest keeps", [](Site& s) { s.stuck = {"web"}; }, exit_code::kIncomplete, "stop_incomplete", true},
      {"the second service's tools", [](Site& s) { s.pins_fail_at = 1; }, exit_code::kIncomplete, std::nullopt, false},
      {"the second service's forward",
       [](Site& s) {
         s.route_fails = RouteFailure(new_command_error(exit_code::kUnexpected, "something else listens on 8001 already"),
                                      "web");
       },
       exit_code::kUnexpected, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.set_up(site);
    auto ended = site.run();
    EXPECT_EQ(ended ? *ended : ended.error().code, c.code);
    EXPECT_EQ(site.launched, c.launched);
    const RunFile f = site.file();
    ASSERT_TRUE(f.outcome);
    EXPECT_EQ(f.outcome->code, c.code);
    EXPECT_EQ(f.outcome->state, c.state);
    EXPECT_EQ(f.phase, "ended");
    if (c.code == 0 && !c.launched) {
      // Stopped before any service started: a clean end, every service reported stopped.
      EXPECT_EQ(site.records().back()["data"]["stopped"], true);
      EXPECT_EQ(f.services[0].state, "stopped");
      // Counts steps, not services, so one reported stopped twice fails as well. The admin entry
      // is reported with state site and adds nothing.
      std::size_t stopped = 0;
      for (const json& r : site.records_with("dev.service")) stopped += r["args"]["state"] == "stopped";
      EXPECT_EQ(stopped, site.product.services.size());
    }
    if (site.route_fails) {
      // The route phase names the service at fault.
      const auto route = site.records_with("dev.route");
      ASSERT_FALSE(route.empty());
      EXPECT_EQ(route.back()["message"], "route failed: web");
      EXPECT_EQ(route.back()["args"]["service"], "web");
    }
    if (site.pins_fail_at) {
      // The phase names the service at fault and no later phase begins.
      const auto toolchain = site.records_with("dev.toolchain");
      ASSERT_FALSE(toolchain.empty());
      EXPECT_EQ(toolchain.back()["message"], "toolchain failed: web");
      EXPECT_TRUE(site.records_with("dev.dependencies").empty());
    }
  }
}

// A service that ends has its route put back at once, and the site's share stops before that,
// also when the service had no route (and again before the end puts back the routes that still
// stand).
TEST(ProductSiteRun, AnEndedServicesRouteGoesBackAfterTheShareStops) {
  struct Case {
    const char* name;
    bool first_routed;
    std::vector<std::string> calls;
  };
  // api ends before it answers. When routed, its route goes back at once, after a share stop; the
  // share stops again before the end's release, which names web alone because api's route is
  // already back. Without routes api is left out of routed, so no route_release follows the first
  // share stop.
  const Case cases[] = {
      {"a routed service", true, {"share stop", "route_release api", "share stop", "release web"}},
      {"a service without routes", false, {"share stop", "share stop", "release web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (!c.first_routed) site.product.services[0].service.routes.clear();
    site.first_ends = true;
    auto ended = site.run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(site.calls, c.calls);
  }
}

// The share stops before the end's release, and only when the run changed the site.
TEST(ProductSiteRun, TheEndStopsTheShareOnlyWhenTheRunRoutedTheSite) {
  struct Case {
    const char* name;
    std::function<void(Site&)> set_up;
    std::vector<std::string> calls;
  };
  // The first two get past the route phase, so the share stops once before the release. The last
  // three end earlier, with no site change to undo, and call neither.
  const Case cases[] = {
      {"stopped after running", [](Site&) {}, {"share stop", "release api web"}},
      {"a route the guest keeps", [](Site& s) { s.stuck = {"web"}; }, {"share stop", "release api web"}},
      {"not cloned here", [](Site& s) { s.product.checkout.reset(); }, {}},
      {"the second service's tools", [](Site& s) { s.pins_fail_at = 1; }, {}},
      {"Ctrl-C during the dependencies", [](Site& s) { s.stop_in_dependencies = true; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.set_up(site);
    (void)site.run();
    EXPECT_EQ(site.calls, c.calls);
  }
}

TEST(ProductSiteRun, ServicesSharingARouteFileStopBeforeAnything) {
  Site site;
  // The port and route differ from api's, so only the name can clash: api and API give the same
  // lower-case file name.
  site.product.services.push_back(service("API", 8002, "/api2"));
  auto refused = site.run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kUsage);
  EXPECT_EQ(refused.error().message, "services api and API of shop would share the route file tavrel-dev-api.yml");
  // The refusal comes before the run has left a trace: no run file, no phase noted, nothing
  // written.
  EXPECT_FALSE(site.config.exists("dev-runs"));
  EXPECT_TRUE(site.seen.empty());
  EXPECT_EQ(site.out.text(), "");
}

TEST(ProductSiteCheck, EveryServiceCheckedAndTheFailuresNamed) {
  Site site;
  // The hint travels apart from the message: the warning and the summary carry the message alone,
  // and the error's data puts the hint under next.
  auto checked = check_dev_product(site.output, site.product, "dev1", [](const ProductService& s) -> std::expected<json, CommandError> {
    if (s.name == "web") return std::unexpected(with_next_hint(new_command_error(8, "nothing listens on port 8001 here"), "start it"));
    return json{{"checked", true}};
  });
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, exit_code::kPathUnreachable);
  EXPECT_EQ(checked.error().message, "shop does not answer whole: web: nothing listens on port 8001 here");
  EXPECT_EQ(site.output.warnings(), (std::vector<std::string>{"web: nothing listens on port 8001 here"}));
  EXPECT_EQ((*checked.error().data)["services"],
            (json{{{"check", {{"checked", true}}}, {"ok", true}, {"service", "api"}},
                  {{"error", "nothing listens on port 8001 here"}, {"next", "start it"}, {"ok", false}, {"service", "web"}}}));

  // A second fixture, since the first one's output and warnings already hold the failed check. The
  // empty object shows that a result with nothing in it still counts as ok.
  Site fine;
  auto whole = check_dev_product(fine.output, fine.product, "dev1",
                                 [](const ProductService&) -> std::expected<json, CommandError> { return json::object(); });
  ASSERT_TRUE(whole);
  EXPECT_EQ(fine.records().back()["data"]["vm"], "dev1");
  EXPECT_EQ(fine.records().back()["data"]["services"][1]["ok"], true);
}

}  // namespace
}  // namespace tavrel::dev_product
