/*
 * Drives the panel's commands by name, as the page does, and checks three things: the answer, the
 * command lines that reached a fake command-line program, and the lines written to the tray. Each
 * test builds its own panel over a temporary home; passing true makes it one the tray started,
 * which changes where tasks run and what is reported. `call` waits for an answer and `start` gives
 * a future, for the tests about order and waiting. The task tests replace the panel's hooks with
 * lambdas that capture locals by reference, so a run has to be over before its test returns. Doors
 * and locks opened on the same runtime folder play the part of other processes.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/panel/panel.hpp"
#include "desktop/src/platform/tray_shell.hpp"
#include "desktop/src/tray/task_door.hpp"
#include "desktop/src/tray/task_run.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// The page's choices: a list of [application, version] lists.
nlohmann::json choices(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Built with explicit arrays because a braced list of pairs that start with a text would become
  // a JSON object: {{"a", "1"}} is {"a": "1"}, not [["a", "1"]].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [app, version] : pairs) list.push_back(nlohmann::json::array({app, version}));
  return list;
}

// Pins the table's names in both directions: one added, dropped or renamed in the table fails here
// until this list agrees.
TEST(PanelCommands, TableHoldsThePagesCommandsByTheirWholeName) {
  const std::set<std::string_view> expected = {
      "about", "cached", "components_list", "context", "copy_text", "diagnostic_preview", "diagnostic_send",
      "error_reports_get", "error_reports_set", "fleet_adopt", "fleet_calendar", "fleet_change_decide",
      "fleet_change_follow", "fleet_change_move", "fleet_change_request", "fleet_change_show",
      "fleet_change_unfollow", "fleet_enroll_command", "fleet_env", "fleet_envs", "fleet_freeze", "fleet_place",
      "fleet_place_set", "fleet_places", "fleet_plan", "fleet_roles", "fleet_versions", "fleet_windows_set",
      "gitlab_connect", "gitlab_disconnect", "open_logs", "open_setup", "open_url", "panel_tab",
      "profile_connection", "profile_person", "profile_sessions", "quick_actions", "report_ui_error",
      "session_revoke", "settings_get", "settings_set", "setup_plan", "sign_out", "sign_out_everywhere",
      "site_check", "site_db_list", "site_db_login", "site_db_rows", "site_db_tables", "site_dev_agents",
      "site_dev_agents_unlink", "site_dev_branch", "site_dev_default_dir", "site_dev_doctor", "site_dev_export",
      "site_dev_iis", "site_dev_migrations", "site_dev_pick_dir", "site_dev_regenerate", "site_dev_release",
      "site_dev_reveal_password", "site_dev_start", "site_dev_targets", "site_dev_task", "site_dev_task_undo",
      "site_dev_terminal", "site_lines", "site_pick_baks", "site_plan", "site_state", "sites_map", "status",
      "strings", "support_status", "system_reboot", "system_sign_out", "task_refusals", "task_start", "task_stop", "tasks",
      "tools_list", "vm_defaults", "vm_defaults_set", "vm_image_discard", "vpn_status", "whats_new",
      "whats_new_notice", "ws_list"};
  const auto names = panel_command_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
  // The set above swallows repeats, so the count is compared as well: a name listed twice would
  // leave the sets equal but make `names` one longer.
  EXPECT_EQ(names.size(), expected.size()) << "a name listed twice";

  PanelFixture f;
  for (const std::string_view unknown : {"Status", "statu", "status ", "", "STRINGS"}) {
    SCOPED_TRACE(std::string(unknown));
    // An unknown name is reported by the return value alone. The callback fails the test if it is
    // called, because the caller would then answer the same call a second time.
    EXPECT_FALSE(dispatch_panel_command(f.panel, unknown, nlohmann::json::object(), [](Answer) {
      ADD_FAILURE() << "an unknown name was answered";
    }));
  }
  EXPECT_EQ(f.fake.calls(), "");
}

// Compares whole refusal texts, since the page receives them as they are. That also pins which
// argument is blamed when several are wrong.
TEST(PanelCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string error;
  };
  // With "8" for `memoryGib` and "x" for `cpus`, the refusal names `memoryGib`, the earlier rule
  // in the table. For `site_plan` with the name "-vm" and a choice of three entries, the refusal
  // is about the choice: shapes are checked before the work looks at the name.
  const std::vector<Case> cases = {
      {"context", nlohmann::json::object(),
       "invalid args `refresh` for command `context`: command context missing required key refresh"},
      {"context", {{"refresh", "true"}}, "invalid args `refresh` for command `context`: expected a boolean"},
      {"context", {{"refresh", nullptr}}, "invalid args `refresh` for command `context`: expected a boolean"},
      {"components_list", {{"check", "yes"}}, "invalid args `check` for command `components_list`: expected a boolean"},
      {"strings", {{"languages", {"fr", 3}}}, "invalid args `languages` for command `strings`: expected a list of texts"},
      {"vm_defaults_set", {{"memoryGib", 8}, {"cpus", 2.5}, {"variant", "std"}},
       "invalid args `cpus` for command `vm_defaults_set`: expected a whole number"},
      {"vm_defaults_set", {{"memoryGib", "8"}, {"cpus", "x"}},
       "invalid args `memoryGib` for command `vm_defaults_set`: expected a whole number"},
      {"vm_defaults_set", {{"memoryGib", -8}, {"cpus", 0}},
       "invalid args `memoryGib` for command `vm_defaults_set`: expected a whole number"},
      {"vm_defaults_set", {{"cpus", -1}}, "invalid args `cpus` for command `vm_defaults_set`: expected a whole number"},
      {"task_stop", {{"id", 5}}, "invalid args `id` for command `task_stop`: expected a text"},
      {"task_start", {{"kind", "vpn_on"}}, "invalid args `args` for command `task_start`: command task_start missing required key args"},
      {"site_plan", {{"name", "vm1"}, {"choices", {{"a", 1}}}}, "invalid args `choices` for command `site_plan`: expected a list"},
      // The entries' shape is the frame's: checked before the name.
      {"site_plan", {{"name", "-vm"}, {"choices", nlohmann::json::array({nlohmann::json::array({"a", "b", "c"})})}},
       "invalid args `choices` for command `site_plan`: a choice is [application, choice], two texts"},
      {"site_plan", {{"name", "vm1"}, {"choices", nlohmann::json::array({nlohmann::json::array({"a", 5})})}},
       "invalid args `choices` for command `site_plan`: a choice is [application, choice], two texts"},
      {"report_ui_error", {{"kind", "error"}}, "invalid args `message` for command `report_ui_error`: command report_ui_error missing required key message"},
      {"cached", nlohmann::json::array(), "invalid args `name` for command `cached`: command cached missing required key name"},
  };
  PanelFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto answer = f.call(c.name, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // Not one of the refused calls started the program; this is read before the accepted calls below
  // add theirs.
  EXPECT_EQ(f.fake.calls(), "");
  // Optional arguments take an absent key or null alike.
  f.fake.answer("components", R"({"type":"result","ok":true,"code":0,"data":{"components":[]}})");
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"check", nullptr}}}) {
    EXPECT_TRUE(f.call("components_list", args)) << args.dump();
  }
  // Neither an absent nor a null `check` may turn into the option that looks for newer images.
  EXPECT_EQ(f.fake.calls().find("--check-images"), std::string::npos);
}

// Shows that a command stuck in its program blocks neither the immediate commands nor another
// threaded one. The order matters: the hanging call starts first and is shown to be still
// unfinished after the others have answered.
TEST(PanelCommands, AHangingJobHoldsUpNothingElse) {
  PanelFixture f;
  // Makes the fake program hang when asked for the VPN's status, until it is cancelled further
  // down.
  f.fake.answer("vpn status", "@hang");
  f.fake.answer("support status", R"({"type":"result","ok":true,"code":0,"data":{"state":"closed"}})");
  keep_answer_at(*f.panel, "status", {{"vpn", "on"}}, f.panel->now_ms(), false);
  auto hanging = f.start("vpn_status");
  // Immediate commands answer before the dispatcher returns.
  auto cached = f.start("cached", {{"name", "status"}});
  // A wait of zero seconds only looks: the future must already be ready when `start` returns,
  // which holds only if the command ran on this thread.
  ASSERT_EQ(cached.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(cached.get()->at("data"), nlohmann::json({{"vpn", "on"}}));
  auto tasks = f.start("tasks");
  ASSERT_EQ(tasks.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(tasks.get().value(), nlohmann::json::array());
  auto second = f.call("support_status");
  ASSERT_TRUE(second) << second.error();
  // Still waiting after three other answers, so the hang was real and the checks above did not
  // pass just because it had ended early.
  EXPECT_EQ(hanging.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Lets the stuck call finish, so that its thread does not go on using a panel whose test has
  // ended. A cancelled run answers as a failure, not as an empty success.
  f.panel->cli.cancel->store(true);
  ASSERT_EQ(hanging.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(hanging.get());
}

// A fault inside a command must come back as the call's failure text. The wording depends on the
// system, so only its presence is checked.
TEST(PanelCommands, AThrowingCommandAnswersWithItsText) {
  PanelFixture f;
  // A settings folder that is a file: the change cannot even take its lock.
  f.home.write("settings", "not a folder");
  auto answer = f.call("settings_set", {{"changes", {{"language", "fr"}}}});
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
}

// Covers the panel's memory of earlier answers: how age is counted, what an unknown name gives,
// and which answers are passed on to the tray. The clock is fixed so that the ages are exact.
TEST(PanelCommands, KeptAnswersAndTheirAge) {
  PanelFixture f(true);
  std::uint64_t now = 1'000'000;
  f.panel->hooks.now_ms = [&] { return now; };
  // Age is in whole seconds, rounded down: 2999 ms gives 2.
  keep_answer_at(*f.panel, "status", {{"a", 1}}, now - 2999, false);
  // A time ahead of the clock, as after the clock was set back, gives age 0 and not a negative or
  // huge number. The last argument marks the answer as stale, and "stale" shows up in the reply
  // only then.
  keep_answer_at(*f.panel, "site", {{"vms", nlohmann::json::array()}}, now + 5000, true);
  EXPECT_EQ(f.call("cached", {{"name", "status"}}).value(), nlohmann::json({{"data", {{"a", 1}}}, {"age", 2}}));
  EXPECT_EQ(f.call("cached", {{"name", "site"}}).value(),
            nlohmann::json({{"data", {{"vms", nlohmann::json::array()}}}, {"age", 0}, {"stale", true}}));
  // A name with nothing kept is a null answer, not a failure, so the page can ask before anything
  // has run.
  EXPECT_EQ(f.call("cached", {{"name", "nothing"}}).value(), nullptr);

  // A listing with a password deep inside is kept for the page but never handed to the tray.
  const nlohmann::json secret = {{"vms", {{{"users", {{{"login", "a"}, {"PassWord", "x"}}}}}}}};
  keep_answer(*f.panel, "site", secret);
  EXPECT_EQ(f.call("cached", {{"name", "site"}}).value(), nlohmann::json({{"data", secret}, {"age", 0}}));
  // This panel was started by the tray, so the silence comes from the password and not from a
  // missing listener.
  EXPECT_TRUE(f.written().empty());
  const nlohmann::json plain = {{"vms", nlohmann::json::array()}};
  keep_answer(*f.panel, "site", plain);
  keep_answer(*f.panel, "status", plain);
  // One line for two kept answers: the site's listing is passed on, the status is not. "at" is in
  // seconds, so the clock's 1'000'000 ms is written as 1000.
  EXPECT_EQ(f.written(), std::vector<std::string>{"site {\"at\":1000,\"data\":{\"vms\":[]}}"});
}

// Puts each hostile value in each place where the page's text would become part of a command line
// or a line to the tray, and expects the refusal that belongs to the value, the same one in each
// place.
TEST(PanelCommands, HostileValuesNeverReachACommandLine) {
  PanelFixture f(true);
  for (const auto& [value, refusal] : hostile_names()) {
    SCOPED_TRACE(value);
    auto stop = f.call("task_stop", {{"id", value}});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), refusal);
    // In turn the value is the VM's name, the application of the second choice, and a version.
    // Placing it second shows that the check goes past the first entry.
    for (const nlohmann::json& args :
         {nlohmann::json{{"name", value}, {"choices", nlohmann::json::array()}},
          nlohmann::json{{"name", "vm1"}, {"choices", choices({{"app", "1.0"}, {value, "1.0"}})}},
          nlohmann::json{{"name", "vm1"}, {"choices", choices({{"app", value}})}}}) {
      EXPECT_EQ(f.call("site_plan", args).error(), refusal) << args.dump();
    }
  }
  // The panel writes stop requests to the tray as lines, so a value with a line break in it could
  // pass for a second request; nothing may be written for a refused id.
  EXPECT_TRUE(f.written().empty());
  EXPECT_EQ(f.fake.calls(), "");
}

// The choices become `--app` options in the order the page gave them, b before a, not sorted. A
// failed plan answers the program's error with its next step in brackets.
TEST(PanelCommands, SitePlanNamesEachChoiceInThePagesOrder) {
  PanelFixture f;
  f.fake.answer("vm plan vm1", R"({"type":"result","ok":true,"code":0,"data":{"steps":[]}})");
  f.fake.answer("vm plan vm1 --app b=2.0 --app a=1.0", R"({"type":"result","ok":false,"code":2,"error":"no such version","next":"tavrel vm versions"})");
  EXPECT_EQ(f.call("site_plan", {{"name", "vm1"}, {"choices", nlohmann::json::array()}}).value(), nlohmann::json({{"steps", nlohmann::json::array()}}));
  EXPECT_EQ(f.call("site_plan", {{"name", "vm1"}, {"choices", choices({{"b", "2.0"}, {"a", "1.0"}})}}).error(),
            "no such version (next: tavrel vm versions)");
  EXPECT_EQ(f.call("site_plan", {{"name", "vm1"}, {"choices", nlohmann::json::array({nlohmann::json::array({"a", "1", "x"})})}}).error(),
            "invalid args `choices` for command `site_plan`: a choice is [application, choice], two texts");
  // Two lines for three calls: the choice with three entries was refused before the program
  // started. The panel adds `--json` itself.
  EXPECT_EQ(f.fake.calls(), "vm plan vm1 --json\nvm plan vm1 --app b=2.0 --app a=1.0 --json\n");
}

// The fleet pages choose their wording by a refusal's code. `map_cli_refusal` therefore turns a
// refusal whose code is in the list into a normal answer with "ok" false, and leaves the others as
// failures with their text.
TEST(PanelCommands, RefusalsTheFleetPagesWordByTheirCode) {
  // `expect` holds the answer for calls that succeed from the page's view, refusals with a known
  // code among them; when it is empty the call must fail, and `error` is the text.
  struct Case {
    std::string name;
    std::string answer;
    std::optional<nlohmann::json> expect;
    std::string error;
  };
  const std::vector<std::string> codes = {"not_configured", "timeout"};
  // Success data gains "ok": true, so it has to be an object or null; a list has no place for the
  // key and is a failure. "detail" is passed on only as an object and is dropped as a text or a
  // list. Codes are compared letter for letter: "Not_Configured" is not "not_configured".
  const std::vector<Case> cases = {
      {"success", R"({"type":"result","ok":true,"code":0,"data":{"command":"x"}})", nlohmann::json{{"command", "x"}, {"ok", true}}, ""},
      {"null data", R"({"type":"result","ok":true,"code":0,"data":null})", nlohmann::json{{"ok", true}}, ""},
      {"data a list", R"({"type":"result","ok":true,"code":0,"data":[1]})", std::nullopt, "tavrel gave an unexpected answer"},
      {"known code", R"({"type":"result","ok":false,"code":2,"error":"not set up","data":{"code":"not_configured","detail":{"a":1}}})",
       nlohmann::json{{"ok", false}, {"code", "not_configured"}, {"error", "not set up"}, {"detail", {{"a", 1}}}}, ""},
      {"text detail", R"({"type":"result","ok":false,"code":2,"error":"not set up","data":{"code":"not_configured","detail":"why"}})",
       nlohmann::json{{"ok", false}, {"code", "not_configured"}, {"error", "not set up"}}, ""},
      {"timeout with a list", R"({"type":"result","ok":false,"code":2,"error":"slow","next":"tavrel fleet","data":{"code":"timeout","detail":[1]}})",
       nlohmann::json{{"ok", false}, {"code", "timeout"}, {"error", "slow (next: tavrel fleet)"}}, ""},
      {"code in other letters", R"({"type":"result","ok":false,"code":2,"error":"not set up","data":{"code":"Not_Configured"}})",
       std::nullopt, "not set up"},
      {"no result", "@exit 3", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFixture f;
    f.fake.answer("fleet enroll-command --env prod", c.answer);
    expect_answer(map_cli_refusal(f.panel->cli, {"fleet", "enroll-command", "--env", "prod"}, codes), c.expect, c.error);
  }
}

// The decision is read from the hook: it records what would be opened, so a refused address must
// leave the list empty as well as answer with a failure.
TEST(PanelCommands, OpenUrlTakesOnlySafeAddresses) {
  PanelFixture f;
  std::vector<std::string> opened;
  f.panel->hooks.open_address = [&](std::string_view address) -> std::expected<void, std::string> {
    opened.emplace_back(address);
    return {};
  };
  // Extensions' handlers among them: a clone, a remote connection, an MCP server to run.
  for (const std::string bad : {"http://example.com/", "file:///etc/passwd", "javascript:alert(1)",
                                "vscode://file/a b", "vscode://file/a\tb", "vscode://file/a\x01",
                                "vscode://vscode.git/clone?url=https://evil.example/r.git",
                                "vscode://ms-vscode-remote.remote-ssh/connect?host=evil.example",
                                "cursor://anysphere.cursor-deeplink/mcp/install?name=x&config=e30",
                                // A host of a peer's choosing, a file on another computer's share.
                                "vscode://vscode-remote/ssh-remote+evil.example/C:/src", "vscode://file//evil.example/share/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.call("open_url", {{"url", bad}}));
  }
  // A failure answer alone would not show that the address was kept from the system; the empty
  // list does.
  EXPECT_TRUE(opened.empty());
  // The program's own: a web page, and the editors' file and remote links it makes.
  const std::vector<std::string> good = {"https://portal.example/x", "vscode://file/home/ada/src/a.sql",
                                         "vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/src/ng",
                                         "cursor://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/src/ng"};
  // Remote links pass only for the host form the program makes itself, `tavrel-vm-` and an id,
  // while another host in the same kind of link is refused above.
  for (const std::string& address : good) {
    EXPECT_EQ(f.call("open_url", {{"url", address}}).value(), nlohmann::json({{"opened", true}}));
  }
  // The addresses reach the hook unchanged and in order, neither rewritten nor encoded again.
  EXPECT_EQ(opened, good);
}

// Follows a copy through the clipboard hook three ways: one that works, one whose failure text
// comes back unchanged, and one refused before the hook is reached.
TEST(PanelCommands, CopyTextPutsTheTextOnTheClipboardAndAnswersTheClipboardsWords) {
  PanelFixture f;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> copied;
  f.panel->hooks.copy_text = [&](std::string_view text,
                                 std::chrono::milliseconds clears) -> std::expected<void, std::string> {
    copied.emplace_back(text, clears);
    return {};
  };
  EXPECT_EQ(f.call("copy_text", {{"text", "ssh -p 22 dev@10.0.0.4"}}).value(), nlohmann::json({{"copied", true}}));
  // Emptied 45 seconds later when the clipboard still holds it.
  EXPECT_EQ(copied, (std::vector<std::pair<std::string, std::chrono::milliseconds>>{
                        {"ssh -p 22 dev@10.0.0.4", std::chrono::seconds(45)}}));
  f.panel->hooks.copy_text = [](std::string_view, std::chrono::milliseconds) -> std::expected<void, std::string> {
    return std::unexpected("Could not place the specified text to the clipboard");
  };
  EXPECT_EQ(f.call("copy_text", {{"text", "x"}}).error(), "Could not place the specified text to the clipboard");
  // A text the page could not show whole reaches no clipboard.
  f.panel->hooks.copy_text = [&](std::string_view text, std::chrono::milliseconds) -> std::expected<void, std::string> {
    copied.emplace_back(text, std::chrono::milliseconds(0));
    return {};
  };
  copied.clear();
  // The text looks like a plain command but carries a right-to-left override, a zero-width joiner,
  // the sequence that ends a bracketed paste in a terminal, and a carriage return. What is pasted
  // would differ from what the person saw, so the whole text is refused, not trimmed.
  EXPECT_EQ(f.call("copy_text", {{"text", "tavrel join ticket\u202e\u200d\x1b[201~\r"}}).error(), kHiddenInCopy);
  EXPECT_TRUE(copied.empty());
}

// The settings path is reported although no settings file has been written in this home: the
// answer says where the file belongs, not that it exists.
TEST(PanelCommands, AboutNamesTheProgramTheLogsAndTheSettings) {
  PanelFixture f;
  const auto about = f.call("about");
  ASSERT_TRUE(about) << about.error();
  EXPECT_EQ(*about, (nlohmann::json{{"cli", testing::FakeTavrel::program()},
                                    {"logs", logs_dir(f.panel->env).string()},
                                    {"settings", f.home.file("settings/settings.json").string()}}));
}

// The two choosers share one hook and differ in its `folder` flag and in how a cancel is answered.
// An empty pick is a cancel, not a failure: [] for the backups and null for the folder. Only a
// chooser that could not open is a failure.
TEST(PanelCommands, TheChoosersAnswersInOrderWithoutRepeats) {
  using Picked = std::expected<std::vector<std::string>, std::string>;
  struct Case {
    std::string name;
    std::string command;
    Picked picked;
    std::optional<nlohmann::json> answer;
    std::string error;
  };
  // Repeats go and the first place stays: z.bak, y.zip, z.bak becomes z.bak, y.zip, without
  // sorting.
  const std::vector<Case> cases = {
      {"backups in the chooser's order, each once", "site_pick_baks",
       Picked(std::vector<std::string>{"/b/z.bak", "/a/y.zip", "/b/z.bak"}),
       nlohmann::json{{"files", {"/b/z.bak", "/a/y.zip"}}}, ""},
      {"backups cancelled", "site_pick_baks", Picked(std::vector<std::string>{}),
       nlohmann::json{{"files", nlohmann::json::array()}}, ""},
      {"no backup chooser", "site_pick_baks", Picked(std::unexpected(std::string("no display"))), std::nullopt,
       "could not open file picker: no display"},
      {"a folder", "site_dev_pick_dir", Picked(std::vector<std::string>{"/home/ann/src"}),
       nlohmann::json{{"dir", "/home/ann/src"}}, ""},
      {"folder cancelled", "site_dev_pick_dir", Picked(std::vector<std::string>{}), nlohmann::json{{"dir", nullptr}}, ""},
      {"no folder chooser", "site_dev_pick_dir", Picked(std::unexpected(std::string("no display"))), std::nullopt,
       "could not open folder picker: no display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFixture f;
    std::vector<bool> asked;
    f.panel->hooks.pick_paths = [&](bool folder) {
      asked.push_back(folder);
      return c.picked;
    };
    expect_answer(f.call(c.command), c.answer, c.error);
    // Checks two things at once: the chooser opened exactly once, and it asked for a folder only
    // for `site_dev_pick_dir`.
    EXPECT_EQ(asked, std::vector<bool>{c.command == "site_dev_pick_dir"});
  }
}

// A change is saved as a whole or not at all. Each refused change is followed by a comparison of
// the file's text, so a half-applied one would show even when the error text is right.
TEST(PanelSettings, ChangesAreCheckedThenSavedWhole) {
  struct Case {
    std::string name;
    nlohmann::json changes;
    std::string error;  // empty: accepted
  };
  // The last case has a valid `auto_check` before a language that does not exist: the valid part
  // must not be saved either. A language that is no text is reported as the empty one, "no
  // language \"\"".
  const std::vector<Case> cases = {
      {"unknown language", {{"language", "de"}}, "no language \"de\""},
      {"language not a text", {{"language", 3}}, "no language \"\""},
      {"twelve hours", {{"check_every_hours", 12}}, "check every 1, 6 or 24 hours"},
      {"six hours as text", {{"check_every_hours", "6"}}, "check every 1, 6 or 24 hours"},
      {"flag as text", {{"auto_update", "no"}}, "auto_update is true or false"},
      {"unknown key", {{"theme", "dark"}}, "no setting theme"},
      {"an empty id", {{"favourite_apps", {"a", ""}}}, "favourite_apps is a list of product ids"},
      {"an id with a blank", {{"favourite_apps", {"a b"}}}, "favourite_apps is a list of product ids"},
      {"not a list", {{"favourite_apps", "a"}}, "favourite_apps is a list of product ids"},
      {"autostart as text", {{"autostart", "yes"}}, "autostart is true or false"},
      {"not an object", nlohmann::json::array(), "changes are an object"},
      {"a good change before a bad one still fails", {{"auto_check", false}, {"language", "xx"}}, "no language \"xx\""},
  };
  PanelFixture f;
  const auto path = settings_path(f.panel->env);
  // Saves the defaults first, so there is a file whose text can be compared after each refusal.
  ASSERT_TRUE(save_settings(path, Settings{}));
  const std::string before = f.home.read("settings/settings.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = f.call("settings_set", {{"changes", c.changes}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(f.home.read("settings/settings.json"), before);
  }
  // The tray is told only of changes that were accepted; a dozen refusals leave it undisturbed.
  EXPECT_TRUE(f.written().empty());

  nlohmann::json ids = nlohmann::json::array();
  // 101 different ids, one over the limit. They have to differ, since repeats are dropped from an
  // accepted list and could hide the excess.
  for (int i = 0; i < 101; ++i) ids.push_back("app" + std::to_string(i));
  EXPECT_EQ(f.call("settings_set", {{"changes", {{"favourite_apps", ids}}}}).error(), "at most 100 favourite applications");

  // Several keys in one call. The repeated "a" is dropped and the first places are kept, so the
  // list is saved as ["a", "b"].
  auto saved = f.call("settings_set", {{"changes", {{"check_every_hours", 6}, {"favourite_apps", {"a", "b", "a"}},
                                                    {"language", "fr"}, {"start_vm_on_open", true}}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("settings").at("check_every_hours"), 6);
  EXPECT_EQ(saved->at("settings").at("favourite_apps"), nlohmann::json({"a", "b"}));
  EXPECT_EQ(saved->at("check_every"), nlohmann::json({1, 6, 24}));
  // Read back from disk, because the answer alone would not show that the change was written.
  const Settings s = parse_settings(path);
  EXPECT_EQ(s.language, "fr");
  EXPECT_TRUE(s.start_vm_on_open);
  // The tray hears of it even when it did not start this panel.
  EXPECT_EQ(f.written(), std::vector<std::string>{"settings"});

  // An empty change writes nothing but still wakes the tray.
  const std::string now = f.home.read("settings/settings.json");
  EXPECT_TRUE(f.call("settings_set", {{"changes", nlohmann::json::object()}}));
  EXPECT_EQ(f.home.read("settings/settings.json"), now);
  EXPECT_EQ(f.written().size(), 2u);
}

// Starting at login is not a value in the settings file: the switch is the presence of the
// autostart entry, and `settings_get` reads it from there.
TEST(PanelSettings, StartAtLoginIsTheTraysOwnEntry) {
  PanelFixture f;
  const auto entry = f.home.file("config/autostart/ov.tavrel.desktop.desktop");
  ASSERT_EQ(autostart_entry_file(f.panel->env).value(), entry);
  EXPECT_EQ(f.call("settings_get").value().at("autostart"), false);

  // On, and then a refused language: the entry stays switched, the settings stay as they were.
  auto refused = f.call("settings_set", {{"changes", {{"autostart", true}, {"language", "de"}}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::is_regular_file(entry));
  auto read = f.call("settings_get").value();
  EXPECT_EQ(read.at("autostart"), true);
  EXPECT_EQ(read.at("settings").at("language"), "system");
  EXPECT_FALSE(std::filesystem::exists(settings_path(f.panel->env)));

  EXPECT_EQ(f.call("settings_set", {{"changes", {{"autostart", false}}}}).value().at("autostart"), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// The lock is held here for the whole call, as another process saving settings would hold it. The
// call must keep trying for at least two seconds, then give up with a text and write nothing.
TEST(PanelSettings, SettingsSetWaitsForTheLockOnlySoLong) {
  PanelFixture f;
  const auto path = settings_path(f.panel->env);
  ASSERT_TRUE(save_settings(path, Settings{}));
  // Kept in a local so that the lock lasts through the call; two checks, because opening the file
  // can fail and the lock can also be held already.
  auto held = lock_file(path.parent_path() / "settings.lock");
  ASSERT_TRUE(held && *held);
  // The steady clock, since a change of the system's time during the wait would distort the
  // measured span.
  const auto start = std::chrono::steady_clock::now();
  auto busy = f.call("settings_set", {{"changes", {{"language", "fr"}}}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "the settings are busy; try again");
  EXPECT_EQ(parse_settings(path).language, "system");
}

// The copies of secrets run in a panel the tray started: the value reaches the clipboard hook
// and nothing else the panel writes, sends or keeps.
TEST(PanelTasks, ASecretGoesToTheClipboardOnly) {
  // `answer_args` is the command line the task is expected to run, `data` what the fake program
  // answers to it, and `secret` the part that must turn up on the clipboard and nowhere else.
  struct Case {
    std::string kind;
    nlohmann::json args;
    std::string answer_args;
    nlohmann::json data;
    std::string secret;
  };
  // For `site_db_copy` the page's "string" becomes the program's `--format`, and the password is
  // part of a longer connection text. For `site_copy` it has to be picked out of the list of users
  // by login.
  const std::vector<Case> cases = {
      {"site_db_copy", {{"name", "dev"}, {"database", "Sales"}, {"string", "jdbc"}}, "vm db connect dev Sales --format jdbc",
       {{"value", "jdbc:sqlserver://x;password=Zq9-db-secret"}, {"user", "ann"}}, "Zq9-db-secret"},
      {"site_copy", {{"name", "dev"}, {"login", "ann"}}, "vm users dev",
       {{"users", {{{"login", "ann"}, {"password", "Zq9-user-secret"}}}}}, "Zq9-user-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PanelFixture f(true);
    f.fake.answer(c.answer_args, nlohmann::json({{"type", "result"}, {"ok", true}, {"data", c.data}}).dump());
    std::vector<std::pair<std::string, std::chrono::milliseconds>> copied;
    TaskHost host;
    // The task copies through its own host, not through the panel's `copy_text` hook, so this is
    // where the value is caught.
    host.copy_text = [&](std::string_view text, std::chrono::milliseconds delay) -> std::expected<void, std::string> {
      copied.emplace_back(std::string(text), delay);
      return {};
    };
    std::promise<Task> ended;
    // Wraps the real `run_task` with the host above, so the copying is truly done; the hook only
    // adds a signal for the end.
    f.panel->hooks.run_task = [&](const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>& stop,
                                  const PublishTask& publish, const std::optional<std::string>& portal) {
      Task final =
          run_task(request, f.panel->cli, host, stop, publish, f.home.file("settings/step-times.json"), portal);
      // Signalled before the return, so the panel has not yet dealt with the end when the test
      // wakes. That is why a short wait for the last event follows further down.
      ended.set_value(final);
      return final;
    };
    ASSERT_TRUE(f.call("task_start", {{"kind", c.kind}, {"args", c.args}}));
    auto done = ended.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get().state, TaskState::kDone);
    ASSERT_EQ(copied.size(), 1u);
    // A search, not a comparison: the copied text may hold more than the password, as the
    // connection text does.
    EXPECT_NE(copied[0].first.find(c.secret), std::string::npos);
    EXPECT_EQ(copied[0].second, std::chrono::seconds(45));
    // The last event follows the end; wait for it before reading them.
    for (int i = 0; i < 100 && f.seen_events().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Events to the page, lines to the tray, the log and the files under the home are searched in
    // turn: the ways by which a value could leave the panel or outlast it.
    for (const auto& [name, payload] : f.seen_events()) EXPECT_EQ(payload.dump().find(c.secret), std::string::npos) << name;
    for (const std::string& line : f.written()) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    for (const std::string& line : recent_log_lines()) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.home.path())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(testing::read_file(entry.path()).find(c.secret), std::string::npos) << entry.path();
    }
  }
}

// A panel the tray started does not run this task itself: it shows the task at once, under an id
// of its own making, and writes the tray a line "run " with the request as JSON.
TEST(PanelTasks, TrayStartedPanelHandsTasksToTheTray) {
  PanelFixture f(true);
  auto started = f.call("task_start", {{"kind", "vpn_on"}, {"args", nlohmann::json::array()}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("id");
  EXPECT_TRUE(id.starts_with("panel-"));
  // The event comes with the same id that was answered, so the page can match the two before the
  // tray has said anything.
  const auto events = f.seen_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "task");
  EXPECT_EQ(events[0].second.at("id"), id);
  const auto lines = f.written();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].starts_with("run "));
  // The 4 skips "run ". The page sent [] as arguments and the tray gets {}: they are made an
  // object on the way.
  EXPECT_EQ(nlohmann::json::parse(lines[0].substr(4)),
            nlohmann::json({{"id", id}, {"kind", "vpn_on"}, {"args", nlohmann::json::object()}}));

  auto unknown = f.call("task_start", {{"kind", "vpn_onn"}, {"args", nlohmann::json::object()}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no task vpn_onn");

  // "PASSWORD" two objects down and in capitals is still found. Request lines go to another
  // process, so such arguments are refused whole, before an event or a line is made.
  auto secret = f.call("task_start", {{"kind", "sign_in"}, {"args", {{"a", {{"b", {{"PASSWORD", "x"}}}}}}}});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error(), "task arguments may not hold a password");
  // Both counts are still those of the first task: a refused request leaves no trace for the page
  // or the tray.
  EXPECT_EQ(f.seen_events().size(), 1u);
  EXPECT_EQ(f.written().size(), 1u);

  // Work on this computer's own windows stays in the panel.
  auto db = f.call("task_start", {{"kind", "site_db_open"}, {"args", nlohmann::json::object()}});
  ASSERT_TRUE(db);
  EXPECT_EQ(f.written().size(), 1u);
  // A tray-started panel does not know which tasks the tray has, so it passes the request on and
  // answers that it asked, even for an id it has not seen.
  EXPECT_EQ(f.call("task_stop", {{"id", "unknown-but-plain"}}).value(), nlohmann::json({{"asked", true}}));
  EXPECT_EQ(f.written().back(), "stop unknown-but-plain");
}

// A panel on its own runs its tasks itself, and the kinds every panel runs in place too, but
// through the session's door: another process's task (here a door of its own, as the tray's is)
// gets them the tray's own outcome.
TEST(PanelTasks, ThePanelsTasksMeetTheOtherProcessesTasks) {
  // `other` and `other_args` describe the task that already holds the door and `kind` and `args`
  // the one the page starts; `by_tray` tells which sort of panel starts it.
  struct Case {
    std::string name;
    TaskKind other;
    nlohmann::json other_args;
    bool by_tray;
    std::string kind;
    nlohmann::json args;
    // "refused", "waits" (then runs once the other ends) or "stops it" (runs once the other,
    // asked to stop, ends)
    std::string outcome;
  };
  const nlohmann::json none = nlohmann::json::object();
  // The outcome depends on the pair, not on one kind: `setup` waits for a repair, while a renewal
  // beside VPN on is refused. The copy is the one case in a tray-started panel, since that kind
  // runs in place even there and so has to meet the door itself.
  const std::vector<Case> cases = {
      {"a second VPN on", TaskKind::kVpnOn, none, false, "vpn_on", none, "refused"},
      {"a renewal beside VPN on", TaskKind::kVpnOn, none, false, "renew", none, "refused"},
      {"the site's removal beside its update", TaskKind::kVmUpdate, {{"name", "shop"}}, false, "vm_remove",
       {{"name", "shop"}}, "refused"},
      {"a copy in place beside a confirmed update", TaskKind::kComponentsUpdate, {{"confirmed", true}}, true, "site_copy",
       {{"name", "shop"}, {"login", "ann"}}, "refused"},
      {"setup beside a repair", TaskKind::kRepair, none, false, "setup", none, "waits"},
      {"an update of the desktop beside a VM start", TaskKind::kVmStart, none, false, "components_update",
       {{"ids", {"desktop"}}, {"confirmed", true}}, "stops it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFixture f(c.by_tray);
    std::promise<std::string> ran;
    // A run that ends at once. Only whether and when it is called matters, and the promise tells
    // that.
    f.panel->hooks.run_task = [&](const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>&,
                                  const PublishTask& publish, const std::optional<std::string>&) {
      Task task = start_task(request.id, request.kind, request.args, 500);
      task.state = TaskState::kDone;
      task.ended = 501;
      publish(task);
      ran.set_value(request.id);
      return task;
    };
    const auto runtime = runtime_dir(f.panel->env);
    ASSERT_TRUE(runtime) << runtime.error();
    // A second door on the same runtime folder. The doors share nothing but that folder, so what
    // the panel learns of the other task has to come through it.
    TaskDoor tray(*runtime);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // The claim is the other task: it lasts as long as this optional holds it. `stopped` is the
    // flag the door raises when a newcomer asks that task to stop.
    std::optional<TaskClaim> other = tray.enter({"tray-1", c.other_args, c.other}, false, stopped).claim;
    ASSERT_TRUE(other);
    auto started = f.call("task_start", {{"kind", c.kind}, {"args", c.args}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->at("id");
    auto finished = ran.get_future();
    if (c.outcome == "refused") {
      const auto events = f.seen_events();
      // A refused task still answers with an id, and its refusal comes as the task's one event:
      // state "failed", with the task in its way named under "busy".
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].second["state"], "failed");
      EXPECT_EQ(events[0].second["result"]["busy"]["kind"], task_kind_name(c.other));
      // Waiting out 700 ms is what tells a refusal from a wait here: the run must not start later
      // either.
      EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
      EXPECT_TRUE(f.written().empty());
      continue;
    }
    if (c.outcome == "waits") {
      ASSERT_FALSE(f.seen_events().empty());
      // The page is told what the task waits for, so it can show more than a task that does not
      // move.
      EXPECT_EQ(f.seen_events()[0].second["waits_for"]["kind"], task_kind_name(c.other));
    } else {
      // The other process's task is asked to stop, and the update waits for its end.
      for (int i = 0; i < 500 && !stopped->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(stopped->load());
    }
    // While the claim is held the run must not begin, even after the other task was asked to stop:
    // asking is not its end.
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
    // Ends the other task by dropping its claim. The panel has to notice that by itself; nothing
    // else is sent to it.
    other.reset();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The run carries the id that was answered at the start, so the page can follow one task from
    // its wait to its end.
    EXPECT_EQ(finished.get(), id);
  }
}

// A lone panel's update of the programs that asks for a new start ends the running tray as the
// tray's own update would, and holds its claim until that tray is gone, so that the sessions it
// wrote down are left to the next tray.
TEST(PanelTasks, ALonePanelsUpdateThatRestartsEndsTheRunningTray) {
  PanelFixture f;
  std::promise<void> ran;
  f.panel->hooks.run_task = [&](const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>&,
                                const PublishTask& publish, const std::optional<std::string>&) {
    Task task = start_task(request.id, request.kind, request.args, 500);
    task.state = TaskState::kDone;
    // The signal for a new start is in the result: an entry with "outcome" "done" and "restart"
    // true. The task's kind alone says nothing about it.
    task.result = {{"results", {{{"id", "desktop"}, {"outcome", "done"}, {"restart", true}}}}};
    task.ended = 501;
    publish(task);
    ran.set_value();
    return task;
  };
  const auto runtime = runtime_dir(f.panel->env);
  ASSERT_TRUE(runtime) << runtime.error();
  // Holding the tray's session lock is what makes a tray appear to be running; releasing it
  // further down is that tray's end.
  auto tray = take_session_lock(*runtime, kTrayLock);
  ASSERT_TRUE(tray);
  auto started = f.call("task_start", {{"kind", "components_update"}, {"args", {{"ids", {"desktop"}}, {"confirmed", true}}}});
  ASSERT_TRUE(started) << started.error();
  ran.get_future().wait();
  const auto asked = *runtime / "tavrel-tray-restart.ask";
  for (int i = 0; i < 500 && !std::filesystem::exists(asked); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(asked));
  // The request to end is a file in the runtime folder. The whole text is compared, line end
  // included, because the tray reads it from another process.
  EXPECT_EQ(read_whole_file(asked).value_or(""), "restart\n");
  // Until the tray has ended, the update still holds the session.
  TaskDoor door(*runtime);
  // Long enough for a claim dropped too early to show; the run itself ended before the request was
  // written.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(door.claimed()->size(), 1u);
  // The tray is gone, so the claim must now go as well. A claim that stayed would keep later tasks
  // of the session out.
  tray.reset();
  for (int i = 0; i < 500 && !door.claimed()->empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(door.claimed()->empty());
}

// Checks that a task which says it cannot stop is not asked to, and the order in which `tasks`
// lists records. The run is held open on a condition variable so that both can be looked at while
// it is under way.
TEST(PanelTasks, PanelRunsListedByStartAndStoppedOnlyWhenTheyMayBe) {
  PanelFixture f;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::shared_ptr<std::atomic<bool>> seen_stop;
  f.panel->hooks.run_task = [&](const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>& stop,
                                const PublishTask& publish, const std::optional<std::string>&) {
    Task task = start_task(request.id, request.kind, request.args, 500);
    task.can_stop = false;
    // Published before `seen_stop` is set. Once the test sees the flag, the record with `can_stop`
    // false is already there for `task_stop` to find.
    publish(task);
    std::unique_lock lock(m);
    seen_stop = stop;
    cv.notify_all();
    // The predicate keeps the run in place through a spurious wake, and lets it go on if `release`
    // was set before it began to wait.
    cv.wait(lock, [&] { return release; });
    task.state = TaskState::kDone;
    task.ended = 501;
    return task;
  };
  auto started = f.call("task_start", {{"kind", "vpn_off"}, {"args", nlohmann::json::object()}});
  ASSERT_TRUE(started);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return seen_stop != nullptr; });
  }
  // "asked" false tells the page that nothing was done, and the flag the run watches must stay
  // down too.
  EXPECT_EQ(f.call("task_stop", {{"id", started->at("id")}}).value(), nlohmann::json({{"asked", false}}));
  EXPECT_FALSE(seen_stop->load());

  // Sent out of order on purpose. A record without a start counts as the earliest, so "a" comes
  // first; "b" and "d" share 200 and stay in that order; then "c" at 300 and the real run at 500.
  // The record without an id is not listed.
  emit_task_event(*f.panel, {{"id", "c"}, {"started", 300}});
  emit_task_event(*f.panel, {{"id", "a"}});
  emit_task_event(*f.panel, {{"id", "b"}, {"started", 200}});
  emit_task_event(*f.panel, {{"id", "d"}, {"started", 200}});
  emit_task_event(*f.panel, {{"started", 1}});
  auto listed = f.call("tasks").value();
  std::vector<std::string> order;
  for (const auto& r : listed) order.push_back(r.at("id"));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "c", started->at("id").get<std::string>()}));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The run's end is its last record; the runner above must not outlive this test.
  const auto running = [&] {
    std::lock_guard lock(f.panel->stop_mutex);
    return !f.panel->stop_flags.empty();
  };
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running());
  EXPECT_TRUE(f.written().empty());
}

// Of the two calls one becomes a line, in the tray's own word for the tab, "overview". The page
// gets null both times, so it cannot tell which was passed on. A panel opened by hand has no tray
// to tell and writes nothing.
TEST(PanelTasks, PanelTabTellsTheTrayItsKnownTabs) {
  PanelFixture f(true);
  EXPECT_EQ(f.call("panel_tab", {{"tab", "status"}}).value(), nullptr);
  EXPECT_EQ(f.call("panel_tab", {{"tab", "today"}}).value(), nullptr);
  EXPECT_EQ(f.written(), std::vector<std::string>{"tab overview"});
  PanelFixture by_hand;
  EXPECT_TRUE(by_hand.call("panel_tab", {{"tab", "tools"}}));
  EXPECT_TRUE(by_hand.written().empty());
}

TEST(PanelCommands, SetupPlanListsWhatIsLeftAndTheSiteChoiceAsTheWizardsMemoryHoldsIt) {
  PanelFixture f;
  // Without a context nothing runs, and the null is kept like any answer.
  EXPECT_EQ(f.call("setup_plan").value(), nullptr);
  EXPECT_EQ(f.fake.calls(), "");
  EXPECT_EQ(f.call("cached", {{"name", "setup_plan"}}).value()["data"], nullptr);

  // The plan is asked for only when the context says the program can make one, so the capability
  // is set here, under the lock that guards the context.
  Context context;
  context.caps.setup_plan = true;
  {
    std::lock_guard lock(f.panel->context_mutex);
    f.panel->context = context;
  }
  f.fake.answer("setup plan", R"({"type":"result","ok":true,"code":0,"data":{"est_seconds":90,"done":"yes","steps":[)"
                              R"({"name":"vpn","state":"done","est_seconds":5},{"name":"vm","state":"todo","est_seconds":60,"extra":1},)"
                              R"({"name":"ws","state":"failed"}]}})");
  // What must be left of the program's three steps: the finished one is dropped, the unlisted key
  // "extra" is not passed on, and a missing estimate becomes null so that each entry has the same
  // keys.
  const nlohmann::json left = {{{"name", "vm"}, {"state", "todo"}, {"est_seconds", 60}},
                               {{"name", "ws"}, {"state", "failed"}, {"est_seconds", nullptr}}};
  struct Case {
    std::optional<std::string> memory;
    bool dev_site;
  };
  // Only a true `vm` in a memory that is well-formed as a whole counts. A wrong type in another
  // key, the same key twice, or text after the object makes it count as no choice at all, even
  // where "vm" is true.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {R"({"vm":true})", true},
      {R"({"vm":false})", false},
      {R"({"vm":null,"done":true})", false},
      // A memory the wizard itself would not read chose nothing.
      {R"({"vm":true,"opened":"yes"})", false},
      {R"({"vm":false,"vm":true})", false},
      {R"({"vm":true} {})", false},
  };
  const auto memory_file = settings_path(f.panel->env).parent_path() / "wizard.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory.value_or("(no memory)"));
    // Each case starts without a memory, so the first one, and any that writes nothing, cannot
    // read what the case before it left.
    std::filesystem::remove(memory_file);
    if (c.memory) {
      std::filesystem::create_directories(memory_file.parent_path());
      ASSERT_TRUE(write_file_atomically(memory_file, *c.memory, Durability::kSynced));
    }
    // The program's 90 seconds are passed on, not added up from the steps, which would give 65.
    // Its "done" is the text "yes", which is not the boolean true and so reads as false.
    EXPECT_EQ(f.call("setup_plan").value(),
              nlohmann::json({{"left", left}, {"est_seconds", 90}, {"done", false}, {"dev_site", c.dev_site}}));
  }
  // A memory that is a link to another file is not the person's own: it chooses nothing.
  const auto elsewhere = f.home.file("elsewhere.json");
  ASSERT_TRUE(write_file_atomically(elsewhere, R"({"vm":true})", Durability::kSynced));
  std::filesystem::remove(memory_file);
  // The file behind the link holds the very text that gives true in the cases above, so only the
  // link can be the reason for false here.
  std::filesystem::create_symlink(elsewhere, memory_file);
  EXPECT_EQ(f.call("setup_plan").value()["dev_site"], false);
}

}  // namespace
}  // namespace tavrel::desktop
