// The fleet and Sites pages' fixtures, made by the built program: the panel's own commands run
// the built `tavrel --json` (signed in to one loopback server holding the fake fleet portal and
// the portal's topology route), and each answer, in the form the page receives it, is compared
// with its file under desktop/ui/tests/fixtures/ (fleet/ and sites/). A file that differs, or is
// missing, fails the test by its name. The portal's bodies the fake relays are in
// testdata/page_portal/; the changes and the schedule the fake keeps are made here through the
// panel's commands, as the page would make them.
//
// To write the files again from what the program answers now:
//   TAVREL_REWRITE_PAGE_FIXTURES=1 ctest -R tavrel_page_fixtures_test
// A call that fails is written as {"reject": its failure text}, the page tests' form of a
// failed call.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/panel/panel.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

std::filesystem::path fixtures_dir() { return std::filesystem::path(source_dir()) / "desktop/ui/tests/fixtures"; }

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string portal_body(const std::string& name) {
  const auto path = std::filesystem::path(source_dir()) / "tests/desktop/testdata/page_portal" / (name + ".json");
  const std::string body = read_whole(path);
  if (body.empty()) ADD_FAILURE() << path << " is missing or empty";
  return json::parse(body).dump();
}

// Single quotes for sh: the path as one word whatever it holds.
std::string sh_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class PageFixtures : public ::testing::Test {
 protected:
  PageFixtures() : server_(ca_), portal_(server_) {
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), static_cast<std::uint64_t>(std::time(nullptr)));
    // The panel starts the program with its own environment; this one gives it the test's
    // folders and nothing of the test process's.
    const auto wrapper = env_.temp().file("tavrel");
    std::ofstream(wrapper) << "#!/bin/sh\ncd " << sh_word(env_.temp().path().string()) << " || exit 1\nexec /usr/bin/env -i HOME="
                           << sh_word(env_.home().string()) << " TAVREL_CONFIG_DIR=" << sh_word(env_.config_dir().string())
                           << " PATH=/usr/bin:/bin " << sh_word(tavrel_program().string()) << " \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    Env::Vars vars = {{"HOME", env_.home().string()},
                      {"TAVREL_DESKTOP_CONFIG_DIR", env_.temp().file("settings").string()},
                      {"TAVREL_DESKTOP_CLI", wrapper.string()},
                      {"PATH", "/usr/bin:/bin"}};
    Env env(vars, env_.temp().path().string());
    desktop::Cli cli = desktop::find_cli(env);
    cli.cancel = std::make_shared<std::atomic<bool>>(false);
    cli.runs = std::make_shared<desktop::RunsInFlight>();
    panel_ = std::make_shared<desktop::Panel>(cli, env);
    panel_->hooks.emit = [this](std::string_view event, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({{"event", event}, {"payload", payload}});
    };
  }
  ~PageFixtures() override { (void)desktop::stop_runs(panel_->cli, std::chrono::seconds(5)); }

  // The page's call `name` with `args`, answered as the page receives it.
  json call(const std::string& name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<std::expected<json, std::string>>>();
    auto answer = promise->get_future();
    if (!desktop::dispatch_panel_command(panel_, name, args, [promise](auto a) { promise->set_value(std::move(a)); })) {
      ADD_FAILURE() << "the panel has no command " << name;
      return nullptr;
    }
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no answer";
      return nullptr;
    }
    auto got = answer.get();
    if (!got) return json{{"reject", got.error()}};
    return *got;
  }

  // Compares `value` with the fixture file `name` (under fixtures/, without .json), or writes it.
  void check(const std::string& name, const json& value) {
    const auto path = fixtures_dir() / (name + ".json");
    const std::string text = value.dump(2) + "\n";
    const char* rewrite = std::getenv("TAVREL_REWRITE_PAGE_FIXTURES");
    if (rewrite != nullptr && std::string(rewrite) == "1") {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      return;
    }
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "desktop/ui/tests/fixtures/" << name << ".json is missing (TAVREL_REWRITE_PAGE_FIXTURES=1 writes it)";
      return;
    }
    EXPECT_EQ(read_whole(path), text) << "desktop/ui/tests/fixtures/" << name
                                      << ".json differs from what the program answers now "
                                         "(TAVREL_REWRITE_PAGE_FIXTURES=1 writes it again)";
  }

  // The page's call, its answer checked against the file `name`; the answer.
  json record(const std::string& name, const std::string& command, const json& args = json::object()) {
    json answer = call(command, args);
    check(name, answer);
    return answer;
  }

  void body(const std::string& method, const std::string& target, const std::string& name) {
    portal_.answer(method, target, Reply{200, portal_body(name)});
  }

  json events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  TestCa ca_;
  LoopbackServer server_;
  FakeFleetPortal portal_;
  EnvBuilder env_;
  std::shared_ptr<desktop::Panel> panel_;
  std::mutex mutex_;
  json events_ = json::array();
};

// A deploy of web 1.5.0 to every server of preprod (no server named). Named servers go to the
// program as `--server`, which it refuses without `--level server` and a reason
// (fleet/plan-deploy-servers).
const json kDeploy = {{"env", "preprod"}, {"kind", "deploy"}, {"application", "web"}, {"version", "1.5.0"},
                      {"servers", json::array()}};

TEST_F(PageFixtures, EnvironmentsCardsVersionsPlansAndPlaces) {
  body("GET", "/api/fleet/environments", "envs");
  for (const char* env : {"production", "alpha", "preprod", "lab"}) {
    body("GET", std::string("/api/fleet/environments/") + env, std::string("env-") + env);
  }
  body("GET", "/api/fleet/environments/preprod/applications/web/versions", "versions-web");
  body("GET", "/api/fleet/lab/roles", "roles-lab");
  body("GET", "/api/fleet/places", "places");
  record("fleet/envs", "fleet_envs");
  for (const char* env : {"production", "alpha", "preprod", "lab"}) {
    record(std::string("fleet/env-") + env, "fleet_env", {{"env", env}});
  }
  record("fleet/versions-web", "fleet_versions", {{"env", "preprod"}, {"application", "web"}});
  record("fleet/roles-lab", "fleet_roles", {{"env", "lab"}});

  body("POST", "/api/fleet/environments/preprod/plan", "plan-update");
  record("fleet/plan-update", "fleet_plan", {{"ask", kDeploy}});
  json some = kDeploy;
  some["servers"] = {"web-01"};
  record("fleet/plan-deploy-servers", "fleet_plan", {{"ask", some}});
  body("POST", "/api/fleet/environments/preprod/plan", "plan-blocked");
  record("fleet/plan-blocked", "fleet_plan", {{"ask", kDeploy}});

  record("fleet/places", "fleet_places");
  portal_.answer("PUT", "/api/fleet/places/paris",
                 Reply{200, R"({"url":"https://gitlab.example/fleet/-/merge_requests/12","iid":12})"});
  json paris = {{"label", {{"es", "-<b>Madrid</b>"}, {"en", "Paris"}, {"fr", "Paris FR"}}},
                {"country", "ES"},
                {"time_zone", "Europe/Madrid"},
                {"weekend", {"mon", "sat", "sun"}},
                {"office_hours", {{"from", "09:00"}, {"to", "17:00"}}}};
  // A value starting with "-" is refused before anything runs; markup is data.
  record("fleet/place-set-dash", "fleet_place_set", {{"id", "paris"}, {"fields", paris}});
  paris["label"]["es"] = "<b>Madrid</b>";
  record("fleet/place-set", "fleet_place_set", {{"id", "paris"}, {"fields", paris}});
  // Saved as it was: the portal proposes nothing.
  portal_.answer("PUT", "/api/fleet/places/nyc", Reply{200, "null"});
  const json nyc = {{"label", {{"es", "New York"}, {"en", "New York"}, {"fr", "New York"}}},
                    {"country", "US"},
                    {"time_zone", "America/New_York"},
                    {"weekend", json::array()}};
  record("fleet/place-set-unchanged", "fleet_place_set", {{"id", "nyc"}, {"fields", nyc}});
  const auto sent = portal_.fleet_calls();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(json::parse(sent.back().body)["office_hours"], nullptr);
}

TEST_F(PageFixtures, ChangesRequestedDecidedFollowedAndMoved) {
  portal_.add_change_environment("preprod", {.needs_approvals = 1}, "ops2");
  const json one = {{"env", "preprod"}, {"id", "1"}};
  // 1: asked, shown, rejected with its reason; 2: cancelled.
  const json requested = record("fleet/change-requested", "fleet_change_request", {{"ask", kDeploy}});
  EXPECT_EQ(requested.value("id", 0), 1);
  record("fleet/change-awaiting", "fleet_change_show", one);
  record("fleet/decide-reject", "fleet_change_decide", {{"env", "preprod"}, {"id", "1"}, {"decision", "reject"}, {"reason", "<b>no</b>"}});
  call("fleet_change_request", {{"ask", kDeploy}});
  record("fleet/change-cancelable", "fleet_change_show", {{"env", "preprod"}, {"id", "2"}});
  record("fleet/decide-cancel", "fleet_change_decide", {{"env", "preprod"}, {"id", "2"}, {"decision", "cancel"}});

  // 3: approved and run by the portal, followed to its end.
  call("fleet_change_request", {{"ask", kDeploy}});
  portal_.set_change_fields("preprod", "3",
                            R"({"approvals":[{"by":"ops1","at":"2027-01-15T08:30:00Z"}],
                                "details":{"merge_request_url":"https://gitlab.example/fleet/-/merge_requests/9"}})");
  portal_.stream_change("preprod", "3",
                        {R"({"step":"commit","status":"ok","text":"written"})",
                         R"({"step":"apply","status":"running","code":"x","text":"applying web"})"},
                        "running");
  record("fleet/change-running", "fleet_change_show", {{"env", "preprod"}, {"id", "3"}});
  // 1 was rejected: a cancel comes too late for it.
  record("fleet/decide-wrong-state", "fleet_change_decide", {{"env", "preprod"}, {"id", "1"}, {"decision", "cancel"}});
  portal_.set_change_fields("preprod", "3", R"({
      "result":{"ok":false,"servers":[{"name":"web-01","ok":true,"text":"1.5.0 installed"},
                                      {"name":"web-02","ok":false,"text":"<b>install did not finish</b>"}]},
      "undo":{"kind":"back","application":"web","applications":[],"servers":["web-01","web-02"]}})");
  portal_.stream_change("preprod", "3",
                        {R"({"step":"apply","status":"ok"})", R"({"step":"server","server":"web-01","status":"ok"})"},
                        "done");
  record("fleet/change-done", "fleet_change_follow", {{"env", "preprod"}, {"id", "3"}});
  check("fleet/change-follow-events", events());
  record("fleet/move-wrong-state", "fleet_change_move", {{"env", "preprod"}, {"id", "3"}, {"when", "now"}});

  // 4: approved, then moved to the next window: it needs a new approval.
  call("fleet_change_request", {{"ask", kDeploy}});
  portal_.set_change_state("preprod", "4", "approved");
  record("fleet/change-approved", "fleet_change_show", {{"env", "preprod"}, {"id", "4"}});
  record("fleet/change-moved", "fleet_change_move", {{"env", "preprod"}, {"id", "4"}, {"when", "next_window"}});
}

TEST_F(PageFixtures, ARequestInAFrozenEnvironmentIsRefusedByItsCode) {
  portal_.add_change_environment("preprod", {.needs_approvals = 1, .frozen = true, .frozen_until = "2027-01-16T00:00:00Z", .frozen_reason = "sales"}, "ops2");
  record("fleet/request-frozen", "fleet_change_request", {{"ask", kDeploy}});
}

TEST_F(PageFixtures, TheAgendaWindowsFreezesAndScheduledChanges) {
  portal_.keep_schedule("preprod");
  portal_.add_change_environment("preprod", {.needs_approvals = 1}, "ops2");
  record("fleet/windows-set", "fleet_windows_set",
         {{"env", "preprod"},
          {"timeZone", "Europe/Paris"},
          {"windows", {{{"days", {"sat", "sun"}}, {"start", "02:00"}, {"end", "06:00"}}}}});
  // Friday 18:00 to Monday 08:00 in Paris, and one ending at 00:00 of Thursday the 28th.
  record("fleet/freeze-added", "fleet_freeze",
         {{"env", "preprod"}, {"from", "2027-01-15T17:00:00Z"}, {"to", "2027-01-18T07:00:00Z"}, {"reason", "<b>sales</b>"}});
  call("fleet_freeze", {{"env", "preprod"}, {"from", "2027-01-27T12:00:00Z"}, {"to", "2027-01-27T23:00:00Z"}, {"reason", "audit"}});
  record("fleet/freeze-dash", "fleet_freeze",
         {{"env", "preprod"}, {"from", nullptr}, {"to", "2027-03-28T01:30:00Z"}, {"reason", "-rf <b>release</b>"}});
  portal_.set_openings("preprod", R"([{"starts_at":"2027-01-16T01:00:00Z","ends_at":"2027-01-16T05:00:00Z"},
                                      {"starts_at":"2027-01-23T01:00:00Z","ends_at":"2027-01-23T05:00:00Z"}])");
  // Two changes started on Saturday the 16th, asked late one first.
  for (const char* at : {"2027-01-16T04:00:00Z", "2027-01-16T00:30:00Z"}) {
    json ask = kDeploy;
    ask["when"] = {{"at", at}};
    call("fleet_change_request", {{"ask", ask}});
  }
  for (const auto& [id, text] : {std::pair{"1", "<i>late one</i>"}, std::pair{"2", "early one"}}) {
    portal_.set_change_state("preprod", id, "approved");
    portal_.set_change_fields("preprod", id, json{{"plan", {{"summary", {{"text", text}}}}}}.dump());
  }
  record("fleet/calendar", "fleet_calendar", {{"env", "preprod"}, {"from", nullptr}, {"to", "2027-02-10T09:30:00Z"}});
  record("fleet/freeze-end-unknown", "fleet_freeze", {{"env", "preprod"}, {"id", "f9"}});
  record("fleet/freeze-ended", "fleet_freeze", {{"env", "preprod"}, {"id", "f2"}});
}

TEST_F(PageFixtures, WhenAChangeStartsAndMovingOneThatHasNot) {
  portal_.keep_schedule("preprod");
  portal_.add_change_environment("preprod", {.needs_approvals = 1}, "ops2");
  call("fleet_windows_set", {{"env", "preprod"},
                             {"timeZone", "Europe/Paris"},
                             {"windows", {{{"days", {"fri", "sat"}}, {"start", "21:00"}, {"end", "23:00"}}}}});
  call("fleet_freeze", {{"env", "preprod"}, {"from", "2027-01-16T00:00:00Z"}, {"to", "2027-01-17T00:00:00Z"}, {"reason", "<b>sales</b>"}});
  portal_.set_openings("preprod", R"([{"starts_at":"2027-01-15T20:00:00Z","ends_at":"2027-01-15T22:00:00Z"},
                                      {"starts_at":"2027-01-16T20:00:00Z","ends_at":"2027-01-16T22:00:00Z"}])");
  record("fleet/calendar-windows", "fleet_calendar", {{"env", "preprod"}, {"from", nullptr}, {"to", "2027-02-12T09:30:00Z"}});
  // Asked for now where there are windows: it starts in the next one.
  record("fleet/change-next-window", "fleet_change_request", {{"ask", kDeploy}});
  portal_.set_change_state("preprod", "1", "running");
  record("fleet/move-started", "fleet_change_move", {{"env", "preprod"}, {"id", "1"}, {"when", "now"}});
  portal_.set_change_state("preprod", "1", "approved");
  record("fleet/change-scheduled", "fleet_change_show", {{"env", "preprod"}, {"id", "1"}});
  record("fleet/change-moved-now", "fleet_change_move", {{"env", "preprod"}, {"id", "1"}, {"when", "now"}});
}

TEST_F(PageFixtures, TheSitesMapMachineApprovalAndConnection) {
  server_.on("GET", "/api/topology", Reply{200, portal_body("topology")});
  body("GET", "/api/fleet/lab/roles", "roles-lab-sites");
  record("sites/map", "sites_map");
  record("sites/roles-lab", "fleet_roles", {{"env", "lab"}});
  portal_.answer("POST", "/api/fleet/preprod/enrollments",
                 Reply{200, json{{"environment", "preprod"},
                                 {"command", R"(iex (irm "https://portal.lab.example/enroll/t1ck3t-SECRET") -Ticket t1ck3t-SECRET)"},
                                 {"expires_at", 1800005585},
                                 {"reference", "enr-1"},
                                 {"single_use", true},
                                 {"instructions", "Paste it in an elevated PowerShell on the machine."}}
                                .dump()});
  record("sites/enroll-command", "fleet_enroll_command", {{"env", "preprod"}});
  const json adopt = {{"host", "new-box"}, {"env", "lab"}, {"site", "lyon"}, {"role", "store"},
                      {"fingerprint", "ab:cd:ef:12:34:56:78:9a"}};
  portal_.answer("POST", "/api/fleet/lab/hosts",
                 Reply{409, R"({"code":"fingerprint_mismatch","message":"the fingerprint does not match the machine's request"})"});
  record("sites/adopt-mismatch", "fleet_adopt", adopt);
  portal_.answer("POST", "/api/fleet/lab/hosts",
                 Reply{200, json{{"state", "awaiting_approval"},
                                 {"mr_url", "https://gitlab.example/fleet/-/merge_requests/12"},
                                 {"iid", 12},
                                 {"branch", "adopt/new-box"},
                                 {"host", "new-box"},
                                 {"environment", "lab"},
                                 {"site", "lyon"},
                                 {"role", "store"},
                                 {"fingerprint", "ab:cd:ef:12:34:56:78:9a"},
                                 {"domain", "box.example"},
                                 {"vars", json::object()},
                                 {"existing_host", false},
                                 {"applications", {{{"app", "web"}, {"version", "1.5.0"}, {"source", "environment"}}}},
                                 {"skipped", {{{"app", "erp"}, {"reason", "not signed"}}}}}
                                .dump()});
  record("sites/adopt", "fleet_adopt", adopt);
}

}  // namespace
}  // namespace tavrel::testing
