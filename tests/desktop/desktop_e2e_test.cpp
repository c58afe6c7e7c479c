// The built tavrel-desktop as a person's session starts it.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/child.hpp"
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
  // The wizard starts a tray of its own; with this session's tray lock held it only asks the
  // holder to open the panel. The request is the sign that it has done so and ended.
  void await_tray_started_by_wizard() const {
    while (!dir.exists("run/tavrel-tray-open.ask")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testing::ProgramResult start(const std::vector<std::string>& args) const {
    return testing::ProgramDriver(desktop_program()).run(args, Env(vars, dir.path().string()));
  }
};

TEST(DesktopForms, VersionAndIcons) {
  Session s;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--panel", "overview", "--version"}}) {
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
  auto child = start_child(desktop_program(), {}, std::nullopt);
  ASSERT_TRUE(child.has_value()) << child.error();
  // The tray's lock is its readiness signal.
  while (!session_lock_held(s.run(), kTrayLock)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(static_cast<pid_t>(child->id()), SIGKILL);
  (void)child->wait();
  EXPECT_FALSE(session_lock_held(s.run(), kTrayLock));
  for (const auto& [name, value] : s.vars) ::unsetenv(name.c_str());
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
  auto tray = take_session_lock(s.run(), kTrayLock);  // the wizard's tray start only asks
  auto panel = s.start({"--panel", "overview"});
  EXPECT_EQ(panel.exit_code, 101);
  EXPECT_NE(panel.err.find("the panels build"), std::string::npos) << panel.err;
  auto wizard = s.start({"--panel", "setup"});
  EXPECT_EQ(wizard.exit_code, 101);
  EXPECT_NE(wizard.err.find("the wizard builds"), std::string::npos) << wizard.err;
  s.await_tray_started_by_wizard();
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

TEST(DesktopPages, PanelAndWizardLoadUnderThePolicy) {
  testing::require_program("Xvfb");
  testing::require_program("dbus-run-session");
  testing::require_program("bwrap");
  testing::require_program("import");
  for (const std::string section : {"overview", "setup"}) {
    SCOPED_TRACE(section);
    Session s;
    // The panel asks the program for everything: a fake one that is new enough and healthy.
    testing::FakeTavrel fake;
    fake.answer("--version", R"({"type":"result","ok":true,"data":{"version":"99.0.0"}})");
    fake.answer("describe", R"({"type":"result","ok":true,"data":{"commands":[{"command":"tavrel vpn"},{"command":"tavrel doctor"}]}})");
    fake.answer("whoami", R"({"type":"result","ok":true,"data":{"username":"ana","portal":"https://portal.example","roles":[]}})");
    fake.answer("doctor --no-workspace", R"({"type":"result","ok":true,"code":0,"data":{"overall":"ok","checks":[]}})");
    fake.answer("vpn status", R"({"type":"result","ok":true,"code":0,"data":{"state":"on"}})");
    // The wizard's plan: setup left to do, the VM part possible, a person with a VM already.
    fake.answer("setup plan --vm",
                R"({"type":"result","ok":true,"data":{"steps":[{"name":"login","state":"todo","est_seconds":60}]}})");
    fake.answer("vm list", R"({"type":"result","ok":true,"data":{"vms":[{"name":"dev","state":"stopped"}]}})");
    fake.answer("default", R"({"type":"result","ok":false,"code":2,"error":"not faked"})");
    s.vars["TAVREL_DESKTOP_CLI"] = testing::FakeTavrel::program();
    s.vars["FAKE_TAVREL_DIR"] = fake.dir().path().string();
    s.vars["TAVREL_DESKTOP_TEST_CONSOLE"] = "1";
    // A picture of the drawn window for a reviewer (build/desktop-screens).
    const std::string screens = tavrel::testing::binary_dir() + "/desktop-screens";
    std::filesystem::create_directories(screens);
    const std::string shot = screens + "/webkit-" + section + ".png";
    std::filesystem::remove(shot);
    s.vars["TAVREL_DESKTOP_TEST_SHOT"] = shot;
    // Under Xvfb the web view's composited layers never reach the X window that `import` reads.
    s.vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    s.vars["PATH"] = "/usr/bin:/bin";
    s.vars["LANGUAGE"] = "fr:en";  // the person's language reaches the page through the web view
    auto tray = take_session_lock(s.run(), kTrayLock);  // the wizard's tray start only asks
    ASSERT_TRUE(tray.has_value());
    auto r = testing::ProgramDriver(tavrel::testing::source_dir() + "/tests/desktop/with_display.sh")
                 .run({desktop_program().string(), "--panel", section}, Env(s.vars, s.dir.path().string()), {},
                      std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("policy probe: fetch refused\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("page text: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tavrel"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("page lang: fr\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("console: "), std::string::npos) << r.out;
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
    EXPECT_TRUE(std::filesystem::exists(shot)) << r.out;
    if (section == "setup") s.await_tray_started_by_wizard();
  }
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
  auto wizard = start_child(tavrel::testing::source_dir() + "/tests/desktop/with_display.sh",
                            {desktop_program().string(), "--panel", "setup"}, std::nullopt);
  for (const auto& [name, value] : s.vars) ::unsetenv(name.c_str());
  ASSERT_TRUE(wizard.has_value()) << wizard.error();
  // The wizard's lock says that it runs; the tray it started has asked and ended.
  while (!session_lock_held(s.run(), kWizardLock)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.await_tray_started_by_wizard();
  s.dir.write("run/tavrel-wizard.show", "quit\n", 0600);
  EXPECT_EQ(wizard->wait(), 0);
  EXPECT_FALSE(s.dir.exists("run/tavrel-wizard.show"));
  EXPECT_FALSE(session_lock_held(s.run(), kWizardLock));
  EXPECT_NE(s.dir.read("state/ov.tavrel.desktop/logs/wizard.log").find("the tray quits: closing the wizard"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrel::desktop
