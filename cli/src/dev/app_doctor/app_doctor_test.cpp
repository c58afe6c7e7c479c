// The doctor's check builders over hand-made site facts, and its two views of a result.

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "testing/guest_words.hpp"
#include "testing/hostile_guest_text.hpp"

#include <latch>
#include <mutex>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/dev/app_doctor/app_doctor.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/restore/vm_restore.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::app_doctor {
namespace {

using nlohmann::json;

// Keeps the order of the checks, so a comparison with a list of ids pins both which checks were
// built and the sequence they come in.
std::vector<std::string> ids_of(const std::vector<json>& checks) {
  std::vector<std::string> ids;
  for (const auto& check : checks) ids.push_back(check["id"].get<std::string>());
  return ids;
}

// The baseline the VM tests vary: a VM that runs, a guest that answered and a Traefik that reads a
// folder of route files. With the remaining fields at their defaults no VM or site check fails, so
// a test can change a single field and put the difference down to it.
SiteProbeState running_vm() {
  SiteProbeState state;
  state.selection = VmSelection::kRuns;
  state.vm_name = "DevVM";
  state.guest.state = GuestState::kAnswered;
  state.guest.traefik_dynamic_folder = true;
  return state;
}

// The routes a hostile guest says are left, in the report's stale-routes line on an 80-column
// terminal: no row starts with its "next:".
TEST(DoctorVmChecks, AHostileGuestsStaleRoutesStartNoRowOfTheReport) {
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    // The stale-routes hint is worded differently once an unfinished run explains the routes, so
    // the hostile text goes through both wordings.
    for (const bool unfinished : {false, true}) {
      SiteProbeState state = running_vm();
      // The hostile text sits beside an ordinary file name, so the line under test is a list of
      // names and not a lone entry.
      state.guest.stale_routes = testing::guest_texts({row.text, "tavrel-dev-web.yml"});
      if (unfinished) state.unfinished = UnfinishedRun{"shop", "DevVM", {"web"}, "crashed"};
      const json report{{"checks", check_vm_and_site(false, state)}};
      const std::string shown = testing::shown_result(render_doctor_report(report));
      // An empty string here means that no row of the rendered report could be taken for one the
      // guest wrote. On a failure the whole report is printed, as the offending row alone tells
      // little.
      EXPECT_EQ(testing::guest_line_in(shown), "") << shown;
    }
  }
}

// The checks form a chain that ends early. An off VM leaves only "vm", a silent guest ends the
// list at "guest", and a guest nobody probed adds no "guest" check at all. Later checks would
// otherwise judge facts that were never gathered.
TEST(DoctorVmChecks, SelectionDecidesWhichChecksFollow) {
  struct Case {
    const char* name;
    SiteProbeState state;
    bool remote_ssh;
    std::vector<std::string> ids;
    // Pairs by position with ids: the second flag belongs to the second id.
    std::vector<bool> ok;
  };
  // Only the selection and the name are set. The guest fields stay at their defaults, and the
  // single expected check shows they play no part while the VM is off.
  SiteProbeState off;
  off.selection = VmSelection::kOff;
  off.vm_name = "DevVM";
  SiteProbeState silent = running_vm();
  silent.guest.state = GuestState::kSilent;
  silent.guest.reason = "timed out";
  // Two facts vary here: a problem text makes site_name fail, while an unprobed guest counts as
  // not asked and not as a failure, so the list ends with site_name.
  SiteProbeState unprobed = running_vm();
  unprobed.guest.state = GuestState::kNotProbed;
  unprobed.site_name_problem = "the name does not reach the VM";
  // The guest answers, but its evaluation has run out and one route is left. The
  // evaluation_expired check exists only in this case; stale_routes is present in the healthy case
  // too and merely turns to not ok.
  SiteProbeState expired = running_vm();
  expired.guest.evaluation_expired = true;
  expired.guest.stale_routes = testing::guest_texts({"tavrel-dev-api.yml"});
  const Case cases[] = {
      {"off", off, false, {"vm"}, {false}},
      {"silent guest stops after guest", silent, false, {"vm", "site_name", "guest"}, {true, true, false}},
      {"guest not probed stops after site_name", unprobed, false, {"vm", "site_name"}, {true, false}},
      {"healthy", running_vm(), false, {"vm", "site_name", "route_interception", "stale_routes"}, {true, true, true, true}},
      {"remote_ssh skips routes", running_vm(), true, {"vm", "site_name", "stale_routes"}, {true, true, true}},
      {"expired with stale routes", expired, false,
       {"vm", "site_name", "route_interception", "evaluation_expired", "stale_routes"}, {true, true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checks = check_vm_and_site(c.remote_ssh, c.state);
    EXPECT_EQ(ids_of(checks), c.ids);
    // Both sizes bound the loop. When a builder returns too few or too many checks, the id
    // comparison above reports it and this loop does not read past either list.
    for (size_t i = 0; i < checks.size() && i < c.ok.size(); ++i) EXPECT_EQ(checks[i]["ok"], c.ok[i]) << i;
  }
  EXPECT_EQ(check_vm_and_site(false, off)[0]["hint"],
            "the local VM DevVM is off: start it from My site or with `tavrel vm up --name DevVM`");
  // The guest's own reason, "timed out", ends up in the parentheses of the hint, so the user sees
  // what was tried and not just that it failed.
  EXPECT_EQ(check_vm_and_site(false, silent)[2]["hint"],
            "the VM does not answer (timed out): wait for it to finish starting, then check again");
}

TEST(DoctorVmChecks, TraefikSingleFileIsAutomaticAndUnfinishedRunCarriesItsFix) {
  SiteProbeState state = running_vm();
  // Traefik watches one file here instead of a folder. Starting can change that without the user,
  // so route_interception below is expected to be automatic and not blocking.
  state.guest.traefik_dynamic_folder = false;
  state.guest.traefik_watches_file = true;
  state.guest.stale_routes = testing::guest_texts({"tavrel-dev-api.yml", "tavrel-dev-web.yml"});
  // The run spells the VM "devvm" while the state says "DevVM". The fix below must repeat the
  // run's spelling, because its argument list releases that run.
  state.unfinished = UnfinishedRun{"shop", "devvm", {"api"}};
  const auto checks = check_vm_and_site(false, state);
  ASSERT_EQ(ids_of(checks), (std::vector<std::string>{"vm", "site_name", "route_interception", "stale_routes"}));
  EXPECT_EQ(checks[2]["automatic"], true);
  EXPECT_EQ(checks[2]["blocking"], false);
  const json& stale = checks[3];
  EXPECT_EQ(stale["cause"], "unfinished_run");
  // The fix is compared as a whole object, argument list included: the words of the command are
  // separate elements, so a name never has to be quoted for a shell.
  EXPECT_EQ(stale["fix"], json::parse(R"({"action":"release_leftovers","product":"shop",
      "argv":["tavrel","dev","shop","--target","site","--vm","devvm","--release"]})"));
  // Names that came from the guest are wrapped in span marks inside the hint. The marks are taken
  // off first, otherwise they would sit between the words and the plain sentence would not be
  // found.
  EXPECT_NE(without_guest_spans(stale["hint"].get<std::string>()).find("still send tavrel-dev-api.yml, tavrel-dev-web.yml to this PC"),
            std::string::npos);
}

TEST(DoctorVmChecks, PendingRestartRewritesFailedGuestAndSilentVm) {
  SiteProbeState state = running_vm();
  state.guest.state = GuestState::kSilent;
  state.guest.reason = "no answer";
  // The hypervisor's reason ids, shown in their words.
  state.reboot_reasons = std::vector<std::string>{"windows_update", "file_rename"};
  auto checks = check_vm_and_site(false, state);
  // Runs on a finished list of checks and changes it in place: it rewords failed checks the
  // restart may explain and appends reboot_pending. It therefore has to come after
  // check_vm_and_site.
  check_restart_pending(state, checks);
  ASSERT_EQ(ids_of(checks), (std::vector<std::string>{"vm", "site_name", "guest", "reboot_pending"}));
  EXPECT_EQ(checks[0]["hint"], "");  // a passing vm check is left alone
  // The old hint is kept whole after the new opening. The reason ids become words on the way:
  // windows_update turns into "Windows Update", file_rename into the phrase about replaced files.
  EXPECT_EQ(checks[2]["hint"],
            "a restart of this PC is pending (Windows Update, an installation that replaces files at the restart), the "
            "likely cause (restart this PC first, from the app): the VM does not answer (no answer): wait for it to "
            "finish starting, then check again");
  EXPECT_EQ(checks[2]["cause"], "reboot_pending");
  EXPECT_EQ(checks[3]["fix"], (json{{"action", "restart_pc"}}));
  // A pending restart alone does not stop anyone from developing, so the check fails without
  // blocking.
  EXPECT_EQ(checks[3]["blocking"], false);

  // The copy keeps the reasons and the silent guest; only the selection differs. That isolates the
  // rule that a VM somebody turned off has its own plain cause.
  SiteProbeState off = state;
  off.selection = VmSelection::kOff;
  auto off_checks = check_vm_and_site(false, off);
  check_restart_pending(off, off_checks);
  EXPECT_FALSE(off_checks[0].contains("cause")) << "an off VM is not blamed on the restart";

  // An empty list means the question was answered and nothing is pending. No fourth check is
  // added, leaving vm, site_name and guest.
  SiteProbeState none = state;
  none.reboot_reasons = std::vector<std::string>{};
  auto unchanged = check_vm_and_site(false, none);
  check_restart_pending(none, unchanged);
  EXPECT_EQ(unchanged.size(), 3u);
}

// A run counts as unfinished when it ran on this VM and at least one of its services still has a
// route file, matched through the name tavrel-dev-SERVICE.yml. With only tavrel-dev-web.yml left,
// the first run fails on the route, the second on the VM, and the third is found.
TEST(DoctorUnfinishedRun, MatchesVmWithoutCaseAndNeedsALeftRoute) {
  SiteProbeState state = running_vm();
  state.guest.stale_routes = testing::guest_texts({"tavrel-dev-web.yml"});
  const std::vector<EarlierRun> runs = {
      {"gone", "DevVM", {"api"}},         // its route file is gone
      {"other", "SecondVM", {"web"}},     // another VM
      {"shop", "devvm", {"api", "web"}},  // one route left
  };
  const auto found = find_unfinished_run(runs, state);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->product, "shop");
  EXPECT_EQ(found->vm, "devvm");
  // The services are narrowed to those whose route is left: the run had api and web, but only web
  // is still diverted.
  EXPECT_EQ(found->services, std::vector<std::string>{"web"});

  // The copy still holds the stale route, yet nothing is found: routes are believed only from a
  // guest that answered.
  SiteProbeState silent = state;
  silent.guest.state = GuestState::kSilent;
  EXPECT_FALSE(find_unfinished_run(runs, silent));
  // The first run is on the right VM, but its api route is gone, so it alone gives no match.
  EXPECT_FALSE(find_unfinished_run({runs[0]}, state));
}

TEST(DoctorOdbcDriverName, RecipeThenToolchainThenDefault) {
  // A small stand-alone reader of connection texts. For "Driver={ODBC Driver 17 for SQL
  // Server};Server=x" the match is at 0, the name starts at 8 and the brace is at 37, so 37 - 0 -
  // 8 = 29 characters are taken. A text without the opening mark names no driver.
  const auto driver_in = [](std::string_view text) -> std::optional<std::string> {
    const auto at = text.find("Driver={");
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = text.find('}', at);
    return std::string(text.substr(at + 8, end - at - 8));
  };
  struct Case {
    const char* name;
    std::vector<RecipeValue> values;
    std::vector<ToolchainTool> toolchain;
    std::optional<std::string> driver;
  };
  // The order of precedence: a driver named in a recipe value beats the toolchain's version (17
  // wins over the 18 listed beside it), the toolchain's version beats the default, and the default
  // is driver 18. The tool name matches in any letter case. With no toolchain entry, a connection
  // form such as "sqlalchemy" is enough to want a driver, while the pymssql, jdbc and dotnet forms
  // give nothing.
  const Case cases[] = {
      {"named in a value wins", {{std::nullopt, "odbc"}, {"Driver={ODBC Driver 17 for SQL Server};Server=x", {}}},
       {{"ODBC", "18"}}, "ODBC Driver 17 for SQL Server"},
      {"toolchain version", {{std::nullopt, "sqlalchemy"}}, {{"python", "3.12"}, {"Odbc", "17"}},
       "ODBC Driver 17 for SQL Server"},
      {"toolchain without version", {}, {{"odbc", std::nullopt}}, "ODBC Driver 18 for SQL Server"},
      {"sqlalchemy form asks for the default", {{"plain text", "sqlalchemy"}}, {}, "ODBC Driver 18 for SQL Server"},
      {"other forms ask for nothing", {{std::nullopt, "sqlalchemy_pymssql"}, {std::nullopt, "jdbc"}, {std::nullopt, "dotnet"}},
       {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doctor_odbc_driver_name(c.values, c.toolchain, driver_in), c.driver);
  }
}

// A closed port is automatic, and so not blocking, only when the SQL service runs and the firewall
// rule is missing, since starting can add the rule. With the rule in place or the service stopped
// the cause lies elsewhere and the check blocks.
TEST(DoctorDatabaseChecks, PortAndLoginStates) {
  struct Case {
    const char* name;
    SqlPortState port;
    std::optional<std::string> service;
    bool firewall_rule;
    SqlLoginState login;
    json database;  // null: no check
    // Null stands for no check here too. Only "ok" is compared from this object; the login check
    // is expected to be non-blocking whenever it exists.
    json login_check;
  };
  // The service status is written as "Running", "RUNNING" and "running" on purpose: its letter
  // case must not matter. A login that was not tried passes, because nothing is known against it,
  // while a missing or refused one fails.
  const Case cases[] = {
      {"not probed", SqlPortState::kNotProbed, std::nullopt, false, SqlLoginState::kNotProbed, nullptr, nullptr},
      {"open, signs in", SqlPortState::kOpen, "Running", false, SqlLoginState::kSignsIn,
       json{{"ok", true}, {"blocking", true}}, json{{"ok", true}}},
      {"closed, service running, no rule: automatic", SqlPortState::kClosed, "RUNNING", false,
       SqlLoginState::kNotTried, json{{"ok", false}, {"blocking", false}, {"automatic", true}}, json{{"ok", true}}},
      {"closed with the rule in place blocks", SqlPortState::kClosed, "running", true, SqlLoginState::kNoLogin,
       json{{"ok", false}, {"blocking", true}}, json{{"ok", false}}},
      {"closed, service stopped", SqlPortState::kClosed, "Stopped", false, SqlLoginState::kRefused,
       json{{"ok", false}, {"blocking", true}}, json{{"ok", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteProbeState state = running_vm();
    state.sql_port = c.port;
    state.guest.sql_service_status = testing::maybe_guest_text(c.service);
    state.guest.sql_firewall_rule = c.firewall_rule;
    state.sql_login = c.login;
    const auto checks = check_databases(state, "shop-api");
    // Points at the next check not yet accounted for. It moves on only when a check was expected,
    // so the size comparison at the end of the pass also catches checks nobody asked for.
    size_t at = 0;
    if (!c.database.is_null()) {
      ASSERT_GT(checks.size(), at);
      EXPECT_EQ(checks[at]["id"], "database");
      // Compares only the keys the case lists. "automatic" is therefore tested just in the case
      // that names it.
      for (const auto& [key, value] : c.database.items()) EXPECT_EQ(checks[at][key], value) << key;
      ++at;
    }
    if (!c.login_check.is_null()) {
      ASSERT_GT(checks.size(), at);
      EXPECT_EQ(checks[at]["id"], "sql_login");
      EXPECT_EQ(checks[at]["blocking"], false);
      EXPECT_EQ(checks[at]["ok"], c.login_check["ok"]);
      ++at;
    }
    EXPECT_EQ(checks.size(), at);
  }
  // Outside the table to pin the wording. The state has no service status and no firewall rule, so
  // the hint can only advise waiting or restarting, and the login hint builds its command from the
  // app name and the VM name.
  SiteProbeState state = running_vm();
  state.sql_port = SqlPortState::kClosed;
  state.sql_login = SqlLoginState::kNoLogin;
  const auto checks = check_databases(state, "shop-api");
  EXPECT_EQ(checks[0]["hint"],
            "SQL Server in the VM does not answer at 172.31.250.10:1433: wait for the VM to finish starting, or restart it");
  EXPECT_EQ(checks[1]["hint"],
            "there is no developer SQL login in the VM yet: to create the login, run `tavrel dev shop-api --target site "
            "--vm DevVM`");
}

TEST(DoctorDependencyChecks, HealthServicesAndEarlierSessions) {
  struct Case {
    const char* name;
    GuestState guest;
    // No value leaves the service states of the baseline untouched, as when the guest was never
    // heard. An empty map is different: the guest answered and had nothing to list.
    std::optional<std::map<std::string, std::string>> states;
    DependencyApp dependency;
    HealthAnswers health;
    bool unfinished;
    // Three values: true, false, and null for unknown. Null must not be read as unhealthy.
    json healthy;
    std::string hint;  // "" with no check or an ok check; "-" for no check
  };
  // A dependency with neither services nor a health address. An answering guest is then enough to
  // call it healthy, and with a silent guest nothing can be said.
  const DependencyApp bare{"auth", "platform", {}, std::nullopt};
  const DependencyApp served{"auth", "platform", {"AuthSvc", "AuthWorker"}, "https://auth.site/health"};
  using States = std::map<std::string, std::string>;
  // Health and service states are weighed together. A 503 fails the dependency although both
  // services run, and a 200 passes it although the guest is silent. When services are the problem
  // the hint lists only those not known to run: with AuthSvc running and AuthWorker absent from
  // the answer, AuthWorker alone is named.
  const Case cases[] = {
      {"bare, guest answered", GuestState::kAnswered, States{}, bare, {}, false, true, ""},
      {"bare, guest silent: unknown", GuestState::kSilent, std::nullopt, bare, {}, false, nullptr, "-"},
      {"503 while running", GuestState::kAnswered, States{{"AuthSvc", "Running"}, {"AuthWorker", "running"}}, served,
       {{"https://auth.site/health", {true, 503}}}, false, false,
       "auth does not answer at https://auth.site/health in the site: start it from My site, then check again"},
      {"start pending", GuestState::kAnswered, States{{"AuthSvc", "START_PENDING"}, {"AuthWorker", "Running"}}, served,
       {}, false, false, "auth is starting in the site: start it from My site, then check again"},
      {"guest silent, health 200", GuestState::kSilent, std::nullopt, served, {{"https://auth.site/health", {true, 200}}},
       false, true, ""},
      {"guest silent, health failed", GuestState::kSilent, std::nullopt, served,
       {{"https://auth.site/health", {false, 0}}}, false, false,
       "auth is not running in the site (AuthSvc, AuthWorker): start it from My site, then check again"},
      {"missing service state", GuestState::kAnswered, States{{"AuthSvc", "Running"}}, served, {}, false, false,
       "auth is not running in the site (AuthWorker): start it from My site, then check again"},
      {"stopped by an earlier session", GuestState::kAnswered, States{{"AuthSvc", "Stopped"}}, served, {}, true, false,
       "auth was stopped by an earlier development session of shop that did not finish putting the site back: put the "
       "site back from the Develop page, or with `tavrel dev shop --target site --vm devvm --release`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteProbeState state = running_vm();
    state.guest.state = c.guest;
    if (c.states) state.guest.service_states = testing::guest_values(*c.states);
    // The app under test is "auth" and the run lists "AUTH", so the match between them has to
    // ignore letter case for the earlier session to be blamed.
    if (c.unfinished) state.unfinished = UnfinishedRun{"shop", "devvm", {"api", "AUTH"}};
    // Two results with different rules: a dependency gets its entry even when its health is
    // unknown, but a check only when there is something definite to say.
    const auto [entries, checks] = check_dependencies({c.dependency}, state, c.health);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["healthy"], c.healthy);
    // Tied to the case's name, so renaming "start pending" in the table also needs a change here.
    EXPECT_EQ(entries[0]["starting"], std::string_view(c.name) == "start pending");
    if (c.hint == "-") {
      EXPECT_TRUE(checks.empty());
      continue;
    }
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["id"], "depends_on:auth");
    EXPECT_EQ(checks[0]["hint"], c.hint);
    EXPECT_EQ(checks[0].contains("cause"), c.unfinished);
  }
}

TEST(DoctorToolchain, RequirementsBecomeEntriesAndChecks) {
  OdbcFinding unknown{"ODBC Driver 18 for SQL Server", OdbcFinding::State::kUnknown, true, std::nullopt,
                      dev_site::odbc_install_instructions("ODBC Driver 18 for SQL Server")};
  // Records the programs the evaluation asks for, so the test can tell which name was looked up
  // and not just what came of it.
  std::vector<std::string> looked_for;
  // The context points at the finding and its first callback writes to looked_for, so both are
  // declared before it and must outlive its use. This imaginary PC is a Linux one with git as its
  // only program and python 3.12 as the only tool held by mise.
  ToolchainContext context{"linux", &unknown,
                           [&](std::string_view program) {
                             looked_for.emplace_back(program);
                             return program == "git";
                           },
                           [](std::string_view tool, const std::optional<std::string>& version) {
                             return tool == "python" && version == "3.12";
                           }};
  struct Case {
    const char* name;
    ToolchainReq req;
    bool compatible, managed, installed;
    const char* check_hint;  // with mise present
    bool automatic;
  };
  // Shows where "installed" comes from: mise for managed tools such as node and python, the
  // finding for ODBC, a program lookup for the rest. On a platform that does not match, a tool
  // counts as not installed even when its program is there, as with git under "ANY", which is
  // compared as a system name and is no wildcard.
  const Case cases[] = {
      {"dotnet only on windows", {"dotnet", std::nullopt, "windows", "dotnet --list-sdks"}, false, false, false,
       "dotnet does not run on this PC: develop this app inside the VM (remote SSH) instead", false},
      {"ANY is a system name", {"git", std::nullopt, "ANY", std::nullopt}, false, false, false,
       "git does not run on this PC: develop this app inside the VM (remote SSH) instead", false},
      {"Linux matches linux", {"git", std::nullopt, "Linux", std::nullopt}, true, false, true, "", false},
      {"missing node, mise installs it", {"node", "20", std::nullopt, std::nullopt}, true, true, false,
       "starting installs node 20 for this checkout (mise)", true},
      {"python held by mise", {"python", "3.12", std::nullopt, std::nullopt}, true, true, true, "", false},
      {"check_cmd's first word", {"sdk", std::nullopt, std::nullopt, "  dotnet --list-sdks"}, true, false, false,
       "install sdk on this PC, then check again", false},
      {"odbc unknown", {"ODBC", std::nullopt, std::nullopt, std::nullopt}, true, false, false,
       "install ODBC on this PC, then check again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    looked_for.clear();
    const json entry = evaluate_toolchain_requirement(c.req, context);
    // A requirement without a platform is reported as "any". That is output only and is not the
    // same as a requirement that says "ANY".
    EXPECT_EQ(entry["platform"], c.req.platform.value_or("any"));
    EXPECT_EQ(entry["platform_compatible"], c.compatible);
    EXPECT_EQ(entry["managed"], c.managed);
    EXPECT_EQ(entry["installed"], c.installed);
    EXPECT_EQ(entry["ok"], c.installed);
    const json check = check_tool(entry, true);
    EXPECT_EQ(check["hint"], c.check_hint);
    EXPECT_EQ(check.contains("automatic"), c.automatic);
    // Holds for passing checks as well: git is installed and its check is still marked blocking.
    // The mark tells what a failure would mean, and only what starting can put right by itself is
    // exempt.
    EXPECT_EQ(check["blocking"], !c.automatic);
  }
  looked_for.clear();
  // The returned entry is ignored on purpose; the call is made for the lookup it causes. The name
  // asked for must be the command's first word, dotnet, and neither the tool name sdk nor the
  // whole command line.
  evaluate_toolchain_requirement({"sdk", std::nullopt, std::nullopt, "dotnet --list-sdks"}, context);
  EXPECT_EQ(looked_for, std::vector<std::string>{"dotnet"});
  looked_for.clear();
  evaluate_toolchain_requirement({"odbc", std::nullopt, std::nullopt, std::nullopt}, context);
  EXPECT_TRUE(looked_for.empty()) << "the driver is the finding's, no program is looked for";
}

TEST(DoctorToolchain, MiseCheckOnlyForManagedToolsAndOdbcFindings) {
  // Made-up content that the check only has to pass on, which is why it can mix fields the real
  // fixes keep apart.
  const json fix = {{"action", "install_mise"}, {"package", "jdx.mise"}, {"command", "curl ... | sh"}};
  const json dotnet = {{"tool", "dotnet"}, {"managed", false}, {"ok", false}};
  const json node = {{"tool", "node"}, {"managed", true}, {"ok", false}};
  const json python = {{"tool", "python"}, {"managed", true}, {"ok", true}};
  // dotnet is not managed by mise, so whether mise is present does not matter and no check is
  // made.
  EXPECT_FALSE(check_toolchain({dotnet}, false, fix));
  // The hint lists the managed tools in the order given and skips dotnet. python is named although
  // it is ok, since the list goes by "managed" and not by what is still to be installed.
  const auto absent = check_toolchain({node, dotnet, python}, false, fix);
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)["hint"],
            "mise is not on this PC: it installs node, python for the checkout when you start; install mise, then check "
            "again");
  EXPECT_EQ((*absent)["fix"], fix);
  EXPECT_EQ((*absent)["blocking"], true);
  const auto present = check_toolchain({node}, true, fix);
  EXPECT_EQ((*present)["ok"], true);
  EXPECT_FALSE(present->contains("fix"));

  const json linux_fix = mise_install_fix(false);
  EXPECT_FALSE(linux_fix.contains("argv")) << "a pipe into sh is no argument list";
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The test uses this form in several places.
  EXPECT_EQ(linux_fix["command"].get<std::string>().rfind("curl -fsSL ", 0), 0u);
  EXPECT_EQ(linux_fix["package"], "jdx.mise");
  // The two systems differ in shape: Windows gets an argument list that can be run directly, Linux
  // a command line for a shell. A caller can tell them apart by which key is there.
  const json windows_fix = mise_install_fix(true);
  EXPECT_EQ(windows_fix["argv"][0], "winget");
  EXPECT_FALSE(windows_fix.contains("command"));

  const json odbc_entry = {{"tool", "odbc"}};
  // An ODBC requirement without a finding still gives a check, which admits that nobody looked.
  // With neither a requirement nor a finding, as a few lines below, there is no check.
  const auto unchecked = check_odbc({odbc_entry}, nullptr);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ((*unchecked)["hint"], "whether the SQL Server ODBC driver is installed was not checked");
  EXPECT_FALSE(check_odbc({dotnet}, nullptr));

  struct Case {
    const char* name;
    OdbcFinding::State state;
    bool manager;
    std::optional<std::string> list;
    const char* what;  // "" when installed
    const char* cause;
  };
  // "Missing" and "unknown" are kept apart by their cause. An absent driver manager counts as
  // unknown, as there was nothing to ask, and has its own wording. The list's path is quoted only
  // when the finding has one.
  const Case cases[] = {
      {"installed", OdbcFinding::State::kInstalled, true, std::nullopt, "", nullptr},
      {"missing", OdbcFinding::State::kMissing, true, std::nullopt, "D is not installed on this PC", "odbc_driver_missing"},
      {"missing from a list", OdbcFinding::State::kMissing, true, "/etc/odbcinst.ini",
       "D is not installed on this PC (unixODBC's /etc/odbcinst.ini does not list it)", "odbc_driver_missing"},
      {"unknown", OdbcFinding::State::kUnknown, true, std::nullopt, "whether D is installed on this PC could not be read",
       "odbc_driver_unknown"},
      {"no manager", OdbcFinding::State::kUnknown, false, std::nullopt,
       "D is not installed on this PC, nor unixODBC, the driver manager pyodbc loads it through", "odbc_driver_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OdbcFinding finding{"D", c.state, c.manager, c.list, dev_site::odbc_install_instructions("D")};
    // No toolchain entries are passed: a finding alone is enough to produce the check.
    const auto check = check_odbc({}, &finding);
    ASSERT_TRUE(check);
    EXPECT_EQ((*check)["blocking"], false);
    EXPECT_EQ((*check)["driver"], "D");
    EXPECT_TRUE((*check)["install"].is_object());
    const std::string hint = (*check)["hint"];
    // Tests for an empty string by its first character. An installed driver has no hint and no
    // cause, so the comparisons below do not apply to it.
    if (*c.what == 0) {
      EXPECT_EQ(hint, "");
      EXPECT_FALSE(check->contains("cause"));
      continue;
    }
    // Compares only the start of the hint, up to the consequence for the service. The install
    // instructions that follow are left free to change.
    EXPECT_EQ(hint.rfind(std::string(c.what) + ": the service's database tasks (migrations) and its run cannot reach "
                                               "SQL Server without it; ", 0), 0u) << hint;
    EXPECT_EQ((*check)["cause"], c.cause);
  }
}

// Runs the real odbcinst on driver lists written by the test, so it covers how the program is
// called and how its answer is read, which a scripted runner could not.
TEST(DoctorOdbcFinding, ReadsUnixOdbcDriverList) {
  testing::require_program("odbcinst");
  testing::TempDir dir("odbc");
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no file at all
    OdbcFinding::State state;
  };
  const Case cases[] = {
      {"listed", "[ODBC Driver 18 for SQL Server]\nDriver=/opt/x.so\n", OdbcFinding::State::kInstalled},
      {"another driver", "[ODBC Driver 17 for SQL Server]\nDriver=/opt/y.so\n", OdbcFinding::State::kMissing},
      {"no list", nullptr, OdbcFinding::State::kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / c.name;
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // odbcinst reads it. Without a text the folder stays empty, and that counts as a missing
    // driver, not an unknown one.
    if (c.ini) std::ofstream(folder / "odbcinst.ini") << c.ini;
    // ODBCSYSINI sends unixODBC to the case's own folder. Without it the result would depend on
    // the drivers installed on the machine that runs the tests.
    LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}, {"ODBCSYSINI", folder.string()}}, "/"));
    const OdbcFinding finding = probe_odbc_finding(runner, false, "ODBC Driver 18 for SQL Server");
    EXPECT_EQ(finding.state, c.state);
    EXPECT_TRUE(finding.manager_present);
    EXPECT_EQ(finding.driver_list, (folder / "odbcinst.ini").string());
  }
  // PATH now names a folder that holds only the cases' subfolders, so odbcinst cannot be found.
  // That has to end as unknown and not as missing, because no list was read.
  LocalRunner bare(Env({{"PATH", dir.path().string()}, {"ODBCSYSINI", dir.path().string()}}, "/"));
  const OdbcFinding none = probe_odbc_finding(bare, false, "ODBC Driver 18 for SQL Server");
  EXPECT_FALSE(none.manager_present);
  EXPECT_EQ(none.state, OdbcFinding::State::kUnknown);
  EXPECT_EQ(check_odbc({}, &none).value()["hint"].get<std::string>().rfind(
                "ODBC Driver 18 for SQL Server is not installed on this PC, nor unixODBC", 0),
            0u);
}

// A command line can be read by other processes on many systems, so the password goes to sqlcmd
// through SQLCMDPASSWORD. The exit code decides between signed in and refused, which is why -b is
// passed: with it sqlcmd ends with an error code when a statement fails. A program that is absent
// or cannot start says nothing about the login and gives kNotTried.
TEST(DoctorSqlLogin, PasswordTravelsInTheEnvironment) {
  struct Case {
    const char* name;
    bool installed;
    testing::FakeAnswer answer;
    SqlLoginState state;
  };
  const Case cases[] = {
      {"signs in", true, testing::FakeAnswer::ok("1"), SqlLoginState::kSignsIn},
      {"refused", true, testing::FakeAnswer::exit(1, "", "Login failed for user 'dev'"), SqlLoginState::kRefused},
      {"cannot start", true, testing::FakeAnswer::not_started(), SqlLoginState::kNotTried},
      {"no sqlcmd", false, testing::FakeAnswer::ok(), SqlLoginState::kNotTried},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    if (c.installed) runner.add_program("sqlcmd", "/usr/bin/sqlcmd").on_any("sqlcmd", c.answer);
    EXPECT_EQ(probe_sql_login(runner, "dev", "p@ss w0rd"), c.state);
    if (!c.installed) {
      // Without sqlcmd nothing may be started at all, so the absence has to be noticed before the
      // call is built.
      EXPECT_TRUE(runner.calls().empty());
      continue;
    }
    ASSERT_EQ(runner.calls().size(), 1u);
    const auto& call = runner.calls()[0];
    // The environment list is compared whole: the password is its only entry.
    EXPECT_EQ(call.env_set, (std::vector<std::pair<std::string, std::string>>{{"SQLCMDPASSWORD", "p@ss w0rd"}}));
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("p@ss"), std::string::npos) << arg;
    // The site's SQL Server has a self-signed certificate: without -C an encrypting sqlcmd
    // refuses a login that works.
    EXPECT_EQ(call.args, (std::vector<std::string>{"-S", "172.31.250.10,1433", "-U", "dev", "-C", "-b", "-l", "8", "-Q",
                                                   "SELECT 1"}));
  }
}

TEST(DoctorSiteProbes, AllProbesRunAtOnceAndFillTheState) {
  // The first path is repeated on purpose. The latch expects four fixed probes and three paths,
  // seven arrivals in total, so the repeated path has to be asked a second time for the test to
  // end.
  const std::vector<std::string> paths = {"/auth/health", "/pay/health", "/auth/health"};
  // Every probe waits here until all of them have arrived: run one after another, none would return.
  std::latch all_started(4 + static_cast<std::ptrdiff_t>(paths.size()));
  // The health probes run at the same time and all add to the list of asked paths, so the list
  // needs a lock.
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  SiteProbeJobs jobs;
  jobs.site_name = [&]() -> std::optional<std::string> {
    all_started.arrive_and_wait();
    return std::nullopt;
  };
  jobs.sql_port_open = [&] {
    all_started.arrive_and_wait();
    return false;
  };
  jobs.sql_login = [&] {
    all_started.arrive_and_wait();
    return SqlLoginState::kNoLogin;
  };
  jobs.guest = [&] {
    all_started.arrive_and_wait();
    GuestAnswer answer;
    answer.state = GuestState::kAnswered;
    answer.stale_routes = testing::guest_texts({"tavrel-dev-api.yml"});
    answer.sql_service_status = testing::guest_text("Running");
    answer.traefik_dynamic_folder = true;
    return answer;
  };
  jobs.health = [&](std::string_view path) -> SiteAnswer {
    {
      // The lock is held in its own block and released before the wait below. A probe that waited
      // on the latch while holding it would keep the other health probes from ever arriving, and
      // the test would hang.
      std::lock_guard lock(asked_mutex);
      asked.emplace_back(path);
    }
    // Only the first request for a path takes part in the meeting. The retry with a slash comes
    // after the latch has reached zero, and arriving once more would break the rule that a latch
    // is not counted below zero.
    if (path == "/auth/health" || path == "/pay/health") all_started.arrive_and_wait();
    if (path == "/pay/health") return {true, 404};
    if (path == "/pay/health/") return {true, 200};
    return {true, 204};
  };
  SiteProbeState state = running_vm();
  HealthAnswers health;
  // Returns only when the probes are done, so the state and the answers can be read below without
  // a lock.
  gather_site_probes(jobs, paths, state, health);
  EXPECT_EQ(state.sql_port, SqlPortState::kClosed);
  EXPECT_EQ(state.sql_login, SqlLoginState::kNoLogin);
  EXPECT_EQ(state.guest.stale_routes, testing::guest_texts({"tavrel-dev-api.yml"}));
  EXPECT_EQ(state.guest.sql_service_status, testing::guest_text("Running"));
  // The retry's 200 is stored under the path that was asked for, not under the one with the slash,
  // so later lookups by the manifest's address find it. The repeated path collapses into one
  // entry.
  EXPECT_EQ(health, (HealthAnswers{{"/auth/health", {true, 204}}, {"/pay/health", {true, 200}}}));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/pay/health/"), 1);
}

// A 404 is retried once with the trailing slash added or taken away, and the second answer
// replaces the first if there is one. That holds for a 301 as well: /app/ gives 404, /app gives
// 301, and 301 is kept.
TEST(DoctorSiteProbes, HealthRetryTogglesTheSlashOnce) {
  struct Case {
    const char* path;
    std::map<std::string, SiteAnswer> site;
    SiteAnswer expected;
  };
  // The "/" case offers a 200 under the empty path that must not be used, as taking the slash away
  // would leave no path to ask for. "/down" offers one under "/down/" that must not be used
  // either.
  const Case cases[] = {
      {"/app", {{"/app", {true, 404}}, {"/app/", {true, 200}}}, {true, 200}},
      {"/app/", {{"/app/", {true, 404}}, {"/app", {true, 301}}}, {true, 301}},
      {"/app", {{"/app", {true, 404}}}, {true, 404}},  // no answer the second time keeps the 404
      {"/", {{"/", {true, 404}}, {"", {true, 200}}}, {true, 404}},
      {"/down", {{"/down/", {true, 200}}}, {false, 0}},  // no answer is not retried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SiteProbeJobs jobs;
    jobs.site_name = [] { return std::optional<std::string>(); };
    jobs.sql_port_open = [] { return true; };
    jobs.sql_login = [] { return SqlLoginState::kSignsIn; };
    jobs.guest = [] { return GuestAnswer{}; };
    jobs.health = [&](std::string_view path) -> SiteAnswer {
      const auto it = c.site.find(std::string(path));
      // A path the case does not list counts as unreachable, with status 0, which differs from a
      // 404 that some server sent.
      return it == c.site.end() ? SiteAnswer{false, 0} : it->second;
    };
    SiteProbeState state = running_vm();
    HealthAnswers health;
    gather_site_probes(jobs, {c.path}, state, health);
    EXPECT_EQ(health.at(c.path), c.expected);
  }
}

devkit::AppManifest manifest(std::string name, std::string product, devkit::DevMode mode) {
  devkit::AppManifest app;
  app.app = std::move(name);
  app.product = std::move(product);
  app.scope = devkit::AppScope::kDomain;
  // Reads the name back from app.app, because the parameter was moved from a few lines up and its
  // content can no longer be relied on.
  app.repository = "group/" + app.app;
  app.dev_mode = mode;
  return app;
}

// An app's own name is tried as well as a product name, both without regard to letter case. For a
// product the entry app is the one with a dev recipe that no other app of it depends on.
TEST(DoctorResult, FindsTheAppOrTheProductsEntryApp) {
  std::vector<devkit::AppManifest> catalogue = {manifest("shop-api", "Shop", devkit::DevMode::kHostProxy),
                                                manifest("shop-web", "Shop", devkit::DevMode::kHostProxy),
                                                manifest("tools", "Misc", devkit::DevMode::kHostProxy)};
  // Both Shop apps get a recipe, so the recipe alone cannot decide between them and the dependency
  // has to. "tools" stays without one.
  catalogue[0].dev = devkit::DevFile{};
  catalogue[1].dev = devkit::DevFile{};
  catalogue[0].depends_on = {"auth"};
  catalogue[1].depends_on = {"shop-api"};
  // Compares addresses: the result points into the catalogue, so it is valid only while the
  // catalogue lives and is not changed in size.
  EXPECT_EQ(find_doctor_app(catalogue, "SHOP-WEB"), &catalogue[1]);
  EXPECT_EQ(find_doctor_app(catalogue, "shop"), &catalogue[1]) << "shop-api is a dependency of shop-web";
  EXPECT_EQ(find_doctor_app(catalogue, "misc"), nullptr) << "an app without a dev recipe is no product entry";
  EXPECT_EQ(find_doctor_app(catalogue, "nothing"), nullptr);
}

TEST(DoctorResult, ModesChecksAndReadiness) {
  std::vector<devkit::AppManifest> catalogue = {manifest("quarlen", "Quarlen", devkit::DevMode::kRemoteSsh),
                                                manifest("api", "Shop", devkit::DevMode::kHostProxy),
                                                manifest("auth", "Core", devkit::DevMode::kHostProxy)};
  // Both this tool and the database below would need attention in host mode. In remote mode they
  // add no checks, since the work then happens inside the VM.
  catalogue[0].toolchain = {{"dotnet", std::nullopt, "windows", std::nullopt}};
  catalogue[0].databases = {devkit::DatabaseSpec{}};
  // One tool of each kind: node is managed by mise, msbuild cannot run on Linux, and odbc has no
  // finding. Only msbuild ends up blocking.
  catalogue[1].toolchain = {{"node", "20", std::nullopt, std::nullopt},
                            {"msbuild", std::nullopt, "windows", std::nullopt},
                            {"odbc", std::nullopt, std::nullopt, std::nullopt}};
  catalogue[1].depends_on = {"auth"};
  // The app has no database of its own. A shared one, even for reading only, is enough to bring in
  // the database and sql_login checks.
  catalogue[1].shared_databases = {{"Core", devkit::ManifestDbAccess::kRead}};
  catalogue[2].runtime.health_url = "/auth/health";
  SiteProbeState state = running_vm();
  state.sql_port = SqlPortState::kOpen;
  state.sql_login = SqlLoginState::kSignsIn;
  state.reboot_reasons = std::vector<std::string>{"Windows Update"};
  const HealthAnswers health = {{"/auth/health", {true, 200}}};
  // Holds pointers to the catalogue, the app, the state and the answers. That lets the test swap
  // the app and later the state and call doctor_result again without building the inputs anew.
  DoctorInputs in{&catalogue, &catalogue[0], "quarlen", &state, &health,
                  ToolchainContext{"linux", nullptr, [](std::string_view p) { return p == "mise"; }, {}},
                  json{{"action", "install_mise"}}};

  const json remote = doctor_result(in);
  EXPECT_EQ(remote["dev_mode"], "remote_ssh");
  EXPECT_EQ(remote["recommended_mode"], "remote_ssh");
  EXPECT_EQ(remote["windows_solution"], "Quarlen.sln");
  EXPECT_EQ(remote["vm"], "DevVM");
  EXPECT_EQ(ids_of(remote["checks"].get<std::vector<json>>()),
            (std::vector<std::string>{"vm", "site_name", "stale_routes", "reboot_pending"}));
  EXPECT_EQ(remote["ready"], true) << "only a non-blocking check fails";
  // Of the four checks only the pending restart fails, and only failed checks add a hint.
  EXPECT_EQ(remote["hints"].size(), 1u);
  EXPECT_EQ(remote["blocking"], json::array());

  in.app = &catalogue[1];
  in.name = "api";
  const json host = doctor_result(in);
  EXPECT_EQ(host["dev_mode"], "host_proxy");
  EXPECT_EQ(host["recommended_mode"], "remote_ssh") << "msbuild cannot run here";
  EXPECT_TRUE(host["windows_solution"].is_null());
  // The order is part of what is tested: the VM and the site, the restart, the tools, the
  // dependencies, and the databases last.
  EXPECT_EQ(ids_of(host["checks"].get<std::vector<json>>()),
            (std::vector<std::string>{"vm", "site_name", "route_interception", "stale_routes", "reboot_pending", "mise",
                                      "toolchain:node", "toolchain:msbuild", "toolchain:odbc", "depends_on:auth", "database",
                                      "sql_login"}));
  EXPECT_EQ(host["ready"], false);
  // node is missing too, but starting installs it, so it does not appear here. The reason is the
  // check's hint in full, as it has no command to cut off.
  EXPECT_EQ(host["blocking"], json::parse(R"([{"id":"toolchain:msbuild",
      "reason":"msbuild does not run on this PC: develop this app inside the VM (remote SSH) instead"}])"));
  EXPECT_EQ(host["toolchain"].size(), 3u);
  EXPECT_EQ(host["depends_on"][0]["healthy"], true);

  SiteProbeState off;
  // With several VMs the name field carries the joined list and not one name. It is used in the
  // hint, while the result's "vm" is null because no VM was chosen.
  off.selection = VmSelection::kSeveral;
  off.vm_name = "a, b";
  in.state = &off;
  const json several = doctor_result(in);
  EXPECT_TRUE(several["vm"].is_null());
  EXPECT_EQ(several["checks"][0]["hint"], "several local VMs are recorded (a, b): select one with `--vm NAME`");
  EXPECT_EQ(several["blocking"][0]["id"], "vm");
}

// The exit code follows the readiness: 0 when no blocking check fails and 8 otherwise. The guest
// is probed only when the selection says the VM runs.
TEST(DoctorDriver, FirstPhaseRunsAtOnceThenChecksFollow) {
  struct Case {
    const char* name;
    VmSelection selection;
    int code;
    bool probed;
  };
  const Case cases[] = {
      {"runs and is ready", VmSelection::kRuns, 0, true},
      {"off: only the vm check, not probed", VmSelection::kOff, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::latch phase_one(3);  // the catalogue, the restart question and the VM selection meet here
    bool probed = false;
    std::vector<std::string> drivers_asked;
    DoctorOps ops;
    ops.load_catalogue = [&] {
      phase_one.arrive_and_wait();
      auto app = manifest("api", "Shop", devkit::DevMode::kHostProxy);
      // No version is given, so the driver asked for further down has to be the default one, ODBC
      // Driver 18.
      app.toolchain = {{"ODBC", std::nullopt, std::nullopt, std::nullopt}};
      return std::vector<devkit::AppManifest>{app};
    };
    ops.restart_pending = [&] {
      phase_one.arrive_and_wait();
      return std::optional<std::vector<std::string>>();
    };
    ops.select_vm = [&] {
      phase_one.arrive_and_wait();
      return std::pair{c.selection, std::string("DevVM")};
    };
    // Stands in for the probing of a live guest and fills in just enough for the route check to
    // pass. The SQL port stays unprobed, so no database check can spoil the exit code of 0.
    ops.probe_running_vm = [&](const auto&, const auto&, SiteProbeState& state, HealthAnswers&) {
      probed = true;
      state.guest.state = GuestState::kAnswered;
      state.guest.traefik_dynamic_folder = true;
    };
    ops.recipe_values = [](const devkit::AppManifest&) { return std::vector<RecipeValue>{}; };
    ops.driver_in = [](std::string_view) { return std::optional<std::string>(); };
    ops.find_odbc_driver_named = [&](std::string_view driver) {
      drivers_asked.emplace_back(driver);
      return OdbcFinding{std::string(driver), OdbcFinding::State::kInstalled, true, std::nullopt, {}};
    };
    // The finding is left null on purpose: the driver has to put in the one it gets from
    // find_odbc_driver_named.
    ops.toolchain = ToolchainContext{"linux", nullptr, [](std::string_view) { return false; }, {}};
    const auto answer = check_dev_readiness("api", ops);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, c.code);
    EXPECT_EQ(probed, c.probed);
    // Holds in both cases: the tools belong to this PC, so the driver is looked up once even when
    // the VM is off.
    EXPECT_EQ(drivers_asked, std::vector<std::string>{"ODBC Driver 18 for SQL Server"});
    const json& result = answer->first;
    EXPECT_EQ(result["toolchain"][0]["installed"], true) << "the finding reaches the toolchain entry";
    // The VM is named in the result even when it is off, unlike the case with several VMs, where
    // none is selected.
    EXPECT_EQ(result["vm"], "DevVM");
  }

  // Only the three calls of the first phase are filled in. An unknown name has to be refused as
  // soon as the catalogue is there, before any of the others is needed.
  DoctorOps unknown;
  unknown.load_catalogue = [] { return std::vector<devkit::AppManifest>{manifest("a", "P", devkit::DevMode::kHostProxy)}; };
  unknown.restart_pending = [] { return std::optional<std::vector<std::string>>(); };
  unknown.select_vm = [] { return std::pair{VmSelection::kNoVm, std::string()}; };
  const auto refused = check_dev_readiness("zzz", unknown);
  ASSERT_FALSE(refused);
  // The refusal travels as an error with code 2, apart from the 8 of an app that was found and is
  // not ready.
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(refused.error().message, "unknown app or service zzz in central catalog");
}

// A short reason drops the command in backquotes at the end of a hint, together with the words
// that lead up to it.
TEST(DoctorSummaries, BlockingReasonShortensHints) {
  struct Case {
    const char* hint;
    const char* reason;
  };
  // ": run", " or with" and ", or with" go with the command, while a "run" after a comma stays. A
  // hint without a backquote is kept whole, colons included, as the address with its port shows.
  const Case cases[] = {
      {"the local VM x is off: start it from My site or with `tavrel vm up --name x`",
       "the local VM x is off: start it from My site"},
      {"its routes stay: put the site back from the Develop page, or with `tavrel dev p --release`",
       "its routes stay: put the site back from the Develop page"},
      {"there is no developer SQL login in the VM yet: to create the login, run `tavrel dev a`",
       "there is no developer SQL login in the VM yet: to create the login, run"},
      {"choose a name: run `tavrel vm list`", "choose a name"},
      {"SQL Server in the VM does not answer at 172.31.250.10:1433: wait", "SQL Server in the VM does not answer at "
                                                                           "172.31.250.10:1433: wait"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(blocking_reason(c.hint), c.reason);
  }
}

TEST(DoctorSummaries, OnlyFailedBlockingChecksBlockAndReportListsAll) {
  // One check for each outcome: passed, failed but automatic, failed and blocking, failed and not
  // blocking, and one with most of its fields missing.
  const std::vector<json> checks = {
      plain_check("vm", true, true, ""),
      automatic_check("database", "starting opens the port"),
      plain_check("guest", false, true, "the VM does not answer (x): wait"),
      plain_check("stale_routes", false, false, "old routes"),
      json{{"id", "odd"}, {"hint", 7}},  // no ok, no blocking: counts as failed and blocking
  };
  // The automatic check and the stale routes failed too, but do not block. The entry with a number
  // for a hint adds no summary, and the report below prints it by its id alone.
  EXPECT_EQ(blocking_summaries(checks), json::parse(R"([{"id":"guest","reason":"the VM does not answer (x): wait"}])"));
  EXPECT_FALSE(checks_ready(checks));
  // Takes out the guest and the malformed entry. Two of the three checks left have failed, and the
  // list is still ready because neither blocks.
  EXPECT_TRUE(checks_ready({checks[0], checks[1], checks[3]}));
  EXPECT_TRUE(checks_ready({}));

  json result = {{"app", "api"},        {"product", "shop"},        {"scope", "domain"},
                 {"repository", "r"},   {"current_os", "linux"},    {"dev_mode", "host_proxy"},
                 {"recommended_mode", "host_proxy"}, {"ready", false}, {"checks", checks}};
  EXPECT_EQ(render_doctor_report(result),
            "App: api (shop, scope: domain)\nRepository: r\nOS: linux\nDev mode: host_proxy (recommended: host_proxy)\n"
            "Ready: no\n\nChecks:\n  [ok] vm\n  [no] database: starting opens the port\n"
            "  [no] guest: the VM does not answer (x): wait\n  [no] stale_routes: old routes\n  [no] odd\n");
  // A result with hardly any fields still renders: absent texts become empty and absent checks an
  // empty list, so a partial answer is no error.
  EXPECT_EQ(render_doctor_report(json{{"ready", true}}),
            "App:  (, scope: )\nRepository: \nOS: \nDev mode:  (recommended: )\nReady: yes\n\nChecks:\n");
}

// The VMs `tavrel vm` recorded under `root`, one folder each.
void record_vms(const std::filesystem::path& root, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // The folder has to exist first, since an output stream creates the file but no folders.
    std::filesystem::create_directories(root / "vms" / name);
    // A raw string ends at the first closing parenthesis followed by a quote, so the first piece
    // leaves the JSON string open, the name goes in between, and the next piece closes it. The
    // name is not escaped and has to be plain.
    std::ofstream(root / "vms" / name / "vm.json")
        << R"({"name":")" << name
        << R"(","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
  }
}

TEST(DoctorWiring, VmSelectionFromTheRecordsAndTheHypervisor) {
  struct Case {
    const char* name;
    std::vector<std::string> recorded;
    std::optional<std::string> asked;
    bool running;
    Tristate responding;
    VmSelection selection;
    // What it holds depends on the selection: the VM's name, the name that was asked for when
    // there is no record of it, the joined names when there are several, or nothing.
    std::string detail;
  };
  // The records decide first and the hypervisor after them. "other" is reported as not recorded
  // although dev1 runs, and two running VMs are not narrowed down without a choice.
  const Case cases[] = {
      {"nothing recorded", {}, std::nullopt, false, Tristate::kUnknown, VmSelection::kNoVm, ""},
      {"the only VM is off", {"dev1"}, std::nullopt, false, Tristate::kUnknown, VmSelection::kOff, "dev1"},
      {"its Windows is silent", {"dev1"}, std::nullopt, true, Tristate::kNo, VmSelection::kWindowsSilent, "dev1"},
      {"it runs", {"dev1"}, "dev1", true, Tristate::kYes, VmSelection::kRuns, "dev1"},
      {"--vm of no record", {"dev1"}, "other", true, Tristate::kYes, VmSelection::kNotRecorded, "other"},
      {"several and none chosen", {"a", "b"}, std::nullopt, true, Tristate::kYes, VmSelection::kSeveral, "a, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    record_vms(root.path(), c.recorded);
    testing::FakeHypervisor hv;
    for (const auto& name : c.recorded) hv.vms[name] = {c.running, "172.31.250.10", true, c.responding};
    EXPECT_EQ(select_doctor_vm(hv, root.path(), c.asked), (std::pair{c.selection, c.detail}));
  }
  // With no root folder there are no records to compare with, so even a name that was asked for
  // gives kNoVm and not kNotRecorded.
  testing::FakeHypervisor hv;
  EXPECT_EQ(select_doctor_vm(hv, std::nullopt, "dev1").first, VmSelection::kNoVm) << "no VM folder can be named";
}

TEST(DoctorWiring, RunningVmProbesAskTheGuestForTheDependenciesServicesAndTryTheKeptLogin) {
  auto app = manifest("api", "Shop", devkit::DevMode::kHostProxy);
  app.depends_on = {"auth", "jobs"};
  auto auth = manifest("auth", "Auth", devkit::DevMode::kHostProxy);
  // AuthSvc is listed by both dependencies, and W3SVC comes first here. The expected list has each
  // name once and in alphabetical order.
  auth.runtime.windows_services = {"W3SVC", "AuthSvc"};
  auth.runtime.health_url = "/auth/health";
  auto jobs = manifest("jobs", "Jobs", devkit::DevMode::kHostProxy);
  jobs.runtime.windows_services = {"AuthSvc"};
  const std::vector<devkit::AppManifest> catalogue = {app, auth, jobs};
  EXPECT_EQ(dependency_windows_services(catalogue, app), (std::vector<std::string>{"AuthSvc", "W3SVC"}));

  struct Case {
    const char* name;
    std::optional<std::string> kept;  // the kept login file's text
    SqlLoginState login;
    bool tried;
  };
  // Three outcomes for a kept login: no file means there is no login, a readable one is tried and
  // its answer taken over, and a file that cannot be parsed leaves the state at not probed, since
  // it proves neither.
  const Case cases[] = {
      {"no login kept", std::nullopt, SqlLoginState::kNoLogin, false},
      {"a kept login is tried", R"({"login":"tavrel_dev","password":"pw-1"})", SqlLoginState::kRefused, true},
      {"an unreadable kept login is not probed", "not json", SqlLoginState::kNotProbed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    record_vms(root.path(), {"dev1"});
    testing::FakeHypervisor hv;
    // The guest answers in lines of fields split by bars, with the kind of fact in the second
    // field. Service lines carry a name and a state; evaluation-expired has no value, its presence
    // is the fact.
    hv.on_guest("", std::string("dev-site|probe|true\ndev-site|svc|AuthSvc|Running\ndev-site|svc|W3SVC|Stopped\n"
                                "dev-site|stale|tavrel-dev-api.yml\ndev-site|sql-port|false\n"
                                "dev-site|sql-service|Running\ndev-site|evaluation-expired\n"));
    if (c.kept) {
      ASSERT_TRUE(hv.write_secret(vm_restore::kept_sql_login_path(root.path(), hv, "dev1", vm_restore::dev_login_kind()),
                                  StandardInput().data(*c.kept)));
    }
    // The login probe may run on another thread than the test, so the list it writes to is
    // guarded.
    std::mutex lock;
    std::vector<std::string> tried;
    RunningVmProbes probes;
    probes.hypervisor = &hv;
    probes.vm_root = root.path();
    probes.sql_port_open = [] { return true; };
    probes.sql_login_state = [&](const std::string& login, const std::string& password) {
      const std::lock_guard held(lock);
      tried.push_back(login + ":" + password);
      return SqlLoginState::kRefused;
    };
    probes.site_name = [](std::string_view vm) { return std::optional<std::string>(std::string(vm) + " unnamed"); };
    SiteProbeState state = running_vm();
    state.vm_name = "dev1";
    // Clears the answered guest that running_vm puts in, so the values compared below can only
    // come from the probe.
    state.guest = {};
    HealthAnswers health;
    probe_dependency_services(probes, "dev1", catalogue, app, state, health);

    // A single call to the guest covers the services of both dependencies along with the routes
    // and the SQL facts.
    ASSERT_EQ(hv.guest_runs.size(), 1u);
    EXPECT_NE(hv.guest_runs[0].script.find("@('AuthSvc', 'W3SVC')"), std::string::npos);
    EXPECT_EQ(state.guest.state, GuestState::kAnswered);
    EXPECT_TRUE(state.guest.traefik_dynamic_folder);
    EXPECT_TRUE(state.guest.evaluation_expired);
    EXPECT_FALSE(state.guest.sql_firewall_rule);
    EXPECT_EQ(state.guest.stale_routes, testing::guest_texts({"tavrel-dev-api.yml"}));
    EXPECT_EQ(state.guest.sql_service_status, testing::guest_text("Running"));
    EXPECT_EQ(state.guest.service_states,
              testing::guest_values(std::map<std::string, std::string>{{"AuthSvc", "Running"}, {"W3SVC", "Stopped"}}));
    EXPECT_EQ(state.site_name_problem, "dev1 unnamed");
    // The guest's own sql-port line says false, yet the port ends up open: this field follows the
    // probe made from this PC, which returned true.
    EXPECT_EQ(state.sql_port, SqlPortState::kOpen);
    EXPECT_EQ(state.sql_login, c.login);
    EXPECT_EQ(tried, c.tried ? std::vector<std::string>{"tavrel_dev:pw-1"} : std::vector<std::string>{});
    // Only auth has a health address, so jobs leaves no entry, not even an empty one.
    EXPECT_EQ(health, (HealthAnswers{{"/auth/health", {true, 200}}}));
  }
}

// An answer counts only when it holds the probe line; any other text means the check did not run
// to its purpose and the guest is called silent. The reason differs for each way of failing,
// because it is shown to the user in the hint.
TEST(DoctorWiring, GuestProbeIsSilentWithoutItsPasswordOrItsAnswer) {
  struct Case {
    const char* name;
    const char* kind;
    bool password_kept;
    std::optional<std::string> answer;  // none: the guest call fails
    std::string reason;
    std::size_t runs;
  };
  // The first case scripts a perfectly good answer and still expects no run. That proves the
  // missing password is noticed before the guest is asked, not after a failed sign-in.
  const Case cases[] = {
      {"Hyper-V without a kept password asks nothing", "hyperv", false, "dev-site|probe|true\n",
       "dev1 has no stored Administrator password on this PC", 0},
      {"a guest call that fails gives the hypervisor's cause", "libvirt", false, std::nullopt, "timed out", 1},
      {"an answer without its probe line", "hyperv", true, "nothing here\n", "the VM did not answer the read-only check",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    record_vms(root.path(), {"dev1"});
    testing::FakeHypervisor hv(c.kind);
    // Only the presence of the file matters to this test, so its content is a placeholder.
    if (c.password_kept) std::ofstream(tavrel::vm_dir(root.path(), "dev1") / hv.admin_password_file()) << "x";
    hv.on_guest("", c.answer ? testing::ScriptedAnswer(*c.answer) : std::unexpected(testing::guest_error("timed out")));
    const GuestAnswer answer = probe_guest_site(hv, root.path(), "dev1", {});
    EXPECT_EQ(answer.state, GuestState::kSilent);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(hv.guest_runs.size(), c.runs);
  }
}

// A run whose process still lives holds its routes on purpose: the leftovers the doctor is
// handed leave it out.
TEST(DoctorWiring, EarlierRunsLeaveTheLiveRunOut) {
  testing::TempDir config;
  const auto dir = dev_runs_dir(config.path());
  std::filesystem::create_directories(dir);
  // The test's own process is certain to be alive, so both run files can name a real pid.
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (const bool live : {true, false}) {
    RunFile run;
    run.product = live ? "live-shop" : "old-shop";
    run.vm = live ? "dev2" : "dev1";  // on one VM the live run would cover the old run's service
    run.pid = pid;
    // A pid can be used again by the system, so a run is live only if the start stamp matches as
    // well. The extra "0" spoils the stamp of the old run, and it counts as ended although its pid
    // exists.
    run.process_start = *process_start_stamp(pid) + (live ? "" : "0");
    run.phase = "ready";
    run.services = {RunServiceState{"api", "running", 8000, "", {"/api"}, std::nullopt, std::nullopt}};
    ASSERT_TRUE(write_run_file(run, dir / run_file_name(run.product, pid, live ? 1 : 2)));
  }
  const auto runs = dev_core::list_leftover_runs(config.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].product, "old-shop");
  EXPECT_EQ(runs[0].vm, "dev1");
  EXPECT_EQ(runs[0].services, std::vector<std::string>{"api"});
  // The file itself says "ready". The state is worked out from the missing process and not copied
  // from the phase that was last written.
  EXPECT_EQ(runs[0].state, "crashed");
}

// Services are visited by name and not in the order declared: b is listed first but a is read
// first. Within a service the config keys come before the process environment, which gives DB, N,
// A and then Z.
TEST(DoctorWiring, RecipeValuesInServiceThenKeyOrder) {
  auto app = manifest("api", "Shop", devkit::DevMode::kHostProxy);
  devkit::DevFile recipe;
  devkit::Service b;
  b.process_env["Z"] = devkit::KeySource{devkit::KeySource::Kind::kValue, "", false, std::string("Driver={ODBC Driver 17 for SQL Server}"), std::nullopt};
  devkit::Service a;
  a.config = devkit::Config{};
  a.config->keys["DB"] = devkit::KeySource{devkit::KeySource::Kind::kDb, "Main", false, std::string(), "odbc"};
  a.config->keys["N"] = devkit::KeySource{devkit::KeySource::Kind::kValue, "", false, std::int64_t{3}, std::nullopt};
  a.process_env["A"] = devkit::KeySource{devkit::KeySource::Kind::kValue, "", false, std::string("plain"), std::nullopt};
  recipe.services = {{"b", b}, {"a", a}};
  app.dev = recipe;
  const auto values = doctor_recipe_values(app);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].connection_form, "odbc");
  // The number still takes its place in the list, with no text, so the count of four includes it.
  EXPECT_FALSE(values[1].text) << "a number is no text";
  EXPECT_EQ(values[2].text, "plain");
  EXPECT_EQ(values[3].text, "Driver={ODBC Driver 17 for SQL Server}");
  // Joins the two steps with the real reader of connection texts. The first value asks for ODBC
  // without naming a driver, which alone would give the default 18; the text in the last value
  // names 17 and wins although it comes later.
  EXPECT_EQ(doctor_odbc_driver_name(values, {}, [](std::string_view text) { return dev_site::odbc_driver_in_line(text); }),
            "ODBC Driver 17 for SQL Server");
}

}  // namespace
}  // namespace tavrel::app_doctor
