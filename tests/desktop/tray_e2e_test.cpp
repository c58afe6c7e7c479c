// The built tavrel-desktop's tray on a desktop's session bus: a fake tray host
// (fake_tray_host.py) owns the StatusNotifierWatcher and the notification server, reads the
// icon's title, picture and menu over D-Bus, clicks its entries and records the notices.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/context.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "desktop/src/ops/wizard_runs.hpp"
#include "desktop/src/words/words.hpp"
#include "testing/build_dirs.hpp"
#include "tests/desktop/desktop_session.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/proc_listing.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

std::string result(const nlohmann::json& data) {
  return nlohmann::json{{"type", "result"}, {"ok", true}, {"data", data}}.dump() + "\n";
}

// A step of the fake host as a JSON array of its words, the form its steps that name a path take:
// a path with a space stays one word.
std::string step(std::initializer_list<std::string> words) { return nlohmann::json(words).dump(); }

// The fake host's wait for a task's own end in `state`, read from its record in `file`: the
// record's text holds its steps' states too, and a step is done or failed before the task is.
std::string task_ended(const std::string& file, const std::string& state) { return step({"ended", file, state}); }

// The bindings the fake host is written with; a missing one fails and names its package.
void require_python_dbus() {
  testing::require_program("python3");
  const auto r = testing::ProgramDriver("/usr/bin/python3").run({"-c", "import dbus, dbus.mainloop.glib, gi"}, Env::from_process());
  ASSERT_EQ(r.exit_code, 0) << "the tray's D-Bus tests need the Debian packages python3-dbus and python3-gi: " << r.err;
}

// Whether `holds` comes true within `limit`, looked at every 20 ms.
bool within(std::chrono::seconds limit, const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct TraySession {
  testing::TempDir dir{"tray-session"};
  testing::FakeTavrel fake;
  Env::Vars vars;
  // The tray's program; the built one unless a test starts a copy.
  std::string program = testing::binary_dir() + "/desktop/src/app/tavrel-desktop";

  // The session ends with its case: a process of it still running (a tray the wizard started for
  // the session while the test's tray was stopped becomes the session's tray and runs on) would
  // keep its session's files, and its mark in the person's folder, beside the next case's.
  ~TraySession() {
    const std::string mark = "XDG_RUNTIME_DIR=" + vars["XDG_RUNTIME_DIR"] + '\0';
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool found = true; found && std::chrono::steady_clock::now() < until;) {
      found = false;
      for (const testing::ListedProcess& process : testing::listed_processes()) {
        if (('\0' + process.file("environ")).find('\0' + mark) == std::string::npos) continue;
        found = true;
        ::kill(std::stoi(process.pid), SIGKILL);
      }
      if (found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TraySession(const TraySession&) = delete;
  TraySession& operator=(const TraySession&) = delete;

  explicit TraySession(Language language) : vars(desktop_session_vars(dir)) {
    vars["PATH"] = "/usr/bin:/bin";
    vars["LANGUAGE"] = std::string(language_tag(language));
    vars["FAKE_TAVREL_DIR"] = fake.dir().path().string();
    vars["NO_AT_BRIDGE"] = "1";  // no accessibility bus to wait for
    fake.answer("--version", result({{"version", "99.0.0"}, {"pipeline_iid", 999999999}}));
    fake.answer("describe", result({{"commands", {{{"command", "tavrel vpn status"}}, {{"command", "vm list"}},
                                                  {{"command", "components"}}}}}));
    fake.answer("doctor --no-workspace", result({{"overall", "connected"}, {"checks", nlohmann::json::array()}}));
    fake.answer("vm list", result({{"vms", {{{"name", "devbox"}, {"state", "stopped"}, {"running", false}}}}}));
    fake.answer("components", result({{"components", {{{"id", "cli"}, {"state", "outdated"}, {"available", "100.0.0"}}}}}));
    fake.answer("default", "{\"type\":\"result\",\"ok\":false,\"data\":null}\n");
    // A tray that started here before: its first start, which switches start at login on and
    // decides whether the setup wizard opens, is behind it (a test that writes its own settings
    // starts a first one).
    dir.write("config/ov.tavrel.desktop/settings.json", R"({"start_at_login_set": true, "wizard_done": true})");
  }
  // Runs the tray under the fake host with these steps; the host's answers, one a line.
  std::vector<nlohmann::json> run(const std::vector<std::string>& steps, bool actions = true, bool logind = false,
                                  bool slow_notices = false) {
    return run_program({program}, steps, actions, logind, slow_notices);
  }
  // The same with another command line of the program (a panel on its own).
  std::vector<nlohmann::json> run_program(const std::vector<std::string>& command, const std::vector<std::string>& steps,
                                          bool actions = true, bool logind = false, bool slow_notices = false) {
    {
      std::ofstream out(dir.file("steps.txt"));
      for (const std::string& step : steps) out << step << "\n";
    }
    std::vector<std::string> args = {"/usr/bin/python3", testing::source_dir() + "/tests/desktop/fake_tray_host.py"};
    if (!actions) args.push_back("--no-actions");
    if (logind) args.push_back("--logind");
    if (slow_notices) args.push_back("--slow-notices");
    args.insert(args.end(), {dir.file("steps.txt").string(), "--"});
    args.insert(args.end(), command.begin(), command.end());
    auto r = testing::ProgramDriver(testing::source_dir() + "/tests/desktop/with_display.sh")
                 .run(args, Env(vars, dir.path().string()), {}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<nlohmann::json> answers;
    for (const std::string& line : r.lines) {
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_object()) answers.push_back(std::move(value));
    }
    return answers;
  }
  // The tray's command line with the faults module preloaded (tray_faults_module.cpp), these of
  // its variables set. The loader splits LD_PRELOAD at blanks, and the build folder may hold one:
  // the module is named bare and found through the library path, which splits at colons only.
  std::vector<std::string> with_faults(const std::vector<std::string>& faults) const {
    const std::filesystem::path module(TAVREL_TRAY_FAULTS_MODULE);
    std::string library_path = module.parent_path().string();
    if (const char* kept = std::getenv("LD_LIBRARY_PATH"); kept && *kept) library_path += std::string(":") + kept;
    std::vector<std::string> command = {"/usr/bin/env", "LD_LIBRARY_PATH=" + library_path,
                                        "LD_PRELOAD=" + module.filename().string()};
    command.insert(command.end(), faults.begin(), faults.end());
    command.push_back(program);
    return command;
  }
  std::string text(Key key, Language language, const WordArgs& args = {}) { return tray_text(key, language, args); }
  std::string log() const { return dir.file("state/ov.tavrel.desktop/logs/tray.log").string(); }
};

std::vector<std::string> labels(const nlohmann::json& menu) {
  std::vector<std::string> out;
  for (const nlohmann::json& entry : menu) {
    if (entry.contains("separator")) {
      out.push_back("-");
      continue;
    }
    std::string label = entry["label"].get<std::string>();
    if (entry.contains("checked")) label += entry["checked"].get<bool>() ? " [x]" : " [ ]";
    if (!entry["enabled"].get<bool>()) label += " (off)";
    if (entry.contains("entries")) label += " {" + std::to_string(entry["entries"].size()) + "}";
    out.push_back(label);
  }
  return out;
}

TEST(DesktopTray, TheMenuOverDBusFollowsTheProgramsAnswers) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  for (const Language language : {Language::kEnglish, Language::kFrench}) {
    SCOPED_TRACE(std::string(language_tag(language)));
    TraySession s(language);
    auto t = [&](Key key, const WordArgs& args = {}) { return s.text(key, language, args); };
    const std::string update = t(Key::kUpdateTo, {{"version", "100.0.0"}});
    const auto answers = s.run({"menu " + update, "title " + t(Key::kConnected), "click " + t(Key::kQuit), "exit"});
    ASSERT_EQ(answers.size(), 3u) << nlohmann::json(answers).dump();
    EXPECT_EQ(labels(answers[0]["menu"]),
              (std::vector<std::string>{t(Key::kConnected) + " (off)", update, t(Key::kVpn) + " [x]",
                                        t(Key::kStartAtLogin) + " [ ]", t(Key::kMySite) + " {4}", t(Key::kOpenTavrel), "-",
                                        t(Key::kOpenPortal), "-",
                                        t(Key::kVersion, {{"version", desktop_version().version}}) + " (off)",
                                        t(Key::kQuit)}));
    EXPECT_EQ(labels(answers[0]["menu"][4]["entries"]),
              (std::vector<std::string>{t(Key::kSiteStopped, {{"name", "devbox"}}) + " (off)", t(Key::kStart),
                                        t(Key::kOpenSite) + " (off)", t(Key::kOpenNg) + " (off)"}));
    EXPECT_EQ(answers[1]["title"], t(Key::kTooltip, {{"state", t(Key::kConnected)}}));
    EXPECT_EQ(answers[1]["icon"], "tavrel-good");
    EXPECT_EQ(answers[2]["exit"], 0);
    EXPECT_EQ(s.dir.read("run/tavrel-wizard.show"), "quit\n");
  }
}

// A list whose members the tray cannot read is no answer: VMs that are no VM are not "no site
// yet" (no Create my site), and an outdated program beside a row that is no component offers no
// update. The entry the case waits for comes from the other answer of the same look.
TEST(DesktopTray, AListWithUnreadableMembersIsNoAnswer) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  const Language en = Language::kEnglish;
  auto t = [&](Key key, const WordArgs& args = {}) { return tray_text(key, en, args); };
  const std::string update = t(Key::kUpdateTo, {{"version", "100.0.0"}});
  const nlohmann::json newer_cli = {{"id", "cli"}, {"state", "outdated"}, {"available", "100.0.0"}};
  const nlohmann::json devbox = {{"name", "devbox"}, {"state", "stopped"}, {"running", false}};
  struct Case {
    std::string name;
    nlohmann::json vms;
    nlohmann::json components;
    // The entry waited for, then the entries the menu must and must not hold (by their start).
    std::string waited;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const Case cases[] = {
      {"no VM at all", {{"vms", nlohmann::json::array()}}, {{"components", {newer_cli}}}, update, {t(Key::kCreateVm)},
       {t(Key::kMySite)}},
      {"VMs that are no VM", {{"vms", {nullptr, 5}}}, {{"components", {newer_cli}}}, update, {},
       {t(Key::kCreateVm), t(Key::kMySite)}},
      {"a VM without a text name", {{"vms", {{{"name", 5}, {"running", true}}}}}, {{"components", {newer_cli}}}, update, {},
       {t(Key::kCreateVm), t(Key::kMySite)}},
      {"components that are no component", {{"vms", {devbox}}}, {{"components", {nullptr, nlohmann::json::object()}}},
       t(Key::kMySite), {}, {update}},
      {"a newer program beside a row that is no component", {{"vms", {devbox}}}, {{"components", {newer_cli, nullptr}}},
       t(Key::kMySite), {}, {update}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySession s(en);
    s.fake.answer("vm list", result(c.vms));
    s.fake.answer("components", result(c.components));
    const auto answers = s.run({"menu " + c.waited, "click " + t(Key::kQuit), "exit"});
    ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump();
    const std::vector<std::string> menu = labels(answers[0]["menu"]);
    const auto holds = [&](const std::string& start) {
      return std::any_of(menu.begin(), menu.end(), [&](const std::string& label) { return label.starts_with(start); });
    };
    for (const std::string& entry : c.shown) EXPECT_TRUE(holds(entry)) << entry << " in " << nlohmann::json(menu).dump();
    for (const std::string& entry : c.not_shown) EXPECT_FALSE(holds(entry)) << entry << " in " << nlohmann::json(menu).dump();
    EXPECT_EQ(answers[1]["exit"], 0);
  }
}

// The indicator makes its proxy to the host's watcher when the watcher's name is seen on the bus,
// with the connection it asked for on its own; on a loaded machine that connection can come after
// the name. The tray sees the proxy that could not be made and registers the icon with the host
// itself: the menu is there all the same.
TEST(DesktopTray, AnIconWhoseBusConnectionComesLateIsRegisteredAllTheSame) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  const std::string open = s.text(Key::kOpenTavrel, Language::kEnglish);
  const auto answers = s.run_program(s.with_faults({"TAVREL_TEST_LATE_INDICATOR_BUS=1"}),
      {"menu " + open, "click " + s.text(Key::kQuit, Language::kEnglish), "exit"});
  ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump() << s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
  EXPECT_EQ(answers[1]["exit"], 0);
  EXPECT_NE(s.dir.read("state/ov.tavrel.desktop/logs/tray.log").find("the tray's icon is registered with the tray host by the tray"), std::string::npos)
      << s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
}

// Each notice of the watch loop, from the program's answers that lead to it to what its button
// does: the notice as the server recorded it, then (where the server offers buttons) the
// ActionInvoked of its button and the task it starts or the panel section it opens. A server
// without the "actions" capability gets the same notice without a button.
TEST(DesktopTray, EachNoticeAndWhatItsButtonDoes) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  const Language en = Language::kEnglish;
  auto t = [&](Key key, const WordArgs& args = {}) { return tray_text(key, en, args); };
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string quiet_components = result({{"components", nlohmann::json::array()}});
  const std::string with_notes = result({{"commands", {{{"command", "vm list"}}, {{"command", "components"}},
                                                       {{"command", "components notes"}}}}});
  const auto vm = [](std::string state) {
    const bool running = state == "running";
    return result({{"vms", {{{"name", "devbox"}, {"state", std::move(state)}, {"running", running}}}}});
  };
  // A request file that runs a task which ends at once: the loop looks again right after it.
  const auto ask_again = [](TraySession& s, const std::string& id) {
    s.dir.write(id + ".ask", "run {\"id\":\"" + id + "\",\"kind\":\"repair\"}\n", 0600);
    return step({"move", s.dir.file(id + ".ask").string(), s.dir.file("run/tavrel-tray-" + id + ".ask").string()});
  };
  const auto calls = [](TraySession& s, int n, const std::string& what) {
    return step({"count", s.fake.dir().file("argv.log").string(), std::to_string(n), what});
  };
  const auto vm_becomes = [&](TraySession& s, const std::string& state) {
    s.fake.dir().write("later-vm", vm(state));
    return step({"move", s.fake.dir().file("later-vm").string(), s.fake.dir().file("answers/vm list").string()});
  };
  const auto& id = build_identity();
  std::string release(version_release_part(id.version));
  if (id.pipeline_iid) release += " \u00B7 build " + std::to_string(*id.pipeline_iid);

  struct Case {
    std::string name;
    // Sets the answers and settings; gives the steps that lead to the notice.
    std::function<std::vector<std::string>(TraySession&)> prepare;
    // The notice's title, body and button; an empty title: no such notice is shown.
    std::string title;
    std::string body;
    std::string action;
    std::string label;
    // What the button does: the task kind it starts, or the panel section it opens.
    std::string task;
    std::string section;
    // For a notice that is not shown: the title it would have.
    std::string not_titled = {};
  };
  std::vector<Case> cases = {
      {"the program is older than the app",
       [&](TraySession& s) {
         s.fake.answer("--version", result({{"version", "0.7.0"}, {"pipeline_iid", 1}}));
         return std::vector<std::string>{};
       },
       t(Key::kUpdate),
       t(Key::kNoteOutdated, {{"cli", "0.7.0 (build 1)"}, {"app", version_display_text(desktop_version())}}), "update",
       t(Key::kButtonUpdate), "update", ""},
      {"the portal session ended",
       [&](TraySession& s) {
         s.fake.answer("doctor --no-workspace", result({{"overall", "session_expired"}, {"checks", nlohmann::json::array()}}));
         return std::vector<std::string>{};
       },
       t(Key::kNoteSessionEnded), t(Key::kNoteSessionEndedBody), "signin-session", t(Key::kButtonSignInAgain), "sign_in",
       ""},
      {"the VPN sign-in ended",
       [&](TraySession& s) {
         s.fake.answer("doctor --no-workspace", result({{"overall", "netbird_down"}, {"checks", nlohmann::json::array()}}));
         s.fake.answer("vpn status", result({{"state", "down"}, {"reason", "needs_login"}}));
         return std::vector<std::string>{};
       },
       t(Key::kNoteVpnEnded), t(Key::kNoteVpnEndedBody), "signin-vpn", t(Key::kButtonSignInAgain), "renew", ""},
      {"the portal session ends within a day",
       [&](TraySession& s) {
         s.fake.answer("doctor --no-workspace",
                       result({{"overall", "connected"},
                               {"checks", {{{"id", "session"}, {"state", "warn"}, {"expires_at", now + 23 * 3600}}}}}));
         return std::vector<std::string>{};
       },
       t(Key::kNoteSessionEnds), t(Key::kNoteEndsBody, {{"when", tray_text_with_count(Key::kInHours, en, 23)}}),
       "signin-session", t(Key::kButtonSignIn), "sign_in", ""},
      {"the VPN sign-in ends within two days",
       [&](TraySession& s) {
         s.fake.answer("doctor --no-workspace",
                       result({{"overall", "connected"},
                               {"checks", {{{"id", "netbird_expiry"}, {"state", "ok"}, {"expires_at", now + 47 * 3600}}}}}));
         return std::vector<std::string>{};
       },
       t(Key::kNoteVpnEnds, {{"when", tray_text_with_count(Key::kInHours, en, 47)}}), t(Key::kNoteVpnEndsBody),
       "signin-vpn", t(Key::kButtonRenew), "renew", ""},
      {"the site VM stopped",
       [&](TraySession& s) {
         s.fake.answer("components", quiet_components);
         s.fake.answer("vm list", vm("running"));
         return std::vector<std::string>{"menu " + t(Key::kStop), vm_becomes(s, "stopped"), "click " + t(Key::kStop)};
       },
       t(Key::kNoteVmStopped), t(Key::kNoteVmStoppedBody, {{"name", "devbox"}}), "vm-start", t(Key::kStart), "vm_start",
       ""},
      {"a VM the hypervisor lost tells nothing",
       [&](TraySession& s) {
         s.fake.answer("components", quiet_components);
         s.fake.answer("vm list", vm("running"));
         // Past the look that found it missing (the third pass starts after it), nothing told.
         return std::vector<std::string>{"menu " + t(Key::kStop), vm_becomes(s, "missing"), "click " + t(Key::kStop),
                                         calls(s, 2, "vm list"), ask_again(s, "again"),
                                         calls(s, 3, "doctor --no-workspace"), "notices"};
       },
       "", "", "", "", "", "", t(Key::kNoteVmStopped)},
      {"the site needs repair",
       [&](TraySession& s) {
         s.fake.answer("components", quiet_components);
         s.fake.answer("vm list", vm("running"));
         s.fake.answer("doctor --no-workspace",
                       result({{"overall", "connected"},
                               {"checks", {{{"id", "site"}, {"state", "fail"}, {"details", "no answer"}}}}}));
         // The failure is told when a second look still finds it.
         return std::vector<std::string>{"menu " + t(Key::kStop), ask_again(s, "again")};
       },
       t(Key::kNoteSiteRepair), t(Key::kNoteSiteRepairBody, {{"name", "devbox"}}), "site", t(Key::kButtonOpen), "",
       "site"},
      {"what is new in this build",
       [&](TraySession& s) {
         s.fake.answer("describe", with_notes);
         s.fake.answer("components", quiet_components);
         s.fake.answer("components notes",
                       result({{"notes", {{{"commit", std::string(id.source_sha)}, {"note", {{"en", "Faster start"}}}},
                                          {{"commit", "m1d"}, {"note", {{"en", "Dark tray"}, {"fr", "Barre sombre"}}}},
                                          {{"commit", "01d"}, {"note", {{"en", "Older"}}}}}}}));
         s.dir.write("config/ov.tavrel.desktop/settings.json",
                     nlohmann::json{{"installs", {{{"commit", "01d"}, {"version", "0.7.0"}, {"build", 1}, {"at", 1}}}}}.dump());
         return std::vector<std::string>{};
       },
       t(Key::kNoteWhatsNew, {{"version", release}}), "Faster start\nDark tray", "whatsnew", t(Key::kButtonWhatsNew), "",
       "whatsnew"},
      {"updates wait",
       [&](TraySession& s) {
         s.fake.answer("components", result({{"components", {{{"id", "netbird"}, {"state", "outdated"}, {"available", "0.40.1"}},
                                                             {{"id", "cli"}, {"state", "outdated"}, {"available", "100.0.0-dev.3+abc"}}}}}));
         s.dir.write("config/ov.tavrel.desktop/settings.json", R"({"auto_update": false})");
         return std::vector<std::string>{};
       },
       t(Key::kNoteUpdatesAvailable, {{"n", 2.0}}),
       t(Key::kNoteUpdatesAvailableBody,
         {{"items", *format_message(en, "component-cli-name") + " 100.0.0, " + *format_message(en, "component-netbird-name") +
                        " 0.40.1"}}),
       "components", t(Key::kButtonOpen), "", "components"},
  };
  // The program's age is told by build numbers: a build without one never finds it older.
  if (!desktop_version().build) cases.erase(cases.begin());
  for (const bool actions : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (actions ? "" : ", a server without actions"));
      TraySession s(en);
      std::vector<std::string> steps = c.prepare(s);
      const std::string activity = s.dir.file("state/ov.tavrel.desktop/activity.json").string();
      if (!c.title.empty()) {
        steps.push_back("notice " + c.title);
        if (actions) {
          steps.push_back("invoke " + c.action);
          steps.push_back(c.task.empty() ? "children 1 --panel" : step({"contains", activity, "\"kind\":\"" + c.task + "\""}));
        }
      }
      steps.insert(steps.end(), {"click " + t(Key::kQuit), "exit"});
      const auto answers = s.run(steps, actions);
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.back()["exit"], 0);
      if (c.title.empty()) {
        const auto told = std::find_if(answers.begin(), answers.end(),
                                       [](const nlohmann::json& answer) { return answer.contains("notices"); });
        ASSERT_NE(told, answers.end()) << nlohmann::json(answers).dump();
        for (const nlohmann::json& notice : (*told)["notices"]) EXPECT_NE(notice["summary"], c.not_titled);
        continue;
      }
      const nlohmann::json* notice = nullptr;
      for (const nlohmann::json& answer : answers) {
        if (answer.contains("notice")) notice = &answer["notice"];
      }
      ASSERT_NE(notice, nullptr) << nlohmann::json(answers).dump();
      EXPECT_EQ((*notice)["summary"], c.title);
      EXPECT_EQ((*notice)["body"], c.body);
      EXPECT_EQ((*notice)["actions"], actions ? nlohmann::json::array({c.action, c.label}) : nlohmann::json::array());
      if (!actions) continue;
      if (c.task.empty()) {
        const nlohmann::json panel = {{"args", {"--panel", c.section}}, {"tray", "1"}};
        EXPECT_EQ(answers[answers.size() - 2]["children"], nlohmann::json::array({panel}));
      }
    }
  }
}

// A notification server that answers a notice late (a desktop program that is also the tray's
// host may be asking for the tray's menu meanwhile) never holds the tray's menu: Quit is taken
// while the notice's answer is still out.
TEST(DesktopTray, ALateNotificationServerNeverHoldsTheMenu) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("doctor --no-workspace", result({{"overall", "session_expired"}, {"checks", nlohmann::json::array()}}));
  const auto started = std::chrono::steady_clock::now();
  const auto answers = s.run({"notice " + s.text(Key::kNoteSessionEnded, Language::kEnglish), "click Quit", "exit"},
                             true, false, true);
  ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump();
  EXPECT_EQ(answers[1]["exit"], 0);
  // The server answers 20 seconds after the notice.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// The app-update notice's button updates the desktop program, unless another process holds the
// setup lock: then it opens the components page and starts nothing.
TEST(DesktopTray, TheAppUpdateButtonWaitsForABusySetup) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  const Language en = Language::kEnglish;
  auto t = [&](Key key, const WordArgs& args = {}) { return tray_text(key, en, args); };
  for (const bool setup_runs : {false, true}) {
    SCOPED_TRACE(setup_runs ? "the setup runs" : "nothing runs");
    TraySession s(en);
    s.fake.answer("components",
                  result({{"components", {{{"id", "desktop"}, {"state", "outdated"}, {"available", "9.9.9"},
                                           {"update", {{"command", "tavrel components update desktop"}}}}}}}));
    s.dir.write("config/ov.tavrel.desktop/settings.json", R"({"auto_update": false})");
    std::optional<SessionLock> setup;
    if (setup_runs) {
      setup = take_session_lock(s.dir.file("run"), kSetupLock);
      ASSERT_TRUE(setup);
    }
    const std::string activity = s.dir.file("state/ov.tavrel.desktop/activity.json").string();
    const std::string title = t(Key::kNoteAppUpdate, {{"version", "9.9.9"}});
    const auto answers =
        s.run({"notice " + title, "invoke app-update",
               setup_runs ? "children 1 --panel" : step({"contains", activity, "\"kind\":\"components_update\""}),
               "click " + t(Key::kQuit), "exit"});
    ASSERT_EQ(answers.size(), setup_runs ? 3u : 2u) << nlohmann::json(answers).dump();
    EXPECT_EQ(answers[0]["notice"]["body"], t(Key::kNoteAppUpdateBody));
    EXPECT_EQ(answers[0]["notice"]["actions"], nlohmann::json::array({"app-update", t(Key::kButtonUpdateApp)}));
    if (setup_runs) {
      const nlohmann::json panel = {{"args", {"--panel", "components"}}, {"tray", "1"}};
      EXPECT_EQ(answers[1]["children"], nlohmann::json::array({panel}));
      EXPECT_FALSE(s.dir.exists("state/ov.tavrel.desktop/activity.json"));
    } else {
      EXPECT_NE(s.dir.read("state/ov.tavrel.desktop/activity.json").find(R"("args":{"ids":["desktop"]})"),
                std::string::npos);
    }
  }
}

TEST(DesktopTray, RequestFilesRunTasksForTheirRequester) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  // The requester makes its .task file and asks; a planted link is not read.
  s.dir.write("run/tavrel-tray-asker-1.task", "{}", 0600);
  s.dir.write("run/tavrel-tray-p1.ask",
              "run {\"id\":\"asker-1\",\"kind\":\"repair\",\"args\":{\"how\":\"full\",\"password\":\"pw\"}}\n", 0600);
  s.dir.write("elsewhere.txt", "run {\"id\":\"planted\",\"kind\":\"repair\"}\n", 0600);
  std::filesystem::create_symlink(s.dir.file("elsewhere.txt"), s.dir.file("run/tavrel-tray-link.ask"));
  // Read first: a "site" line nested 200,000 deep, which the tray refuses before anything walks it.
  s.dir.write("run/tavrel-tray-deep.ask",
              "site {\"data\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"at\":1}\n", 0600);
  const std::string task = s.dir.file("run/tavrel-tray-asker-1.task").string();
  const auto answers = s.run({task_ended(task, "failed"), "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 1u) << nlohmann::json(answers).dump();
  const std::string record = s.dir.read("run/tavrel-tray-asker-1.task");
  EXPECT_TRUE(record.starts_with(R"({"id":"asker-1","kind":"repair","args":{"how":"full"},"long":true,)")) << record;
  EXPECT_EQ(record.find("pw"), std::string::npos);
  EXPECT_FALSE(s.dir.exists("run/tavrel-tray-p1.ask"));
  EXPECT_FALSE(s.dir.exists("run/tavrel-tray-deep.ask"));
  EXPECT_TRUE(std::filesystem::is_symlink(s.dir.file("run/tavrel-tray-link.ask")));
  EXPECT_FALSE(s.dir.exists("run/tavrel-tray-planted.task"));
  EXPECT_EQ(s.dir.read("state/ov.tavrel.desktop/activity.json").find("planted"), std::string::npos);
}

// A task of the tray runs the program: its step lines move the record in its .task file, the
// end marks every step done and the VM's steps' durations are kept beside the settings.
TEST(DesktopTray, ATaskFollowsTheProgramsLinesToItsEnd) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("vm up --name devbox",
                "{\"type\":\"step\",\"key\":\"vm.starting\"}\n@sleep 300\n"
                "{\"type\":\"step\",\"message\":\"waiting for Windows to answer\"}\n" +
                    result({{"name", "devbox"}, {"site", {{"url", "https://devbox.site"}}}}));
  s.dir.write("run/tavrel-tray-asker-2.task", "{}", 0600);
  s.dir.write("run/tavrel-tray-p2.ask", "run {\"id\":\"asker-2\",\"kind\":\"vm_start\",\"args\":{\"name\":\"devbox\"}}\n",
              0600);
  const std::string task = s.dir.file("run/tavrel-tray-asker-2.task").string();
  const auto answers = s.run({task_ended(task, "done"), "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 1u) << nlohmann::json(answers).dump();
  const nlohmann::json record = nlohmann::json::parse(s.dir.read("run/tavrel-tray-asker-2.task"));
  EXPECT_EQ(record["result"]["name"], "devbox");
  EXPECT_EQ(record["result"]["site"]["url"], "https://devbox.site");
  ASSERT_EQ(record["steps"].size(), 4u);
  for (const nlohmann::json& step : record["steps"]) EXPECT_EQ(step["state"], "done") << step.dump();
  const nlohmann::json times = nlohmann::json::parse(s.dir.read("config/ov.tavrel.desktop/step-times.json"));
  EXPECT_TRUE(times["vm_start"].contains("vm.starting")) << times.dump();
}

// A task whose program prints a burst of lines before its result, more than a pipe holds, and
// exits: every line is read behind the tray's publishing of each, and the result with them.
TEST(DesktopTray, ABurstOfLinesBeforeTheResultIsNotLost) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  // Twice what the pipe holds; each line is published as the task's record, which takes the tray
  // a moment.
  std::string burst;
  for (int i = 0; i < 6000; ++i) burst += "{\"type\":\"log\",\"n\":1}\n";
  s.fake.answer("vm up --name devbox", burst + result({{"name", "devbox"}}) + "@exit 0\n");
  s.dir.write("run/tavrel-tray-asker-3.task", "{}", 0600);
  s.dir.write("run/tavrel-tray-p3.ask", "run {\"id\":\"asker-3\",\"kind\":\"vm_start\",\"args\":{\"name\":\"devbox\"}}\n",
              0600);
  const std::string task = s.dir.file("run/tavrel-tray-asker-3.task").string();
  // A task that ended without its result would read "failed" here, and the step would not come.
  const auto answers = s.run({task_ended(task, "done"), "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 1u) << nlohmann::json(answers).dump() << s.dir.read("run/tavrel-tray-asker-3.task").substr(0, 400);
  const nlohmann::json record = nlohmann::json::parse(s.dir.read("run/tavrel-tray-asker-3.task"));
  EXPECT_EQ(record["state"], "done") << record.dump();
  EXPECT_EQ(record["result"]["name"], "devbox") << record.dump();
}

// A second click on the VPN's entry while its first task runs starts no second `tavrel vpn`: it
// is refused with the busy notice.
TEST(DesktopTray, ASecondVpnClickIsRefusedWhileTheFirstRuns) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  // The first runs until the test lets it end (a VPN change is not stopped by the quit).
  s.fake.answer("vpn down", "@wait go\n");
  s.dir.write("go", "");
  const std::string vpn = s.text(Key::kVpn, Language::kEnglish);
  const std::string calls = s.fake.dir().file("argv.log").string();
  const auto answers = s.run({"menu " + vpn, "click " + vpn, step({"count", calls, "1", "vpn down"}), "click " + vpn,
                              "notice " + s.text(Key::kNoteSiteBusy, Language::kEnglish),
                              step({"move", s.dir.file("go").string(), s.fake.dir().file("go").string()}), "click Quit",
                              "exit"});
  ASSERT_EQ(answers.size(), 3u) << nlohmann::json(answers).dump();
  const std::string all = s.fake.calls();
  EXPECT_EQ(all.find("vpn down"), all.rfind("vpn down")) << all;
  EXPECT_EQ(answers[2]["exit"], 0);
}

// A session where the VPN is off (its program missing, so the Overview's first action is the
// repair) and the site's VM stopped; its panels press their buttons through the accessibility bus.
struct ClassesSession : TraySession {
  ClassesSession() : TraySession(Language::kEnglish) {
    vars.erase("NO_AT_BRIDGE");
    fake.answer("describe", result({{"commands", {{{"command", "tavrel vpn status"}}, {{"command", "tavrel doctor"}},
                                                  {{"command", "vm list"}}, {{"command", "components"}}}}}));
    fake.answer("doctor --no-workspace",
                result({{"overall", "netbird_down"},
                        {"checks", {{{"id", "netbird_connected"}, {"state", "fail"}, {"summary", "Netbird is not connected"}}}}}));
    fake.answer("vpn status", result({{"state", "down"}, {"reason", "not_installed"}}));
    fake.answer("whoami", result({{"username", "ana"}, {"portal", "https://portal.example"}, {"roles", nlohmann::json::array()}}));
    // Each task runs until the test lets it end (a VM start until it is stopped).
    fake.answer("vpn up", "@wait go-vpn\n" + result(nlohmann::json::object()));
    fake.answer("connect --no-workspace", "@wait go-repair\n" + result({{"steps", nlohmann::json::array()}}));
    fake.answer("vm up --name devbox", "@hang\n");
    fake.answer("components update desktop",
                result({{"results", {{{"id", "desktop"}, {"outcome", "done"}, {"restart", false}}}}}));
    for (const char* go : {"go-vpn", "go-repair"}) dir.write(go, "");
  }
  // A request to the tray written later by the host (`move`), with the task file the tray keeps.
  std::string request(const std::string& id, const std::string& kind, const nlohmann::json& args = nlohmann::json::object()) {
    dir.write("run/tavrel-tray-" + id + ".task", "", 0600);
    dir.write("pending/" + id + ".ask",
              "run " + nlohmann::json{{"id", id}, {"kind", kind}, {"args", args}}.dump() + "\n", 0600);
    return step({"move", dir.file("pending/" + id + ".ask").string(), dir.file("run/tavrel-tray-" + id + ".ask").string()});
  }
  std::string release(const char* go) { return step({"move", dir.file(go).string(), fake.dir().file(go).string()}); }
  std::string task_file(const std::string& id) { return dir.file("run/tavrel-tray-" + id + ".task").string(); }
};

// A panel no tray started runs its tasks itself, and the tray runs its own, but one task of each
// class runs in the session, whoever asked: the tray refuses a second VPN task and the site's
// removal beside the panel's, and its elevated ones wait for the one that runs; the update of the
// programs stops the panel's task before it runs; the panel's page turns the class's buttons off.
TEST(DesktopTasks, ALonePanelBesideTheTrayKeepsEachClassToOneTask) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  ClassesSession s;
  const std::string calls = s.fake.dir().file("argv.log").string();
  const std::string open = s.text(Key::kOpenTavrel, Language::kEnglish);
  const auto answers = s.run({"menu " + open, "lone overview", "press Turn on VPN", step({"count", calls, "1", "vpn up"}),
                              // A second VPN task.
                              s.request("t-vpn", "vpn_on"), task_ended(s.task_file("t-vpn"), "failed"),
                              // An elevated one of the VPN client waits for it.
                              s.request("t-repair", "repair"), step({"contains", s.task_file("t-repair"), "\"waits_for\":{"}),
                              "off Turn on VPN", s.release("go-vpn"), step({"count", calls, "1", "connect --no-workspace"}),
                              // The site's removal beside its start.
                              "press Start", step({"count", calls, "1", "vm up --name devbox"}),
                              s.request("t-remove", "vm_remove", {{"name", "devbox"}}),
                              task_ended(s.task_file("t-remove"), "failed"),
                              // An update of the programs waits for the elevated repair, then stops the VM start.
                              s.request("t-update", "components_update", {{"ids", {"desktop"}}, {"confirmed", true}}),
                              step({"contains", s.task_file("t-update"), "\"waits_for\":{\"args\":{},\"kind\":\"repair\"}"}),
                              s.release("go-repair"), step({"count", calls, "1", "components update desktop"}),
                              task_ended(s.task_file("t-repair"), "done"), task_ended(s.task_file("t-update"), "done"),
                              "click Quit", "exit"});
  ASSERT_FALSE(answers.empty()) << s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
  EXPECT_EQ(answers.back()["exit"], 0) << nlohmann::json(answers).dump();
  const auto record = [&](const std::string& id) { return nlohmann::json::parse(s.dir.read("run/tavrel-tray-" + id + ".task")); };
  EXPECT_EQ(record("t-vpn")["result"]["busy"]["kind"], "vpn_on");
  EXPECT_EQ(record("t-remove")["result"]["busy"]["kind"], "vm_start");
  EXPECT_EQ(record("t-repair")["state"], "done") << record("t-repair").dump();
  EXPECT_EQ(record("t-update")["state"], "done") << record("t-update").dump();
  const std::string all = s.fake.calls();
  for (const char* once : {"vpn up", "connect --no-workspace", "vm up --name devbox", "components update"}) {
    EXPECT_EQ(all.find(once), all.rfind(once)) << once << "\n" << all;
  }
  EXPECT_EQ(all.find("vm rm"), std::string::npos) << all;
  const std::string tray = s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
  EXPECT_NE(tray.find("stopping the running tasks for the update: vm_start"), std::string::npos) << tray;
  const std::string panel = s.dir.read("state/ov.tavrel.desktop/logs/panel.log");
  EXPECT_NE(panel.find("tavrel vm up stopped"), std::string::npos) << panel;
  EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return fake_processes_left(s.fake).empty(); }))
      << nlohmann::json(fake_processes_left(s.fake)).dump();
}

// Panels on their own, without a tray: the second panel's VPN buttons are off while the first
// panel's VPN task runs, and the first panel's repair, elevated, waits for that task to end.
TEST(DesktopTasks, LonePanelsAloneKeepEachClassToOneTask) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  ClassesSession s;
  const std::string calls = s.fake.dir().file("argv.log").string();
  const auto answers = s.run_program({s.program, "--panel", "overview"},
                                     {"press Turn on VPN", step({"count", calls, "1", "vpn up"}), "lone overview",
                                      "off Turn on VPN", "press Repair", "sleep 2",
                                      step({"count", calls, "0", "connect --no-workspace"}), s.release("go-vpn"),
                                      step({"count", calls, "1", "connect --no-workspace"}), s.release("go-repair"), "sleep 1",
                                      "kill TERM", "exit"});
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back()["exit"], 0) << nlohmann::json(answers).dump();
  const std::string all = s.fake.calls();
  EXPECT_EQ(all.find("vpn up"), all.rfind("vpn up")) << all;
  const std::string panel = s.dir.read("state/ov.tavrel.desktop/logs/panel.log");
  EXPECT_NE(panel.find("repair waits for another elevated task to end"), std::string::npos) << panel;
  EXPECT_NE(panel.find("repair starts: what it waited for ended"), std::string::npos) << panel;
}

TEST(DesktopTray, ClicksSwitchStartAtLoginAndStartTasksThatTellTheirEnd) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  for (const bool actions : {true, false}) {
    SCOPED_TRACE(actions ? "server with actions" : "server without actions");
    TraySession s(Language::kEnglish);
    auto t = [&](Key key, const WordArgs& args = {}) { return s.text(key, Language::kEnglish, args); };
    const std::string entry = s.dir.file("config/autostart/ov.tavrel.desktop.desktop").string();
    const std::string update = t(Key::kUpdateTo, {{"version", "100.0.0"}});
    const auto answers = s.run({"menu " + update, "click " + t(Key::kStartAtLogin), step({"exists", entry}),
                                "menu " + t(Key::kStartAtLogin), "click " + t(Key::kStartAtLogin), step({"gone", entry}),
                                "click " + update, "notice " + t(Key::kTaskUpdate), "click " + t(Key::kQuit), "exit"},
                               actions);
    ASSERT_EQ(answers.size(), 4u) << nlohmann::json(answers).dump();
    // The check mark follows the entry's file.
    EXPECT_EQ(labels(answers[0]["menu"])[3], t(Key::kStartAtLogin) + " [ ]");
    EXPECT_EQ(labels(answers[1]["menu"])[3], t(Key::kStartAtLogin) + " [x]");
    const nlohmann::json& notice = answers[2]["notice"];
    EXPECT_EQ(notice["summary"], t(Key::kNoteTaskFailed, {{"task", t(Key::kTaskUpdate)}}));
    EXPECT_EQ(notice["body"], t(Key::kNoteDetails));
    EXPECT_EQ(notice["app"], "Tavrel");
    EXPECT_EQ(notice["desktop_entry"], "ov.tavrel.desktop");
    EXPECT_NE(notice["image"].get<std::string>().find("icon.png"), std::string::npos);
    const nlohmann::json buttons = actions ? nlohmann::json::array({"open", t(Key::kButtonOpen)}) : nlohmann::json::array();
    EXPECT_EQ(notice["actions"], buttons);
    EXPECT_EQ(answers[3]["exit"], 0);
    // The "update" entry ran the program's own update task, which the fake program refuses.
    EXPECT_NE(s.dir.read("state/ov.tavrel.desktop/activity.json").find("\"kind\":\"update\""), std::string::npos);
  }
}

TEST(DesktopTray, OpeningTwiceShowsTheOnePanel) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  const std::string open = s.text(Key::kOpenTavrel, Language::kEnglish);
  const auto answers = s.run({"menu " + open, "click " + open, "children 1 --panel",
                              step({"contains", s.log(), "the panel opens on overview"}), "click " + open,
                              step({"contains", s.log(), "the open panel is shown on overview"}), "children 1 --panel",
                              "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 4u) << nlohmann::json(answers).dump();
  const nlohmann::json panel = {{"args", {"--panel", "overview"}}, {"tray", "1"}};
  EXPECT_EQ(answers[1]["children"], nlohmann::json::array({panel}));
  EXPECT_EQ(answers[2]["children"], answers[1]["children"]);  // the same child, shown again
  EXPECT_EQ(answers[3]["exit"], 0);
}

// Task lines go to the panel through a queue of their own: a panel that does not read, is
// stopped or has exited never holds up the tray. After more than 1 MiB of task lines "Open Tavrel"
// is still answered, the request scan still runs, and the tray quits.
TEST(DesktopTray, APanelThatDoesNotReadNeverHoldsUpTheTray) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  struct Case {
    const char* name;
    std::vector<std::string> panel;
    // How many times the log says the answer to the second "Open Tavrel".
    int times;
    const char* answered;
  };
  const std::vector<Case> cases = {
      {"a panel that does not read", {}, 1, "the open panel is shown on overview"},
      {"a stopped panel", {"signal STOP --panel"}, 1, "the open panel is shown on overview"},
      {"a panel that has exited", {"signal KILL --panel", "children 0 --panel"}, 2, "the panel opens on overview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySession s(Language::kEnglish);
    const std::string open = s.text(Key::kOpenTavrel, Language::kEnglish);
    std::string requests;
    for (int i = 0; i < 10; ++i) {
      requests += "run {\"id\":\"flood-" + std::to_string(i) + "\",\"kind\":\"repair\",\"args\":{\"how\":\"" +
                  std::string(56 * 1024, 'x') + "\"}}\n";
    }
    s.dir.write("flood.ask", requests, 0600);
    s.dir.write("later.ask", "run {\"id\":\"later\",\"kind\":\"repair\"}\n", 0600);
    const std::string activity = s.dir.file("state/ov.tavrel.desktop/activity.json").string();
    std::vector<std::string> steps = {"menu " + open, "click " + open, "children 1 --panel"};
    steps.insert(steps.end(), c.panel.begin(), c.panel.end());
    steps.insert(steps.end(),
                 {step({"move", s.dir.file("flood.ask").string(), s.dir.file("run/tavrel-tray-flood.ask").string()}),
                  step({"contains", activity, "\"id\":\"flood-9\""}),
                  step({"move", s.dir.file("later.ask").string(), s.dir.file("run/tavrel-tray-later.ask").string()}),
                  step({"contains", activity, "\"id\":\"later\""}), "click " + open, step({"count", s.log(), std::to_string(c.times), c.answered}),
                  "click Quit", "exit"});
    const auto answers = s.run(steps);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back()["exit"], 0) << nlohmann::json(answers).dump();
  }
}

// The tray runs all session long: it never maps the web engine, which only the panel's and the
// wizard's windows open (the module the program carries). GTK mapped shows the list is the tray's own.
TEST(DesktopTray, TheTrayAtRestMapsNoWebEngine) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  const std::string connected = s.text(Key::kConnected, Language::kEnglish);
  const auto answers = s.run({"title " + connected, "sleep 2", "maps", "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 3u) << nlohmann::json(answers).dump();
  const auto maps = answers[1]["maps"].get<std::vector<std::string>>();
  const auto mapped = [&](std::string_view stem) {
    return std::any_of(maps.begin(), maps.end(), [&](const std::string& name) { return name.starts_with(stem); });
  };
  EXPECT_TRUE(mapped("libgtk-3.so")) << nlohmann::json(maps).dump();
  for (const char* engine : {"libwebkit2gtk", "libjavascriptcoregtk", "libtavrel_desktop_web", "memfd:tavrel-desktop-web", "libsoup-3"}) {
    EXPECT_FALSE(mapped(engine)) << engine << " in " << nlohmann::json(maps).dump();
  }
  EXPECT_EQ(answers[2]["exit"], 0);
}

// Quitting stops the looks in flight: a doctor that hangs, and what it started, end with the tray.
TEST(DesktopTray, QuittingEndsTheLooksInFlight) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("doctor --no-workspace", "@grandchild\n@hang\n");
  const auto answers = s.run({step({"exists", s.fake.dir().file("grandchild.pid").string()}), "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 1u) << nlohmann::json(answers).dump();
  EXPECT_EQ(answers[0]["exit"], 0);
  const std::string pid = s.fake.read("grandchild.pid");
  std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  EXPECT_TRUE(text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) << text;
}

// However the tray is ended, the menu's Quit, a signal (a logout, `kill`), its display going away
// or a fatal signal where it has a handler (error reports on), it stops every run it started
// before it exits: a task's (`vm up`, with what it left running) and a look's (a `doctor` that
// hangs).
TEST(DesktopTray, EveryWayTheTrayEndsStopsItsRuns) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  struct Case {
    std::string name;
    std::string end;  // the host's step
    int exit;         // the tray's exit code, minus the signal that ended it
    bool reports;     // error reports on: a fatal signal's handler reports it too
    // Sign-ins that each keep a process of their own running beside the VM start: more children
    // than one block of the list of their groups holds.
    int sign_ins = 0;
  };
  const Case cases[] = {
      {"the menu's Quit", "click Quit", 0, false},
      {"SIGTERM", "kill TERM", 0, false},
      {"SIGINT", "kill INT", 0, false},
      {"SIGHUP", "kill HUP", 0, false},
      {"the display closed", "display-end", 1, false},
      {"a fatal signal, handled", "kill SEGV", -SIGSEGV, true},
      {"a fatal signal, error reports off", "kill SEGV", -SIGSEGV, false},
      // Signals no loop of the tray's handles: each ends the runs, then the tray as it would.
      {"SIGQUIT", "kill QUIT", -SIGQUIT, false},
      {"SIGALRM", "kill ALRM", -SIGALRM, false},
      {"SIGUSR1", "kill USR1", -SIGUSR1, false},
      {"SIGUSR2", "kill USR2", -SIGUSR2, false},
      // Every other signal whose default ends a process: limits of the session, timers, the
      // real-time range.
      {"SIGXFSZ, a log at the file-size limit", "kill XFSZ", -SIGXFSZ, false},
      {"SIGXCPU, the CPU limit", "kill XCPU", -SIGXCPU, false},
      {"SIGPROF", "kill PROF", -SIGPROF, false},
      {"SIGVTALRM", "kill VTALRM", -SIGVTALRM, false},
      {"SIGPWR", "kill PWR", -SIGPWR, false},
      {"SIGSYS", "kill SYS", -SIGSYS, false},
      {"SIGTRAP", "kill TRAP", -SIGTRAP, false},
      {"SIGSTKFLT", "kill STKFLT", -SIGSTKFLT, false},
      {"SIGIO", "kill IO", -SIGIO, false},
      {"SIGRTMIN", "kill RTMIN", -SIGRTMIN, false},
      {"SIGRTMAX", "kill RTMAX", -SIGRTMAX, false},
      {"SIGQUIT with more runs than a block of the list", "kill QUIT", -SIGQUIT, false, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySession s(Language::kEnglish);
    s.fake.answer("doctor --no-workspace", "@hang\n");
    s.fake.answer("vm up --name devbox", "@grandchild\n@hang\n");
    s.fake.answer("login", "@grandchild\n@hang\n");
    const std::string calls = s.fake.dir().file("argv.log").string();
    std::vector<std::string> steps = {step({"count", calls, "1", "doctor --no-workspace"})};
    if (c.reports) {
      s.vars.erase("TAVREL_NO_ERROR_REPORTS");
      s.fake.answer("errors status", result({{"on", true}, {"desktop", "https://key@tracker.invalid/7"}}));
      s.fake.answer("errors send", "@stdin\n");
      // The handler is set once the status is read.
      steps.insert(steps.end(), {step({"count", calls, "1", "errors status"}), "sleep 1"});
    }
    s.dir.write("run/tavrel-tray-p1.ask", "run {\"id\":\"asker-1\",\"kind\":\"vm_start\",\"args\":{\"name\":\"devbox\"}}\n",
                0600);
    steps.push_back(step({"exists", s.fake.dir().file("grandchild.pid").string()}));
    if (c.sign_ins > 0) {
      std::string lines;
      for (int i = 0; i < c.sign_ins; ++i) lines += "run {\"id\":\"in-" + std::to_string(i) + "\",\"kind\":\"sign_in\"}\n";
      s.dir.write("run/tavrel-tray-many.ask", lines, 0600);
      steps.push_back(step({"count", calls, std::to_string(c.sign_ins), "login"}));
    }
    steps.insert(steps.end(), {c.end, "exit"});
    const auto answers = s.run(steps);
    ASSERT_EQ(answers.size(), 1u) << nlohmann::json(answers).dump();
    EXPECT_EQ(answers[0]["exit"], c.exit);
    EXPECT_EQ(fake_processes_left(s.fake), std::vector<std::string>{}) << s.fake.calls();
  }
}

// A development run that printed its result and stays is waited for until a confirmed update
// asks it to stop: then its cleanup bound holds, the run is ended at it with its result's reading
// ("stopped", not a cleanup that timed out), the update starts, and nothing is left at the quit.
// The bound, a minute, is shortened to three seconds for the test.
TEST(DesktopTray, AnUpdateEndsADevelopmentRunThatAnsweredAndStays) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.vars["TAVREL_DESKTOP_TEST_DEV_CLEANUP_MS"] = "3000";
  s.fake.answer("dev tavrelng --target site --run --clone",
                nlohmann::json{{"type", "result"}, {"ok", true}, {"code", 0}, {"data", {{"stopped", true}}}}.dump() +
                    "\n@stdin\n@hang\n");
  s.dir.write("run/tavrel-tray-dev.task", "{}", 0600);
  s.dir.write("run/tavrel-tray-p6.ask", "run {\"id\":\"dev\",\"kind\":\"site_dev\",\"args\":{\"dir\":\"\",\"name\":\"shop\"}}\n",
              0600);
  s.dir.write("update.ask",
              "run {\"id\":\"up\",\"kind\":\"components_update\",\"args\":{\"ids\":[\"desktop\"],\"confirmed\":true}}\n", 0600);
  const std::string calls = s.fake.dir().file("argv.log").string();
  const std::string task = s.dir.file("run/tavrel-tray-dev.task").string();
  const auto answers =
      s.run({step({"count", calls, "1", "dev tavrelng"}), "sleep 1",
             step({"move", s.dir.file("update.ask").string(), s.dir.file("run/tavrel-tray-update.ask").string()}),
             step({"contains", s.fake.dir().file("stdin.txt").string(), "stop"}),
             task_ended(task, "stopped"), step({"count", calls, "1", "components update"}),
             "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 1u) << nlohmann::json(answers).dump() << s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
  EXPECT_EQ(answers[0]["exit"], 0);
  const nlohmann::json record = nlohmann::json::parse(s.dir.read("run/tavrel-tray-dev.task"));
  EXPECT_EQ(record["result"], (nlohmann::json{{"stopped", true}})) << record.dump();
  EXPECT_EQ(s.fake.read("stdin.txt"), "stop\n");
  EXPECT_EQ(fake_processes_left(s.fake), std::vector<std::string>{}) << s.fake.calls();
}

// A failed automatic update reaches error tracking as a warning of the tray's, its problem named.
TEST(DesktopTray, AFailedAutomaticUpdateIsReportedAsAWarning) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.vars.erase("TAVREL_NO_ERROR_REPORTS");
  s.fake.answer("errors status", result({{"on", true}, {"desktop", "https://key@tracker.invalid/7"}}));
  s.fake.answer("errors send", "@stdin\n");
  // The listing that starts the update waits until the client has started.
  s.fake.answer("components",
                "@wait go\n" + result({{"components", {{{"id", "netbird"}, {"state", "outdated"}, {"available", "0.40.1"},
                                                         {"update", {{"command", "tavrel components update netbird"}}}}}}}));
  s.dir.write("go", "");
  const std::string calls = s.fake.dir().file("argv.log").string();
  const std::string sent = s.fake.dir().file("stdin.txt").string();
  const auto answers = s.run({step({"count", calls, "1", "errors status"}), "sleep 1",
                              step({"move", s.dir.file("go").string(), s.fake.dir().file("go").string()}),
                              step({"contains", sent, "auto_update"}), "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 1u) << nlohmann::json(answers).dump();
  std::optional<nlohmann::json> warning;
  std::istringstream lines(s.fake.read("stdin.txt"));
  for (std::string line; std::getline(lines, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("level")) warning = std::move(value);
  }
  ASSERT_TRUE(warning) << s.fake.read("stdin.txt");
  EXPECT_EQ((*warning)["level"], "warning");
  EXPECT_EQ((*warning)["tags"], (nlohmann::json{{"side", "tray"}, {"problem", "auto_update"}}));
  EXPECT_TRUE((*warning)["message"]["formatted"].get<std::string>().starts_with(R"(the automatic update of ["netbird"] failed: )"))
      << warning->dump();
}

// The tray's panel ends with the tray, and its runs with it: the tray's Quit closes the panel's
// input while the panel's questions hang, and the display's end ends both. A panel whose web
// process is killed loads its page again once, and closes on a second kill; one killed while it
// still starts (before the page asked anything) starts the window again; none of the runs is left.
TEST(DesktopTray, QuittingEndsThePanelsRunsToo) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  struct Case {
    std::string name;
    std::vector<std::string> end;
    int exit;
  };
  const Case cases[] = {
      {"the menu's Quit", {"click Quit"}, 0},
      {"the display closed", {"display-end"}, 1},
      {"the web process killed twice", {"engine-kill", "page again", "engine-kill", "children 0 --panel", "click Quit"}, 0},
      {"the web process killed as it starts", {"engine-kill", "page again", "children 1 --panel", "click Quit"}, 0},
      // Signals no loop of the panel's handles end its runs with it.
      {"the panel ended by SIGQUIT", {"signal QUIT --panel", "children 0 --panel", "click Quit"}, 0},
      // The web engine takes SIGUSR1 for itself: the panel dies of the crash it makes there.
      {"the panel ended by SIGUSR1", {"signal USR1 --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGALRM", {"signal ALRM --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGUSR2", {"signal USR2 --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGXFSZ", {"signal XFSZ --panel", "children 0 --panel", "click Quit"}, 0},
      // The web engine suspends its own threads with SIGXCPU: the panel lives on, and its runs end
      // with the tray's quit.
      {"the panel given SIGXCPU, the web engine's", {"signal XCPU --panel", "sleep 2", "children 1 --panel", "click Quit"}, 0},
      {"the panel ended by SIGPROF", {"signal PROF --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGVTALRM", {"signal VTALRM --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGPWR", {"signal PWR --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGSYS", {"signal SYS --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGTRAP", {"signal TRAP --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGSTKFLT", {"signal STKFLT --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGIO", {"signal IO --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGRTMIN", {"signal RTMIN --panel", "children 0 --panel", "click Quit"}, 0},
      {"the panel ended by SIGRTMAX", {"signal RTMAX --panel", "children 0 --panel", "click Quit"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySession s(Language::kEnglish);
    s.fake.answer("whoami", "@grandchild\n@hang\n");
    const std::string open = s.text(Key::kOpenTavrel, Language::kEnglish);
    const std::string calls = s.fake.dir().file("argv.log").string();
    const bool at_start = c.name.ends_with("as it starts");
    std::vector<std::string> steps = {"menu " + open, "click " + open, "children 1 --panel"};
    if (!at_start) steps.push_back(step({"count", calls, "2", "whoami"}));
    // The page, loaded again or in the window started again, has asked the program something:
    // its new web process is past its start.
    const std::string page_again =
        step({"after", s.dir.file("state/ov.tavrel.desktop/logs/panel.log").string(), "the page's web process ended",
              "tavrel describe exit"});
    for (const std::string& end : c.end) steps.push_back(end == "page again" ? page_again : end);
    steps.emplace_back("exit");
    const auto answers = s.run(steps);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back()["exit"], c.exit);
    // The panel ends on its own display's end, a moment after the tray.
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return fake_processes_left(s.fake).empty(); }))
        << nlohmann::json(fake_processes_left(s.fake)).dump() << s.fake.calls()
        << s.dir.read("state/ov.tavrel.desktop/logs/panel.log") << s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
    if (at_start) {
      // The kill may land before the engine knows its web process or just after.
      const std::string log = s.dir.read("state/ov.tavrel.desktop/logs/panel.log");
      EXPECT_TRUE(log.find("the page's web process ended as it started: the window starts again") != std::string::npos ||
                  log.find("the page's web process ended: the page is loaded again") != std::string::npos)
          << log;
    } else if (c.name.starts_with("the web process")) {
      const std::string log = s.dir.read("state/ov.tavrel.desktop/logs/panel.log");
      EXPECT_NE(log.find("the page's web process ended: the page is loaded again"), std::string::npos) << log;
      EXPECT_NE(log.find("the page's web process ended again: the window closes"), std::string::npos) << log;
    }
  }
}

// A page whose web process ends before its first load is committed has nothing the engine would
// reload: the panel loads it anew, and the page asks the program as it starts. The first page is
// held unanswered and the web process killed a while after its ask (one killed at once is still
// reloaded by the engine; a loaded machine kills it later in the start just as well).
TEST(DesktopTray, APanelWhoseFirstLoadLostItsWebProcessLoadsItsPageAnew) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  const std::string open = s.text(Key::kOpenTavrel, Language::kEnglish);
  const std::string held = s.dir.file("first-page-held").string();
  const std::string panel_log = s.dir.file("state/ov.tavrel.desktop/logs/panel.log").string();
  const auto answers = s.run_program(
      s.with_faults({"TAVREL_TEST_HOLD_FIRST_PAGE=" + held}),
      {"menu " + open, "click " + open, step({"exists", held}), "sleep 3", "engine-kill",
       step({"after", panel_log, "the page's web process ended: the page is loaded again", "tavrel whoami exit"}),
       "click " + s.text(Key::kQuit, Language::kEnglish), "exit"});
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back()["exit"], 0) << nlohmann::json(answers).dump() << s.dir.read("state/ov.tavrel.desktop/logs/panel.log");
}

// The wizard's decision at the tray's first start reads what the tray's first look read: the
// version, the catalogue, the person and the doctor are each asked once.
// The first menu, shown before the first look has answered, already checks start at login when
// its entry is there.
TEST(DesktopTray, TheFirstMenuShowsStartAtLoginAsItIs) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  auto t = [&](Key key) { return s.text(key, Language::kEnglish); };
  s.dir.write("config/autostart/ov.tavrel.desktop.desktop", "[Desktop Entry]\n");
  s.fake.answer("doctor --no-workspace",
                "@sleep 5000\n" + result({{"overall", "connected"}, {"checks", nlohmann::json::array()}}));
  const auto answers = s.run({"menu " + t(Key::kStartAtLogin), "click " + t(Key::kQuit), "exit"});
  ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump();
  const std::vector<std::string> first = labels(answers[0]["menu"]);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], t(Key::kChecking) + " (off)");
  EXPECT_EQ(first[1], t(Key::kStartAtLogin) + " [x]");
}

TEST(DesktopTray, TheFirstStartAsksEachQuestionOnce) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.dir.write("config/ov.tavrel.desktop/settings.json", R"({"start_at_login_set": true})");
  s.fake.answer("whoami", result({{"username", "ada"}, {"roles", {"developer"}}}));
  const std::string log = s.log();
  const auto answers = s.run({"title " + s.text(Key::kConnected, Language::kEnglish),
                              step({"contains", s.dir.file("config/ov.tavrel.desktop/wizard.json").string(), "\"done\": true"}),
                              "sleep 2", "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump();
  const std::string calls = s.fake.calls();
  for (const std::string asked : {"--version --json", "describe --json", "whoami --json", "doctor --no-workspace --json"}) {
    SCOPED_TRACE(asked);
    std::size_t times = 0;
    for (std::size_t at = calls.find(asked + "\n"); at != std::string::npos; at = calls.find(asked + "\n", at + 1)) {
      if (at == 0 || calls[at - 1] == '\n') ++times;
    }
    EXPECT_EQ(times, 1u) << calls;
  }
}

// A program file replaced while the tray runs (by the package manager or the self-update) still
// starts: "Finish the setup" starts the file now installed at the tray's own path.
TEST(DesktopTray, AReplacedProgramFileStillStartsTheSetup) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  const std::string built = testing::binary_dir() + "/desktop/src/app/tavrel-desktop";
  s.dir.mkdir("bin");
  std::filesystem::copy_file(built, s.dir.file("bin/tavrel-desktop"));
  std::filesystem::copy_file(built, s.dir.file("new-tavrel-desktop"));
  s.fake.answer("doctor --no-workspace",
                result({{"overall", "connected"}, {"checks", {{{"name", "setup"}, {"state", "warn"}}}}}));
  s.program = s.dir.file("bin/tavrel-desktop").string();
  const std::string finish = s.text(Key::kFinishSetup, Language::kEnglish);
  // The wizard starts a tray of its own, which finds this one and asks it for its panel: the quit
  // waits for that ask, else the wizard's tray may come after this one ended and stay as the
  // session's tray.
  const auto answers = s.run({"menu " + finish,
                              step({"move", s.dir.file("new-tavrel-desktop").string(), s.program}),
                              "click " + finish, step({"exists", s.dir.file("state/ov.tavrel.desktop/logs/wizard.log").string()}),
                              step({"contains", s.log(), "the panel opens on overview"}), "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump();
  EXPECT_EQ(answers[1]["exit"], 0);
  EXPECT_EQ(s.dir.read("state/ov.tavrel.desktop/logs/tray.log").find("cannot start the wizard"), std::string::npos);
}

// "Finish the setup" opens the wizard, and the tray the wizard starts finds this one running and
// asks it to open its panel, as any second start of the tray does.
TEST(DesktopTray, FinishTheSetupOpensTheWizardAndThePanel) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("doctor --no-workspace",
                result({{"overall", "connected"}, {"checks", {{{"name", "setup"}, {"state", "warn"}}}}}));
  const std::string finish = s.text(Key::kFinishSetup, Language::kEnglish);
  const std::string wizard_log = s.dir.file("state/ov.tavrel.desktop/logs/wizard.log").string();
  const auto answers = s.run({"menu " + finish, "click " + finish, step({"exists", wizard_log}),
                              step({"contains", s.log(), "the panel opens on overview"}), "children 1 --panel overview",
                              "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 3u) << nlohmann::json(answers).dump();
  EXPECT_EQ(answers[2]["exit"], 0);
}

TEST(DesktopTray, ALockedSessionLooksAgainOnlyWhenItUnlocks) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  testing::require_program("dbus-daemon");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  const std::string calls = s.fake.dir().file("argv.log").string();
  const std::string doctor = "doctor --no-workspace";
  // The first look, then a lock; a wake from sleep while locked looks at nothing; the unlock
  // looks at once (the next look would otherwise come 120 s later), and so does a wake from
  // sleep of an unlocked session.
  const auto answers = s.run({step({"contains", s.log(), "the session's lock and sleep are watched"}),
                              step({"count", calls, "1", doctor}), "title " + s.text(Key::kConnected, Language::kEnglish),
                              "lock", "wake", step({"contains", s.log(), "the session is locked: no look until it unlocks"}),
                              step({"count", calls, "1", doctor}), "unlock", step({"count", calls, "2", doctor}),
                              "wake", step({"count", calls, "3", doctor}), "click Quit", "exit"},
                             true, true);
  ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump();
  EXPECT_EQ(answers[1]["exit"], 0);
}

TEST(DesktopTray, PortalEntriesOpenTheSignedInPersonsPortal) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("whoami", result({{"username", "ada"}, {"portal", "https://portal.lab.example/"}, {"roles", {"admin"}}}));
  // The browser of this session is a script that writes down what it is given.
  const std::string opened = s.dir.file("opened.txt").string();
  s.dir.write("bin/browser", "#!/bin/sh\necho \"$1\" >> " + shell_quote(opened) + "\n", 0700);
  // An Exec line's program is quoted as desktop entries quote (in double quotes, with \\, ", ` and $
  // escaped, and the escape doubled as a string value of the file), so a folder with a space is one word.
  std::string program = "\"";
  for (const char c : s.dir.file("bin/browser").string()) {
    if (c == '"' || c == '`' || c == '$') program += "\\\\";
    if (c == '\\') program += "\\\\\\";
    program += c;
  }
  program += "\"";
  s.dir.write("data/applications/tavrel-test-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + program +
                  " %u\nMimeType=x-scheme-handler/https;\n");
  s.dir.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=tavrel-test-browser.desktop\n");
  s.vars["XDG_DATA_HOME"] = s.dir.file("data").string();
  auto t = [&](Key key) { return s.text(key, Language::kEnglish); };
  const auto answers = s.run({"menu " + t(Key::kAdmin), "click " + t(Key::kOpenPortal),
                              step({"count", opened, "1", "https://portal.lab.example/"}), "click " + t(Key::kAdmin),
                              step({"count", opened, "1", "https://portal.lab.example/admin"}), "click Quit", "exit"});
  ASSERT_EQ(answers.size(), 2u) << nlohmann::json(answers).dump();
  EXPECT_EQ(s.dir.read("opened.txt"), "https://portal.lab.example/\nhttps://portal.lab.example/admin\n");
}

// Without a display the tray shows no icon; at its start it still decides whether the setup
// wizard opens by itself, as the tray with an icon does.
TEST(DesktopTray, WithoutAnIconTheWizardDecisionIsTheSame) {
  struct Case {
    std::string name;
    std::string memory;  // wizard.json, empty for none
    bool facts;          // the program's setup.json present
    bool opened;
  };
  const Case cases[] = {
      {"a restart to go on with, no lab address known", R"({"resume":true,"restart":true})", false, true},
      {"a computer the program set up already", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySession s(Language::kEnglish);
    s.dir.write("config/ov.tavrel.desktop/settings.json", R"({"start_at_login_set": true})");
    if (!c.memory.empty()) s.dir.write("config/ov.tavrel.desktop/wizard.json", c.memory);
    if (c.facts) s.dir.write("config/tavrel/setup.json", "{}");
    s.fake.answer("setup plan --vm", R"({"type":"result","ok":false,"code":2,"error":"no address"})" "\n");
    Env::Vars vars = s.vars;
    vars.erase("DISPLAY");
    vars.erase("WAYLAND_DISPLAY");
    testing::BackgroundProgram tray(s.program, {}, Env(vars, s.dir.path().string()));
    const std::string wizard_log = "state/ov.tavrel.desktop/logs/wizard.log";
    const bool decided = within(std::chrono::seconds(60), [&] {
      // The wizard opened has no display either: it ends at once, saying so.
      return c.opened ? s.dir.exists(wizard_log) &&
                            s.dir.read(wizard_log).find("the wizard builds: no display") != std::string::npos
                      : parse_settings(s.dir.file("config/ov.tavrel.desktop/settings.json")).wizard_done;
    });
    ::kill(tray.pid(), SIGTERM);
    const int status = tray.wait();
    EXPECT_TRUE(decided) << s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = s.dir.read("state/ov.tavrel.desktop/logs/tray.log");
    EXPECT_NE(log.find("the tray shows no icon"), std::string::npos) << log;
    EXPECT_EQ(log.find("wizard: a setup run is pending: opened to go on") != std::string::npos, c.opened) << log;
    if (!c.opened) {
      EXPECT_FALSE(s.dir.exists(wizard_log));
      EXPECT_EQ(s.fake.calls().find("setup"), std::string::npos) << s.fake.calls();
      EXPECT_EQ(s.fake.calls().find("doctor"), std::string::npos) << s.fake.calls();
    }
  }
}

// With HOME and the XDG folders unset the settings and state folders fall to the temporary
// folder. One another user made there first, asking for the VM at the app's start, is not used:
// the tray starts nothing and writes nothing into it; the person's own 0755 one is used.
TEST(DesktopTray, AFolderAnotherUserPlantedIsNotUsed) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  ASSERT_EQ(::geteuid(), 0u) << "this test gives a folder to another user: run it as root";
  struct Case {
    std::string name;
    uid_t owner;
    unsigned mode;
    bool used;
  };
  const Case cases[] = {
      {"planted by another user", 65534, 0777, false},
      {"the person's own 0755", 0, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySession s(Language::kEnglish);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) s.vars.erase(name);
    s.vars["TAVREL_TEST_UNSET"] = "HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME";
    s.dir.mkdir("tmp");
    s.dir.set_mode("tmp", 01777);
    s.vars["TMPDIR"] = s.dir.file("tmp").string();
    const std::string folder = "tmp/ov.tavrel.desktop";
    s.dir.write(folder + "/settings.json", R"({"start_vm_on_open": true, "start_at_login_set": true, "wizard_done": true})",
                c.used ? 0644 : 0666);
    s.dir.set_mode(folder, c.mode);
    ASSERT_EQ(::chown(s.dir.file(folder).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chown(s.dir.file(folder + "/settings.json").c_str(), c.owner, c.owner), 0);
    const std::string calls = s.fake.dir().file("argv.log").string();
    // The first look at the VMs, then time for a start it would ask for.
    const auto answers = s.run({step({"contains", calls, "vm list"}), "sleep 3", "click Quit", "exit"});
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back()["exit"], 0);
    EXPECT_EQ(s.fake.calls().find("vm up --name devbox") != std::string::npos, c.used) << s.fake.calls();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(s.dir.file(folder))) {
      names.push_back(entry.path().filename().string());
    }
    if (c.used) {
      EXPECT_TRUE(s.dir.exists(folder + "/logs/tray.log"));
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << "nothing is written there";
    }
  }
}

// The wizard's side of a site run, in this process, handed to the real tray of a session: its
// events recorded, its clock the system's until the test lets the tray's 10 seconds to take the
// request pass at once.
struct WizardHandoff {
  TraySession& s;
  WizardState state;
  WizardRuns runs;
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  std::atomic<bool> late{false};
  // How many times the wizard waited for its next look at the .task file.
  std::atomic<int> polls{0};
  const std::string id = "wizard-1700000000";

  explicit WizardHandoff(TraySession& session) : s(session) {
    runs.cli.path = s.fake.program();
    runs.cli.cancel = std::make_shared<std::atomic<bool>>(false);
    runs.settings = s.dir.file("config/ov.tavrel.desktop/settings.json");
    runs.runtime = s.dir.file("run");
    runs.state = &state;
    runs.emit = [this](std::string_view event) {
      std::lock_guard lock(mutex);
      events.push_back(nlohmann::json::parse(event));
    };
    runs.clock.unix_seconds = [] { return std::int64_t{1700000000}; };
    runs.clock.now = [this] { return std::chrono::steady_clock::now() + (late ? std::chrono::seconds(11) : std::chrono::seconds(0)); };
    runs.clock.sleep = [this](std::chrono::milliseconds pause) {
      ++polls;
      std::this_thread::sleep_for(pause);
    };
  }
  // The site run, once the tray runs.
  std::future<std::expected<nlohmann::json, std::string>> start() {
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
      return s.dir.exists("state/ov.tavrel.desktop/logs/tray.log") &&
             s.dir.read("state/ov.tavrel.desktop/logs/tray.log").find("the tray runs") != std::string::npos;
    })) << "the tray did not start";
    return std::async(std::launch::async, [this] { return wizard_site(runs, std::nullopt); });
  }
  bool saw(const std::function<bool(const nlohmann::json&)>& wanted) {
    return within(std::chrono::seconds(60), [&] {
      std::lock_guard lock(mutex);
      return std::any_of(events.begin(), events.end(), wanted);
    });
  }
  std::vector<nlohmann::json> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::string file(std::string_view suffix) const { return "run/tavrel-tray-" + id + std::string(suffix); }
  // The tray's host runs these steps apart; `marker` is what the test makes when a step waits
  // for it.
  std::future<std::vector<nlohmann::json>> run_tray(std::vector<std::string> steps) {
    return std::async(std::launch::async, [this, steps = std::move(steps)] { return s.run(steps); });
  }
  std::string marker(std::string_view name) const { return step({"exists", s.dir.file(name).string()}); }
};

bool downloading(const nlohmann::json& e) { return e.value("phase", "") == "downloading"; }

constexpr std::string_view kPulling =
    R"({"type":"progress","id":"vm-image","phase":"downloading","done":100000000,"total":1000000000})";

// The tray takes the wizard's request, and the task's progress in its .task file becomes the
// wizard's events up to the made site.
TEST(DesktopTrayHandoff, TheTrayRunsTheSiteAndItsProgressBecomesEvents) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("vm up", std::string(kPulling) + "\n@wait pulled\n" +
                             R"({"type":"step","message":"starting devbox"})" "\n@wait started\n" +
                             result({{"name", "devbox"}, {"site", {{"url", "https://devbox.site"}, {"resolves", true}}}}));
  WizardHandoff w(s);
  auto tray = w.run_tray({w.marker("finished"), "click Quit", "exit"});
  auto answer = w.start();
  EXPECT_TRUE(w.saw(downloading)) << nlohmann::json(w.seen()).dump();
  EXPECT_FALSE(s.dir.exists(w.file(".ask"))) << "the tray took the request";
  s.fake.dir().write("pulled", "");
  EXPECT_TRUE(w.saw([](const nlohmann::json& e) { return e.value("key", "") == "vm.starting"; }));
  s.fake.dir().write("started", "");
  const auto outcome = answer.get();
  s.dir.write("finished", "");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["outcome"], "done");
  EXPECT_EQ((*outcome)["name"], "devbox");
  EXPECT_EQ((*outcome)["url"], "https://devbox.site");
  const auto events = w.seen();
  const auto pulled = std::find_if(events.begin(), events.end(), downloading);
  ASSERT_NE(pulled, events.end());
  EXPECT_EQ(*pulled, (nlohmann::json{{"kind", "progress"}, {"phase", "downloading"}, {"done", 100000000},
                                     {"total", 1000000000}, {"rate", 0}, {"message", nullptr}}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"kind", "progress"}, {"key", "vm.starting"}, {"message", "starting devbox"}}));
  const auto answers = tray.get();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back()["exit"], 0);
  EXPECT_FALSE(s.dir.exists(w.file(".task")));
  EXPECT_EQ(s.fake.calls().find("vm up", s.fake.calls().find("vm up") + 1), std::string::npos) << "run once, by the tray";
}

// The person cancels while the tray's task runs: one stop request, which the tray takes; the
// task stops and the wizard answers "cancelled".
TEST(DesktopTrayHandoff, ACancelStopsTheTraysTask) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("vm up", std::string(kPulling) + "\n@hang\n");
  WizardHandoff w(s);
  auto tray = w.run_tray({w.marker("finished"), "click Quit", "exit"});
  auto answer = w.start();
  ASSERT_TRUE(w.saw(downloading));
  w.runs.cli.cancel->store(true);
  const auto outcome = answer.get();
  s.dir.write("finished", "");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (nlohmann::json{{"outcome", "cancelled"}}));
  EXPECT_FALSE(s.dir.exists(w.file("-stop.ask"))) << "the one stop request was taken";
  EXPECT_EQ(tray.get().back()["exit"], 0);
  EXPECT_FALSE(s.dir.exists(w.file("-stop.ask"))) << "no second stop request";
  EXPECT_NE(s.dir.read("state/ov.tavrel.desktop/activity.json").find(R"("state":"stopped")"), std::string::npos);
}

// The tray dies while its task runs: the wizard's run fails with its own words for it.
TEST(DesktopTrayHandoff, ATrayKilledMidTaskFailsTheRun) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("vm up", std::string(kPulling) + "\n@wait never\n");
  WizardHandoff w(s);
  // The task's program is found first, so that the host ends it after the tray.
  auto tray = w.run_tray({w.marker("kill"), "children 1 vm up", "kill", "exit"});
  auto answer = w.start();
  ASSERT_TRUE(w.saw(downloading));
  s.dir.write("kill", "");
  const auto outcome = answer.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["outcome"], "failed");
  EXPECT_EQ((*outcome)["error"], "the Tavrel tray ended before the dev site was ready");
  EXPECT_EQ((*outcome)["cause"], "step");
  EXPECT_EQ(tray.get().back()["exit"], -9);
  EXPECT_FALSE(s.dir.exists(w.file(".task")));
}

// A wizard killed while the tray makes its site leaves its request and its memory behind; the
// wizard opened again follows that task to its end: no second request, which the tray would
// refuse beside the first, and one `vm up`.
TEST(DesktopTrayHandoff, AWizardOpenedAgainFollowsTheTaskTheKilledOneAskedFor) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  s.fake.answer("vm up", std::string(kPulling) + "\n@wait pulled\n" + result({{"name", "devbox"}}));
  const std::string killed = "wizard-1600000000";
  s.dir.write("run/tavrel-tray-" + killed + ".task", "", 0600);
  s.dir.write("run/tavrel-tray-" + killed + ".ask",
              "run " + nlohmann::json{{"id", killed}, {"kind", "vm_create"}, {"args", {{"memory_gib", nullptr}}}}.dump() + "\n",
              0600);
  s.dir.write("config/ov.tavrel.desktop/wizard.json", R"({"opened": true, "resume": true, "site_task": ")" + killed + R"("})", 0600);
  WizardHandoff w(s);
  auto tray = w.run_tray({w.marker("finished"), "click Quit", "exit"});
  auto answer = w.start();
  EXPECT_TRUE(w.saw(downloading)) << nlohmann::json(w.seen()).dump();
  s.fake.dir().write("pulled", "");
  const auto outcome = answer.get();
  s.dir.write("finished", "");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["outcome"], "done") << outcome->dump();
  EXPECT_EQ((*outcome)["name"], "devbox");
  EXPECT_EQ(tray.get().back()["exit"], 0);
  EXPECT_FALSE(s.dir.exists(w.file(".ask"))) << "no second request";
  EXPECT_FALSE(s.dir.exists("run/tavrel-tray-" + killed + ".task"));
  EXPECT_EQ(read_wizard_state(s.dir.file("config/ov.tavrel.desktop/wizard.json")).site_task, std::nullopt);
  EXPECT_EQ(s.fake.calls().find("vm up", s.fake.calls().find("vm up") + 1), std::string::npos) << "run once";
}

// The real wizard, which the tray opens to go on with a run, killed with SIGKILL while the tray
// makes its site, and opened again: it goes on by itself from its memory, follows the task the killed one asked for (no second request,
// which the tray would refuse beside the first) and ends done once the one `vm up` ends.
TEST(DesktopTrayHandoff, ARealWizardKilledMidSiteAndOpenedAgainEndsWithTheTraysSite) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  TraySession s(Language::kEnglish);
  // A computer set up but for the site, which the person chose: the wizard goes on to it.
  s.fake.answer("setup plan --vm", result({{"steps", nlohmann::json::array()}, {"admin", nlohmann::json::array()}}));
  s.fake.answer("vm list", result({{"vms", nlohmann::json::array()}}));
  s.fake.answer("vm up", std::string(kPulling) + "\n@wait pulled\n" + result({{"name", "devbox"}}));
  const std::string memory_file = "config/ov.tavrel.desktop/wizard.json";
  s.dir.write(memory_file, R"({"opened": true, "vm": true, "resume": true, "restart": false, "done": false})", 0600);
  auto tray = std::async(std::launch::async, [&] { return s.run({step({"exists", s.dir.file("finished").string()}), "click Quit", "exit"}); });
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return s.dir.exists("state/ov.tavrel.desktop/logs/tray.log") &&
           s.dir.read("state/ov.tavrel.desktop/logs/tray.log").find("the tray runs") != std::string::npos;
  })) << "the tray did not start";
  const auto start_wizard = [&] {
    return std::async(std::launch::async, [&] {
      return testing::ProgramDriver(testing::source_dir() + "/tests/desktop/with_display.sh")
          .run({s.program, "--panel", "setup"}, Env(s.vars, s.dir.path().string()), {}, std::chrono::seconds(120));
    });
  };
  // The wizard's own process: its command line, in this session's environment.
  const auto wizard_pid = [&]() -> std::optional<pid_t> {
    const std::string words = s.program + std::string("\0--panel\0setup\0", 15);
    const std::string entry = "FAKE_TAVREL_DIR=" + s.fake.dir().path().string() + '\0';
    for (const auto& process : testing::listed_processes()) {
      if (process.file("cmdline") == words && process.file("environ").find(entry) != std::string::npos) {
        return static_cast<pid_t>(std::stoi(process.pid));
      }
    }
    return std::nullopt;
  };
  const auto remembered = [&] { return read_wizard_state(s.dir.file(memory_file)).site_task; };
  // The tray opens the wizard itself, as a run is to go on; it goes on to the site.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return remembered() && s.fake.calls().find("vm up") != std::string::npos; }))
      << s.fake.calls();
  const std::string id = *remembered();
  const auto pid = wizard_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return !session_lock_held(s.dir.file("run"), kWizardLock); }));
  EXPECT_TRUE(s.dir.exists("run/tavrel-tray-" + id + ".task"));
  auto second = start_wizard();
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return s.dir.exists("state/ov.tavrel.desktop/logs/wizard.log") &&
           s.dir.read("state/ov.tavrel.desktop/logs/wizard.log").find("following the site task " + id) != std::string::npos;
  })) << s.dir.read("state/ov.tavrel.desktop/logs/wizard.log");
  s.fake.dir().write("pulled", "");
  // Its run ends done: the memory names no task, and no run is left to resume.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    const WizardMemory m = read_wizard_state(s.dir.file(memory_file));
    return m.done && !m.resume;
  })) << s.dir.read(memory_file) << s.dir.read("state/ov.tavrel.desktop/logs/wizard.log");
  EXPECT_EQ(remembered(), std::nullopt);
  s.dir.write("run/tavrel-wizard.show", "quit\n", 0600);
  EXPECT_EQ(second.get().exit_code, 0);
  s.dir.write("finished", "");
  EXPECT_EQ(tray.get().back()["exit"], 0);
  EXPECT_EQ(s.fake.calls().find("vm up", s.fake.calls().find("vm up") + 1), std::string::npos) << "run once, by the tray";
  EXPECT_EQ(s.dir.read(s.log()).find("refused"), std::string::npos) << s.dir.read(s.log());
  EXPECT_FALSE(s.dir.exists("run/tavrel-tray-" + id + ".task"));
}

// A .task file swapped while the task runs, for a link to a record or for a record others may
// write, is not read: the wizard waits for the tray's own record, or, the tray gone, makes the
// site itself.
TEST(DesktopTrayHandoff, ALinkedOrForeignTaskFileIsNotRead) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  require_python_dbus();
  const std::string planted = R"({"state":"done","result":{"name":"planted","site":{"url":"https://planted.site"}}})";
  struct Case {
    std::string name;
    bool link;
    std::string made_by;  // the name of the site that is made, and who made it
  };
  const Case cases[] = {
      {"a link", true, "direct"},
      {"writable by others", false, "devbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySession s(Language::kEnglish);
    s.fake.answer("vm up.1", std::string(kPulling) + "\n@wait swapped\n" + result({{"name", "devbox"}}));
    s.fake.answer("vm up.2", result({{"name", "direct"}}));
    WizardHandoff w(s);
    // With a link the tray's record never reaches the wizard: the tray is made to quit.
    auto tray = w.run_tray({w.marker("finished"), "click Quit", "exit"});
    auto answer = w.start();
    ASSERT_TRUE(w.saw(downloading));
    // Swapped in one rename, so that the wizard never sees a record between the two.
    s.dir.write("planted.json", planted, 0600);
    if (c.link) {
      std::filesystem::create_symlink(s.dir.file("planted.json"), s.dir.file("run/swap"));
    } else {
      s.dir.write("run/swap", planted, 0600);
      std::filesystem::permissions(s.dir.file("run/swap"), std::filesystem::perms(0666));
    }
    std::filesystem::rename(s.dir.file("run/swap"), s.dir.file(w.file(".task")));
    // Long past the time for the tray to take the request: only its own record counts. The
    // wizard looks at the swapped file before the tray writes again.
    w.late = true;
    const int polled = w.polls;
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return w.polls >= polled + 2; }));
    s.fake.dir().write("swapped", "");
    if (c.link) s.dir.write("finished", "");
    const auto outcome = answer.get();
    s.dir.write("finished", "");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["outcome"], "done");
    EXPECT_EQ((*outcome)["name"], c.made_by);
    EXPECT_EQ(tray.get().back()["exit"], 0);
    if (c.link) {
      EXPECT_EQ(s.dir.read("planted.json"), planted);
    }
  }
}

}  // namespace
}  // namespace tavrel::desktop

