// The built tavrel-desktop as a person's session starts it.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/session.hpp"
#include "testing/build_dirs.hpp"
#include "tests/desktop/desktop_session.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

std::filesystem::path desktop_program() { return tavrel::testing::binary_dir() + "/desktop/src/app/tavrel-desktop"; }

// A session without a display: its own home, XDG folders and a private runtime folder.
struct Session {
  testing::TempDir dir{"desktop-session"};
  Env::Vars vars;
  Session() : vars(desktop_session_vars(dir)) {}
  std::filesystem::path run() const { return dir.file("run"); }
  // With this session's tray lock held a tray runs: the tray the wizard starts asks the holder to
  // open the panel, as any second start of the tray does, and ends.
  void expect_tray_asked_by_wizard() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!dir.exists("run/tavrel-tray-open.ask") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(dir.exists("run/tavrel-tray-open.ask"));
    EXPECT_EQ(dir.read("run/tavrel-tray-open.ask"), "open overview\n");
  }
  testing::ProgramResult start(const std::vector<std::string>& args) const {
    return testing::ProgramDriver(desktop_program()).run(args, Env(vars, dir.path().string()));
  }
};

TEST(DesktopForms, VersionAndIcons) {
  Session s;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--panel", "overview", "--version"}, {"--help", "--version"}}) {
    auto r = s.start(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("tavrel-desktop 0.")) << r.out;
    EXPECT_FALSE(s.dir.exists("run/tavrel-desktop.lock"));
  }
  // The help names the modes and options and starts nothing: no tray, no lock.
  for (const auto& word : {"--help", "-h"}) {
    auto help = s.start({word});
    EXPECT_EQ(help.exit_code, 0) << word;
    EXPECT_TRUE(help.out.starts_with("Tavrel's tray and windows")) << help.out;
    for (const char* named : {"--panel [PAGE]", "--panel setup", "--version", "--icons DIR", "-h, --help"})
      EXPECT_NE(help.out.find(named), std::string::npos) << named;
    EXPECT_FALSE(s.dir.exists("run/tavrel-desktop.lock"));
  }
  auto usage = s.start({"--icons"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: tavrel-desktop --icons DIR\n");
  auto written = s.start({"--icons", s.dir.file("icons").string()});
  EXPECT_EQ(written.exit_code, 0);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.dir.file("icons"))) {
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), s.dir.file("icons")).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"128x128/apps/tavrel-desktop.png", "256x256/apps/tavrel-desktop.png",
                                             "32x32/apps/tavrel-desktop.png", "512x512/apps/tavrel-desktop.png"}));
  EXPECT_TRUE(s.dir.read("icons/32x32/apps/tavrel-desktop.png").starts_with("\x89PNG"));
  s.dir.write("plain-file", "x");
  auto refused = s.start({"--icons", s.dir.file("plain-file/icons").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("tavrel-desktop: icons: ")) << refused.err;
}

// A runtime folder that is this person's and private but where the tray's lock cannot be made
// is said with its own message and exit 1, never taken for a tray that already runs.
TEST(DesktopSession, ARuntimeFolderWithoutRoomForTheLockIsSaid) {
  const std::string unshare = testing::require_program("unshare").string();
  const std::string mount = testing::require_program("mount").string();
  const std::string sh = testing::require_program("dash").string();
  struct Case {
    const char* name;
    std::string mount_args;
  };
  for (const Case& c : {Case{"a read-only bind mount", "-o bind,ro \"$1\" \"$1\""},
                        Case{"a full tmpfs", "-t tmpfs -o size=16k,nr_inodes=1,mode=0700 tmpfs \"$1\""}}) {
    SCOPED_TRACE(c.name);
    Session s;
    // The mount lives in a namespace of the program's own and ends with it.
    const std::string script = mount + " " + c.mount_args + " && exec \"$0\"";
    auto r = testing::ProgramDriver(unshare).run(
        {"-m", "--propagation", "private", sh, "-c", script, desktop_program().string(), s.run().string()},
        Env(s.vars, s.dir.path().string()));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("tavrel-desktop: the tray cannot take its lock: " + (s.run() / kTrayLock).string() + ": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("already runs"), std::string::npos) << r.err;
  }
}

TEST(DesktopSession, SecondStartsAskTheRunningOne) {
  Session s;
  auto tray = take_session_lock(s.run(), kTrayLock);
  auto wizard = take_session_lock(s.run(), kWizardLock);
  ASSERT_TRUE(tray && wizard);
  auto second_tray = s.start({});
  EXPECT_EQ(second_tray.exit_code, 0);
  EXPECT_EQ(s.dir.read("run/tavrel-tray-open.ask"), "open overview\n");
  EXPECT_NE(second_tray.err.find("a Tavrel tray already runs in this session"), std::string::npos);
  for (int round = 0; round < 2; ++round) {
    auto second_wizard = s.start({"--panel", "setup"});
    EXPECT_EQ(second_wizard.exit_code, 0);
    EXPECT_EQ(s.dir.read("run/tavrel-wizard.show"), "show\n");
  }
  EXPECT_TRUE(s.dir.exists("state/ov.tavrel.desktop/logs/icon.png"));
}

TEST(DesktopSession, KilledTrayFreesItsLock) {
  Session s;
  for (const auto& [name, value] : s.vars) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("DISPLAY");
  auto child = CountedChild::start(Cli{}, desktop_program(), {});
  ASSERT_TRUE(child.has_value()) << child.error();
  // The tray's lock is its readiness signal.
  while (!session_lock_held(s.run(), kTrayLock)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(static_cast<pid_t>(child->child().id()), SIGKILL);
  (void)child->child().wait();
  // A program the tray was starting at the kill holds a copy of the lock until it has started (the
  // copy closes on exec), a few milliseconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (session_lock_held(s.run(), kTrayLock) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(session_lock_held(s.run(), kTrayLock));
  for (const auto& [name, value] : s.vars) ::unsetenv(name.c_str());
}

// One person, one door: a tray, a panel or a wizard whose environment names another runtime
// folder than the running tray's (here none at all) refuses to start, naming the tray's folder,
// instead of keeping a second door and request files of its own. The wizard's and the setup's
// locks hold the same way.
TEST(DesktopSession, ASecondTrayWithoutTheRuntimeFolderRefusesToStart) {
  Session s;
  Env::Vars without = s.vars;
  without.erase("XDG_RUNTIME_DIR");
  const auto start_without = [&](const std::vector<std::string>& args) {
    return testing::ProgramDriver(desktop_program()).run(args, Env(without, s.dir.path().string()));
  };
  const std::string named = "session files in " + s.run().string() + ":";
  for (const auto& [name, value] : s.vars) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("DISPLAY");
  auto tray = CountedChild::start(Cli{}, desktop_program(), {});
  for (const auto& [name, value] : s.vars) ::unsetenv(name.c_str());
  ASSERT_TRUE(tray.has_value()) << tray.error();
  while (!session_lock_held(s.run(), kTrayLock)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--panel", "overview"}, {"--panel", "setup"}}) {
    SCOPED_TRACE(args.empty() ? "a tray" : args[1]);
    const auto refused = start_without(args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(s.dir.exists("cache/ov.tavrel.desktop/run/tavrel-tray-open.ask"));
  // In the tray's own folder a second start still asks it to open the panel.
  EXPECT_EQ(s.start({}).exit_code, 0);
  EXPECT_EQ(s.dir.read("run/tavrel-tray-open.ask"), "open overview\n");
  ::kill(static_cast<pid_t>(tray->child().id()), SIGKILL);
  (void)tray->child().wait();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (session_lock_held(s.run(), kTrayLock) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    auto wizard = take_session_lock(s.run(), kWizardLock);
    ASSERT_TRUE(wizard.has_value());
    const auto refused = start_without({"--panel", "setup"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_FALSE(s.dir.exists("cache/ov.tavrel.desktop/run/tavrel-wizard.show"));
  }
  const auto other_run = s.dir.file("cache/ov.tavrel.desktop/run");
  ASSERT_TRUE(std::filesystem::is_directory(other_run));
  auto setup = take_session_lock(s.run(), kSetupLock);
  ASSERT_TRUE(setup.has_value());
  EXPECT_TRUE(setup_running(other_run));
  EXPECT_FALSE(take_session_lock(other_run, kSetupLock).has_value());
  setup.reset();
  EXPECT_FALSE(setup_running(other_run));
}

// A process that keeps the person's session files in its runtime folder (a panel on its own,
// before any tray) is met the same way: a tray, a panel or a wizard whose environment names
// another folder refuses to start, naming the first one's.
TEST(DesktopSession, AStartBesideAPanelOfAnotherRuntimeFolderIsRefused) {
  Session s;
  Env::Vars without = s.vars;
  without.erase("XDG_RUNTIME_DIR");
  std::optional<HeldFile> panel = mark_session_folder(s.run());
  ASSERT_TRUE(panel);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--panel", "overview"}, {"--panel", "setup"}}) {
    SCOPED_TRACE(args.empty() ? "a tray" : args[1]);
    const auto refused = testing::ProgramDriver(desktop_program()).run(args, Env(without, s.dir.path().string()));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("session files in " + s.run().string() + ":"), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(s.dir.exists("cache/ov.tavrel.desktop/run/tavrel-desktop.lock"));
}

TEST(DesktopSession, RuntimeFolderOfAnotherKindIsNotUsed) {
  Session s;
  s.dir.mkdir("shared");
  s.dir.set_mode("shared", 0777);
  s.vars["XDG_RUNTIME_DIR"] = s.dir.file("shared").string();
  const auto cache_run = s.dir.file("cache/ov.tavrel.desktop/run");
  std::filesystem::create_directories(cache_run);
  std::filesystem::permissions(cache_run, std::filesystem::perms::owner_all);
  {
    auto tray = take_session_lock(cache_run, kTrayLock);
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(s.start({}).exit_code, 0);
    EXPECT_TRUE(s.dir.exists("cache/ov.tavrel.desktop/run/tavrel-tray-open.ask"));
    EXPECT_FALSE(s.dir.exists("shared/tavrel-tray-open.ask"));
  }
  s.vars["XDG_CACHE_HOME"] = s.dir.file("shared").string();
  s.dir.mkdir("shared/ov.tavrel.desktop/run");
  s.dir.set_mode("shared/ov.tavrel.desktop/run", 0777);
  auto refused = s.start({});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("no private runtime folder: "), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("already runs"), std::string::npos);
}

TEST(DesktopSession, WindowsWithoutADisplayEndWith101) {
  Session s;
  // The panel opens its own window, with or without a tray.
  auto panel = s.start({"--panel", "overview"});
  EXPECT_EQ(panel.exit_code, 101);
  EXPECT_NE(panel.err.find("the panels build"), std::string::npos) << panel.err;
  auto tray = take_session_lock(s.run(), kTrayLock);  // a tray runs: the wizard's tray asks it to open the panel
  auto wizard = s.start({"--panel", "setup"});
  EXPECT_EQ(wizard.exit_code, 101);
  EXPECT_NE(wizard.err.find("the wizard builds"), std::string::npos) << wizard.err;
  s.expect_tray_asked_by_wizard();
}

// The program file copied alone, beside a web view module of another build (a replaced program
// file, a module left from an older install): the window opens with the module the program
// carries, and the file beside it is never loaded.
TEST(DesktopPages, TheProgramFileAloneOpensItsWindowAndIgnoresAModuleBesideIt) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  Session s;
  s.dir.mkdir("bin");
  std::filesystem::copy_file(desktop_program(), s.dir.file("bin/tavrel-desktop"));
  std::filesystem::copy_file(TAVREL_OTHER_WEB_MODULE, s.dir.file("bin/libtavrel_desktop_web.so"));
  s.vars["TAVREL_DESKTOP_TEST_CONSOLE"] = "1";
  s.vars["TAVREL_DESKTOP_TEST_SHOT"] = s.dir.file("shot.png").string();
  s.vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  s.vars["PATH"] = "/usr/bin:/bin";
  auto r = testing::ProgramDriver(tavrel::testing::source_dir() + "/tests/desktop/with_display.sh")
               .run({s.dir.file("bin/tavrel-desktop").string(), "--panel", "overview"}, Env(s.vars, s.dir.path().string()),
                    {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("page text: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("handed the window"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cannot be loaded"), std::string::npos) << r.err;
}

// A panel's run in the test mode under Xvfb over the fake program, which the caller fills: new
// enough, with the commands `commands` (describe's entries) and a signed-in person. The picture
// of the drawn window goes to build/desktop-screens/webkit-NAME.png, for a reviewer.
struct PageRun {
  Session s;
  testing::FakeTavrel fake;
  std::string shot;
  PageRun(const std::string& name, std::string_view commands) {
    fake.answer("--version", R"({"type":"result","ok":true,"data":{"version":"99.0.0"}})");
    fake.answer("describe", R"({"type":"result","ok":true,"data":{"commands":)" + std::string(commands) + "}}");
    fake.answer("whoami", R"({"type":"result","ok":true,"data":{"username":"ana","portal":"https://portal.example","roles":[]}})");
    fake.answer("default", R"({"type":"result","ok":false,"code":2,"error":"not faked"})");
    s.vars["FAKE_TAVREL_DIR"] = fake.dir().path().string();
    s.vars["TAVREL_DESKTOP_TEST_CONSOLE"] = "1";
    const std::string screens = tavrel::testing::binary_dir() + "/desktop-screens";
    std::filesystem::create_directories(screens);
    shot = screens + "/webkit-" + name + ".png";
    std::filesystem::remove(shot);
    s.vars["TAVREL_DESKTOP_TEST_SHOT"] = shot;
    // Under Xvfb the web view's composited layers never reach the X window that `import` reads.
    s.vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    s.vars["PATH"] = "/usr/bin:/bin";
  }
  // `command` (the program, or a driver that starts it) under with_display.sh.
  testing::ProgramResult run(const std::vector<std::string>& command) const {
    return testing::ProgramDriver(tavrel::testing::source_dir() + "/tests/desktop/with_display.sh")
        .run(command, Env(s.vars, s.dir.path().string()), {}, std::chrono::seconds(180));
  }
  // The page loaded under the policy, with no page error, refused load or console error.
  static void expect_clean_page(const testing::ProgramResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("policy probe: fetch refused\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("page text: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("console: "), std::string::npos) << r.out;
  }
};

void require_display_programs() {
  for (const char* program : {"Xvfb", "dbus-run-session", "bwrap", "import"}) testing::require_program(program);
}

TEST(DesktopPages, PanelAndWizardLoadUnderThePolicy) {
  require_display_programs();
  for (const std::string section : {"overview", "setup"}) {
    SCOPED_TRACE(section);
    // The panel asks the program for everything: a fake one that is new enough and healthy.
    PageRun run(section, R"([{"command":"tavrel vpn"},{"command":"tavrel doctor"}])");
    const testing::FakeTavrel& fake = run.fake;
    fake.answer("doctor --no-workspace", R"({"type":"result","ok":true,"code":0,"data":{"overall":"ok","checks":[]}})");
    fake.answer("vpn status", R"({"type":"result","ok":true,"code":0,"data":{"state":"on"}})");
    // The wizard's plan: setup left to do, the VM part possible, a person with a VM already.
    fake.answer("setup plan --vm",
                R"({"type":"result","ok":true,"data":{"steps":[{"name":"login","state":"todo","est_seconds":60}]}})");
    fake.answer("vm list", R"({"type":"result","ok":true,"data":{"vms":[{"name":"dev","state":"stopped"}]}})");
    run.s.vars["LANGUAGE"] = "fr:en";  // the person's language reaches the page through the web view
    // For the wizard a tray runs, so that the tray it starts asks that one to open its panel; the
    // panel opens its own window.
    std::optional<SessionLock> tray;
    if (section == "setup") {
      tray = take_session_lock(run.s.run(), kTrayLock);
      ASSERT_TRUE(tray.has_value());
    }
    auto r = run.run({desktop_program().string(), "--panel", section});
    PageRun::expect_clean_page(r);
    EXPECT_NE(r.out.find("Tavrel"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("page lang: fr\n"), std::string::npos) << r.out;
    // The window opens at the size its page is laid out for, and cannot be made smaller than
    // the page still fits in.
    const bool wizard = section == "setup";
    EXPECT_NE(r.out.find(wizard ? "page size: 1100x760\n" : "page size: 1040x720\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(wizard ? "window least: 720x520\n" : "window least: 640x480\n"), std::string::npos) << r.out;
    if (section == "overview") {
      // Every module and library file loaded under the policy and the frozen prototype, the
      // first paint was replaced, and the fake's answers made the ready Overview.
      EXPECT_EQ(r.out.find("tavrel n’a pas répondu."), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Installer Tavrel"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Asking tavrel"), std::string::npos) << r.out;
      EXPECT_NE(fake.calls().find("doctor --no-workspace --json"), std::string::npos) << fake.calls();
      EXPECT_NE(r.out.find("ana\nMon profil"), std::string::npos) << r.out;
      // Hidden until its page loaded, and shown once, by that load.
      EXPECT_NE(r.out.find("window shown: the page loaded\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("window shown: the fallback"), std::string::npos) << r.out;
    }
    if (section == "setup") {
      // The wizard's modules loaded and its plan came from the program, corrected by the doctor,
      // the person and the VM list: the welcome screen is what the picture shows.
      const std::string calls = fake.calls();
      for (const char* asked : {"setup plan --vm --json\n", "doctor --no-workspace --json\n", "whoami --json\n", "vm list --json\n"}) {
        EXPECT_NE(calls.find(asked), std::string::npos) << asked << calls;
      }
      EXPECT_NE(r.out.find("Se connecter à Tavrel"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Commencer"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("wizard.title"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(std::filesystem::exists(run.shot)) << r.out;
    if (section == "setup") run.s.expect_tray_asked_by_wizard();
  }
}

bool called_with(const testing::FakeTavrel& fake, const std::vector<std::string>& words) {
  const auto calls = fake.words();
  return std::count(calls.begin(), calls.end(), words) > 0;
}

// My site on one running VM, as the real panel draws it, and a backup dragged onto its Load
// backups page from another window: the drag reaches the page, and the dropped path reaches the
// program's read as one word, once.
TEST(DesktopPages, MySiteDrawsARunningVmAndTakesABackupDraggedOntoIt) {
  require_display_programs();
  const std::string python = testing::require_program("python3").string();
  testing::require_program("xdotool");
  PageRun run("site", R"([{"command":"tavrel vm list","covers":["vm users [--no-check] NAME","vm config show","vm plan",)"
                      R"("vm lines","vm restore","vm restore --undo"]}])");
  const testing::FakeTavrel& fake = run.fake;
  fake.answer("vm list", R"({"type":"result","ok":true,"data":{"vms":[{"name":"dev","state":"running","running":true,)"
                         R"("responding":true,"cpus":4,"memory_mib":8192}]}})");
  const std::string users = R"({"type":"result","ok":true,"data":{"url":"https://dev.site.example","sign_in":"ana",)"
                            R"("enrolled":true,"trusted":true,"users":[{"login":"ana","may_sign_in":true,"roles":{"/":"admin"}}]}})";
  fake.answer("vm users dev --no-check", users);
  // The site check apart is held until the drag is over: the test mode closes the window once
  // every command is answered.
  fake.answer("vm users dev", "@wait released\n" + users);
  fake.answer("vm config show dev", R"({"type":"result","ok":true,"data":{"current":{"apps":{"portal":"2.1.0"}}}})");
  fake.answer("vm lines dev", R"({"type":"result","ok":true,"data":{"applications":[{"app":"portal",)"
                              R"("running":{"version":"2.1.0","line":"release"},"lines":{"release":{"version":"2.1.0"}}}]}})");
  // A blank in the name travels as %20 in the drag's address list.
  run.s.dir.write("backups/orders 2026.bak", "not read by the fake");
  const std::string backup = run.s.dir.file("backups/orders 2026.bak").string();
  fake.answer("@vm restore", R"({"type":"result","ok":true,"data":{"plan":[{"file":"orders 2026.bak","path":)" +
                                 nlohmann::json(backup).dump() +
                                 R"(,"database":"orders","size_bytes":1048576,"header":{"database":"orders","sql_server":"2019"}}],)"
                                 R"("existing":["site"],"server":{"sql_server":"2022"}}})");
  run.s.vars["LANGUAGE"] = "en";
  auto r = run.run({python, tavrel::testing::source_dir() + "/tests/desktop/drop_on_panel.py", "--file", backup, "--release",
                    fake.dir().file("released").string(), "--press", "Data", "--press", "Load backups (.bak)", "--zone",
                    "Drop .bak files here (or .zip holding them)", "--", desktop_program().string(), "--panel", "site"});
  PageRun::expect_clean_page(r);
  // The page heard the drag come in (its drop area showed it), go out before the drop, and the
  // drop itself.
  EXPECT_NE(r.out.find("drop_on_panel: hover shown\ndrop_on_panel: hover gone\ndrop_on_panel: dropped\n"),
            std::string::npos)
      << r.out << r.err;
  // The listing asked the program for the one VM, its users without the slow check, its
  // configuration and its lines; the check came apart.
  for (const std::vector<std::string>& asked :
       {std::vector<std::string>{"vm", "list", "--json"}, {"vm", "users", "dev", "--no-check", "--json"},
        {"vm", "config", "show", "dev", "--json"}, {"vm", "lines", "dev", "--json"}, {"vm", "users", "dev", "--json"}}) {
    EXPECT_TRUE(called_with(fake, asked)) << asked[0] << " " << asked[1] << "\n" << fake.calls();
  }
  // One drop, read once: the path arrived whole, blank and all.
  const auto calls = fake.words();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::vector<std::string>{"vm", "restore", "dev", backup, "--plan", "--json"}), 1)
      << fake.calls();
  // The proposal shows the file with what it will make.
  EXPECT_NE(r.out.find("orders 2026.bak"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("New database orders"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(run.shot)) << r.out;
}

// The Sites map as the real panel draws it for a signed-in person whose program offers the sites
// and the fleet's changes, from the inventory the page tests draw (read from their own file).
TEST(DesktopPages, SitesDrawTheMapOfThePageTestsInventory) {
  require_display_programs();
  const std::string node = testing::require_program("node").string();
  testing::TempDir scratch{"sites-inventory"};
  const auto read = testing::ProgramDriver(node).run(
      {"--input-type=module", "-e",
       "const m = await import(process.argv[1]); process.stdout.write(JSON.stringify(m.INVENTORY));",
       "file://" + tavrel::testing::source_dir() + "/desktop/ui/tests/sites-data.mjs"},
      Env({{"PATH", "/usr/bin:/bin"}}, scratch.path().string()));
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const nlohmann::json inventory = nlohmann::json::parse(read.out);
  ASSERT_FALSE(inventory.at("sites").empty());
  PageRun run("sites", R"([{"command":"tavrel sites map"},{"command":"tavrel fleet envs"},{"command":"tavrel fleet plan"},)"
                       R"({"command":"tavrel fleet change request"}])");
  const testing::FakeTavrel& fake = run.fake;
  fake.answer("whoami", R"({"type":"result","ok":true,"data":{"username":"ada","name":"Ada Lovelace",)"
                        R"("portal":"https://portal.example","roles":["operator"]}})");
  fake.answer("sites map", nlohmann::json{{"type", "result"}, {"ok", true}, {"data", inventory}}.dump());
  fake.answer("fleet envs", R"({"type":"result","ok":true,"data":{"environments":[]}})");
  run.s.vars["LANGUAGE"] = "en";
  auto r = run.run({desktop_program().string(), "--panel", "sites"});
  PageRun::expect_clean_page(r);
  const std::string calls = fake.calls();
  for (const char* asked : {"sites map --json\n", "fleet envs --json\n"}) {
    EXPECT_NE(calls.find(asked), std::string::npos) << asked << calls;
  }
  // The map drew the inventory's sites, a name holding markup as its text.
  const std::string first = inventory.at("sites").at(0).at("name").get<std::string>();
  EXPECT_NE(r.out.find(first), std::string::npos) << first << "\n" << r.out;
  EXPECT_TRUE(std::filesystem::exists(run.shot)) << r.out;
}

// A page that never finishes loading: the tray's "show" that comes first shows nothing (an empty
// window), and the fallback shows the window when it fires.
TEST(DesktopPages, APageThatNeverLoadsIsShownByTheFallbackAloneAndNotByAnEarlyShow) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  Session s;
  testing::FakeTavrel fake;
  fake.answer("default", R"({"type":"result","ok":false,"code":2,"error":"not faked"})");
  s.vars["TAVREL_DESKTOP_CLI"] = testing::FakeTavrel::program();
  s.vars["FAKE_TAVREL_DIR"] = fake.dir().path().string();
  s.vars["TAVREL_DESKTOP_TEST_CONSOLE"] = "1";
  s.vars["TAVREL_DESKTOP_TEST_HOLD_PAGE"] = "1";
  s.vars["TAVREL_DESKTOP_TEST_REVEAL_MS"] = "3000";
  s.vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  s.vars["PATH"] = "/usr/bin:/bin";
  auto r = testing::ProgramDriver(tavrel::testing::source_dir() + "/tests/desktop/with_display.sh")
               .run({desktop_program().string(), "--panel", "overview"}, Env(s.vars, s.dir.path().string()),
                    "show status\n", std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("window shown: a show line"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("window shown: the page loaded"), std::string::npos) << r.out;
  const auto shown = r.out.find("window shown: the fallback\n");
  EXPECT_NE(shown, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("window shown: ", shown + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("page text: "), std::string::npos) << r.out;
}

TEST(DesktopPages, WizardClosesWhenTheTrayQuits) {
  testing::require_program("Xvfb");
  Session s;
  auto tray = take_session_lock(s.run(), kTrayLock);
  ASSERT_TRUE(tray.has_value());
  s.vars["PATH"] = "/usr/bin:/bin";
  for (const auto& [name, value] : s.vars) ::setenv(name.c_str(), value.c_str(), 1);
  auto wizard = CountedChild::start(Cli{}, tavrel::testing::source_dir() + "/tests/desktop/with_display.sh",
                                    {desktop_program().string(), "--panel", "setup"});
  for (const auto& [name, value] : s.vars) ::unsetenv(name.c_str());
  ASSERT_TRUE(wizard.has_value()) << wizard.error();
  // The wizard's lock says that it runs; with the tray's lock held it started no tray.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!session_lock_held(s.run(), kWizardLock) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(session_lock_held(s.run(), kWizardLock))
      << "the wizard never took its lock: "
      << (s.dir.exists("state/ov.tavrel.desktop/logs/wizard.log") ? s.dir.read("state/ov.tavrel.desktop/logs/wizard.log")
                                                                   : std::string("no log"));
  s.expect_tray_asked_by_wizard();
  s.dir.write("run/tavrel-wizard.show", "quit\n", 0600);
  EXPECT_EQ(wizard->child().wait(), 0);
  EXPECT_FALSE(s.dir.exists("run/tavrel-wizard.show"));
  EXPECT_FALSE(session_lock_held(s.run(), kWizardLock));
  EXPECT_NE(s.dir.read("state/ov.tavrel.desktop/logs/wizard.log").find("the tray quits: closing the wizard"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrel::desktop

namespace tavrel::desktop {
namespace {

// However a window process of the program ends (a signal, the window manager's close button, the
// tray gone from its panel's input), the runs it had in flight end with it: no process of the
// fake program is left. The runs hang: the panel's questions of the Overview, the wizard's plan.
TEST(DesktopWindows, EveryWayAWindowEndsStopsItsRuns) {
  require_display_programs();
  const std::string python = testing::require_program("python3").string();
  testing::require_program("xdotool");
  struct Case {
    std::string name;
    std::vector<std::string> mode;   // the program's arguments
    std::string end;                 // end_window.py's --end
    std::vector<std::string> waits;  // the runs in flight when it ends
  };
  const std::vector<std::string> questions = {"vpn status", "vm list"};
  const std::vector<Case> cases = {
      {"the panel, SIGTERM", {"--panel", "overview"}, "TERM", questions},
      {"the panel, SIGINT", {"--panel", "overview"}, "INT", questions},
      {"the panel, SIGHUP", {"--panel", "overview"}, "HUP", questions},
      {"the panel, its window closed", {"--panel", "overview"}, "close", questions},
      {"the wizard, its window closed", {"--panel", "setup"}, "close", {"setup plan"}},
      {"the wizard, SIGTERM", {"--panel", "setup"}, "TERM", {"setup plan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRun run("ends", R"([{"command":"tavrel vpn status"},{"command":"tavrel vm list"},{"command":"tavrel doctor"},)"
                        R"({"command":"tavrel setup plan"}])");
    run.s.vars.erase("TAVREL_DESKTOP_TEST_CONSOLE");
    run.s.vars.erase("TAVREL_DESKTOP_TEST_SHOT");
    const testing::FakeTavrel& fake = run.fake;
    for (const char* asked : {"vpn status", "vm list", "doctor --no-workspace", "setup plan", "setup plan --vm"}) {
      fake.answer(asked, "@grandchild\n@hang\n");
    }
    // A wizard beside a tray starts no second tray; a panel opens its own window.
    std::optional<SessionLock> tray;
    if (c.mode[1] == "setup") tray = take_session_lock(run.s.run(), kTrayLock);
    std::vector<std::string> command = {python, tavrel::testing::source_dir() + "/tests/desktop/end_window.py", "--calls",
                                        fake.dir().file("argv.log").string(), "--end", c.end};
    for (const std::string& wait : c.waits) command.insert(command.end(), {"--wait", wait});
    command.insert(command.end(), {"--", desktop_program().string()});
    command.insert(command.end(), c.mode.begin(), c.mode.end());
    const auto r = run.run(command);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << fake.calls();
    const auto ended = nlohmann::json::parse(r.out.substr(r.out.rfind('{')));
    EXPECT_EQ(ended["exit"], 0) << r.out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fake_processes_left(fake).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(fake_processes_left(fake), std::vector<std::string>{}) << fake.calls();
  }
}

// A panel the tray did not start, started while a tray runs, opens its own window (here, with no
// display, it fails to) and leaves the tray alone: panels take no lock and any number may run.
TEST(DesktopSession, APanelBesideARunningTrayOpensItsOwnWindow) {
  Session s;
  auto tray = take_session_lock(s.run(), kTrayLock);
  ASSERT_TRUE(tray.has_value());
  const auto r = s.start({"--panel", "site"});
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("the panels build"), std::string::npos) << r.err;
  EXPECT_FALSE(s.dir.exists("run/tavrel-tray-open.ask"));
}

}  // namespace
}  // namespace tavrel::desktop
