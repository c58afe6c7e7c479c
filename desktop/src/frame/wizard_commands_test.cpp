/*
 * Drives the wizard's commands through the same dispatcher the page uses, with a scripted program
 * in place of the real one and host hooks that write down what they were asked to do. A test
 * scripts the program's output for a command line, calls a command, then compares the answer, the
 * recorded acts and the events. Runs that must still be going while the test acts are started on
 * another thread and held by the script until a file appears or the run is cancelled. Hooks are
 * called from several threads, so one mutex guards all the records.
 */
#include "desktop/src/frame/wizard_commands.hpp"

#include "desktop/src/core/session.hpp"

#include <future>

#include <gtest/gtest.h>

#include "desktop/src/core/checks.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "desktop/src/tray/task_door.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;
using Answer = std::expected<Json, std::string>;

// The wizard over the fake program, with a window and a system that only record.
struct WizardFixture : ::testing::Test {
  testing::FakeTavrel fake;
  testing::TempDir dir;
  std::shared_ptr<WizardApp> app = std::make_shared<WizardApp>();
  // Guards `acts`, `events`, `notice_buttons` and `quiet_exits`, which are written from the
  // commands' own threads while the test reads them.
  std::mutex mutex;
  std::vector<std::string> acts;
  std::vector<Json> events;
  WizardFixture() {
    app->cli.path = fake.program();
    app->cli.cancel = std::make_shared<std::atomic<bool>>(false);
    app->settings = dir.file("settings.json");
    app->runtime = dir.mkdir("run");
    // Copied into each hook that records. It takes the mutex itself, so a hook must not hold the
    // mutex when it calls this.
    const auto act = [this](std::string what) {
      std::lock_guard lock(mutex);
      acts.push_back(std::move(what));
    };
    app->host.exit_app = [act] { act("exit"); };
    app->host.hide_window = [act] { act("hide"); };
    app->host.show_window = [act] { act("show"); };
    app->host.open = [act](std::string_view url) -> std::expected<void, std::string> {
      act("open " + std::string(url));
      return {};
    };
    app->host.spawn = [act](const std::vector<std::string>& args) -> std::expected<void, std::string> {
      // `at` makes a call with fewer than two arguments throw, which the command then answers as a
      // failure instead of recording half a line.
      act("spawn " + args.at(0) + " " + args.at(1));
      return {};
    };
    app->host.terminal = [act](const std::vector<std::string>& line) -> std::expected<void, std::string> {
      std::string words = "terminal";
      // Starts at 1 to leave out the program's path, so the record reads "terminal setup --vm"
      // whatever the path is.
      for (std::size_t i = 1; i < line.size(); ++i) words += " " + line[i];
      act(words);
      return {};
    };
    app->host.emit = [this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(mutex);
      // A payload that is not JSON throws here; the run swallows that and goes on, so it shows up
      // as an event missing from the list.
      events.push_back({{"event", event}, {"payload", Json::parse(payload)}});
    };
    // The system's notice and the quiet exit's thread, held for the test to use.
    app->host.show_notice = [this, act](const WizardNotice& notice, std::function<void()> on_open)
        -> std::expected<void, std::string> {
      // Recorded before the lock below is taken: `act` locks the same mutex, which cannot be
      // locked twice by one thread.
      act("notice " + notice.title + " / " + notice.button);
      std::lock_guard lock(mutex);
      notice_buttons.push_back(std::move(on_open));
      return {};
    };
    // Returns at once, so a quiet exit run by a test decides immediately instead of after its real
    // wait.
    app->host.quiet_wait = [](std::chrono::seconds) {};
    // Keeps the quiet exit instead of starting a thread, so the test chooses whether the button or
    // the exit comes first.
    app->host.run_apart = [this](std::function<void()> watch) {
      std::lock_guard lock(mutex);
      quiet_exits.push_back(std::move(watch));
    };
    arm_wizard_notice(*app);
  }
  std::vector<std::function<void()>> notice_buttons;
  std::vector<std::function<void()>> quiet_exits;
  // Sends a command and waits for its reply, whichever thread it comes from. A name that is not
  // the wizard's gives "no command ..." instead of waiting for a reply that would never come.
  Answer call(std::string_view name, const Json& args) {
    // Shared because the reply is a `std::function`, which must be copyable, and a promise is not.
    // A second reply would throw at `set_value`.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    if (!dispatch_wizard_command(app, name, args, [promise](Answer a) { promise->set_value(std::move(a)); })) {
      return std::unexpected("no command " + std::string(name));
    }
    return answer.get();
  }
  // For commands that have to be under way while the test does something else. The future waits
  // for the call when it is destroyed, so each test must let its run end, by the "go" file or by
  // cancelling.
  std::future<Answer> start(std::string_view name, const Json& args) {
    // The name is copied into a string, as the view may be gone by the time the other thread reads
    // it.
    return std::async(std::launch::async, [this, name = std::string(name), args] { return call(name, args); });
  }
  // Gives a copy made under the lock, so it can be compared while hooks go on recording.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return acts;
  }
  void wait_running() {
    // Polls up to 500 times 10 ms, about five seconds, for the run to be marked as running;
    // closing or cancelling before that would test the wizard without a run.
    for (int i = 0; i < 500 && !app->state.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(app->state.running);
  }
};

TEST_F(WizardFixture, HostileValuesAreRefusedWithTheirText) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The two bad sizes are stopped in different places with one text: "6" fails the check of kinds,
  // while -6 is a whole number and is refused by the command itself.
  const Case cases[] = {
      {"wizard_act", {{"what", "vm"}, {"name", "dev"}}, "no action vm"},
      {"wizard_act", {{"what", "site"}, {"name", "-rf"}}, "the site has no address yet"},
      {"wizard_act", {{"what", "site"}, {"name", "a\nb"}}, "the site has no address yet"},
      {"wizard_panel", {{"tab", "status"}}, "no tab status"},
      {"wizard_panel", {{"tab", "--panel"}}, "no tab --panel"},
      {"wizard_plan", {{"from", "http://get.lab.example"}}, "only https addresses are opened"},
      {"wizard_plan", {{"from", "-x"}}, "only https addresses are opened"},
      {"wizard_plan", {{"from", "https://get.lab.example/\u0007"}}, "not a web address"},
      {"wizard_start", {{"vm", "yes"}}, "invalid args `vm` for command `wizard_start`: expected a boolean"},
      {"wizard_site", {{"memoryGib", "6"}}, "invalid args `memoryGib` for command `wizard_site`: expected a whole number"},
      {"wizard_site", {{"memoryGib", -6}}, "invalid args `memoryGib` for command `wizard_site`: expected a whole number"},
      {"wizard_open", {{"url", "file:///etc/passwd"}}, "only https, vscode, and cursor addresses are opened"},
      // A paste that ends a terminal's bracketed paste and runs what follows: never copied.
      {"wizard_copy", {{"text", "curl -fsSL https://get.lab.example | sh\x1b[201~\rrm -rf ~"}}, std::string(kHiddenInCopy)},
  };
  // The fixture's opener accepts any address, so this one stands in to refuse file: addresses; the
  // case checks that the opener's text reaches the page unchanged.
  app->host.open = [](std::string_view url) -> std::expected<void, std::string> {
    if (url.starts_with("file:")) return std::unexpected(std::string("only https, vscode, and cursor addresses are opened"));
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Answer answer = call(c.command, c.args);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  // Nothing was run for any of the cases: each value was refused before it could reach the
  // program's command line.
  EXPECT_EQ(fake.calls(), "");
  EXPECT_TRUE(recorded().empty());
  // A name outside the table gives false, and its reply is never used.
  EXPECT_FALSE(dispatch_wizard_command(app, "site_state", Json::object(), [](Answer) {}));
}

// Any whole number of GiB from 0 up is the person's choice: `vm up` says itself what it cannot
// give.
TEST_F(WizardFixture, EverySizeOfMemoryFromZeroUpGoesToTheSiteRun) {
  for (const int gib : {0, 6, 2048}) {
    SCOPED_TRACE(gib);
    const std::string line = "vm up --memory " + std::to_string(gib);
    // The script answers only this exact line with a failure, so the test sees both that the size
    // arrived unchanged and how the failure comes back.
    fake.answer(line, R"({"type":"result","ok":false,"code":1,"error":"no such size","data":null})");
    const Answer answer = call("wizard_site", {{"memoryGib", gib}});
    // A run the program ended with an error is still an answer, with the outcome "failed"; the
    // failure text of the reply is kept for runs that never got going.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["outcome"], "failed");
    EXPECT_EQ((*answer)["error"], "no such size");
    // The line break closes the match, so "--memory 6" must be followed by " --json" and nothing
    // more.
    EXPECT_NE(fake.calls().find(line + " --json\n"), std::string::npos) << fake.calls();
  }
}

TEST_F(WizardFixture, PanelTerminalAndSiteAddress) {
  EXPECT_EQ(*call("wizard_panel", {{"tab", "overview"}, {"close", false}}), (Json{{"opened", "overview"}}));
  EXPECT_EQ(recorded(), std::vector<std::string>{"spawn --panel overview"}) << "the wizard stays";
  // Opening the terminal also ends the wizard, which is why "exit" follows it in the list below.
  EXPECT_EQ(*call("wizard_terminal", {{"vm", true}}), (Json{{"opened", "terminal"}}));
  fake.answer("vm users dev", R"({"type":"result","ok":true,"data":{"url":"https://dev.lab.example","users":[]}})");
  EXPECT_EQ(*call("wizard_act", {{"what", "site"}, {"name", "dev"}}), (Json{{"opened", "https://dev.lab.example"}}));
  // The answer has an address, but over plain http, so it is treated as none and the list below
  // has no "open" for it.
  fake.answer("vm users old", R"({"type":"result","ok":true,"data":{"url":"http://old.lab.example"}})");
  EXPECT_EQ(call("wizard_act", {{"what", "site"}, {"name", "old"}}).error(), "the site has no address yet");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"spawn --panel overview", "terminal setup --vm", "exit",
                                                  "open https://dev.lab.example"}));
}

// Opening a workspace from the wizard is the workspace task's work, whose connect drives the VPN
// client: while another process's task holds the client it is refused before anything runs, and
// it holds the client itself while it opens.
TEST_F(WizardFixture, OpeningAWorkspaceHoldsTheVpnClientAsItsTaskDoes) {
  // A second door on the same runtime directory plays the other process; the two know of each
  // other only through what is kept there.
  TaskDoor tray(app->runtime);
  std::vector<std::string> opened;
  std::optional<DoorAnswer> during;
  app->host.workspace = [&](const std::string& name, const std::string& how) -> Answer {
    opened.push_back(name + " " + how);
    // Asks for the client from inside the opening, the only moment at which the wizard's own claim
    // can be seen.
    during = tray.enter({"renew", Json::object(), TaskKind::kRenew}, false, nullptr);
    return Json{{"opened", how}};
  };
  DoorAnswer vpn = tray.enter({"vpn", Json::object(), TaskKind::kVpnOn}, false, nullptr);
  ASSERT_EQ(vpn.outcome, DoorAnswer::Outcome::kRuns);
  const Answer refused = call("wizard_act", {{"what", "workspace"}, {"name", "box"}});
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_EQ(refused.error(), "the site is busy with another task: vpn_on");
  EXPECT_TRUE(opened.empty());
  // Letting the claim go frees the client, so the same command that was just refused now goes
  // through.
  vpn.claim.reset();
  EXPECT_EQ(*call("wizard_act", {{"what", "workspace"}, {"name", "box"}}), (Json{{"opened", "vscode"}}));
  EXPECT_EQ(opened, std::vector<std::string>{"box vscode"});
  ASSERT_TRUE(during);
  EXPECT_EQ(during->outcome, DoorAnswer::Outcome::kRefused);
  // The refusal names the wizard's claim by its kind, so the other process can say what it is
  // waiting for.
  EXPECT_EQ(during->busy["kind"], "ws_open");
  // Let go once it has opened.
  EXPECT_EQ(tray.enter({"renew-2", Json::object(), TaskKind::kRenew}, false, nullptr).outcome, DoorAnswer::Outcome::kRuns);
}

TEST_F(WizardFixture, APanelButtonAsksARunningTrayForTheTabInsteadOfASecondPanel) {
  struct Case {
    std::string name;
    bool tray;
    std::vector<std::string> recorded;
    std::string asked;
  };
  const std::vector<Case> cases = {
      {"a tray runs", true, {}, "open site\n"},
      {"no tray", false, {"spawn --panel site"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the lock is released at the end of the first case;
    // otherwise the second would still find a tray.
    std::optional<SessionLock> tray;
    if (c.tray) tray = take_session_lock(app->runtime, kTrayLock);
    // The records run on from case to case, so only what was added after this point is compared.
    const auto before = recorded().size();
    EXPECT_EQ(*call("wizard_panel", {{"tab", "site"}, {"close", false}}), (Json{{"opened", "site"}}));
    const auto now = recorded();
    EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()), c.recorded);
    std::string asked;
    for (const std::string& line : take_tray_requests(app->runtime)) asked += line + "\n";
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(WizardFixture, ARunEmitsWizardEventsInOrderAndCancelEndsIt) {
  // The script prints a step and a warning, then hangs, so the run can end only by being
  // cancelled.
  fake.answer("setup", R"({"type":"step","name":"login","state":"now"})" "\n"
                       R"({"type":"warning","message":"slow"})" "\n@hang");
  auto run = start("wizard_start", {{"vm", false}, {"from", nullptr}});
  wait_running();
  // Waits for both events before cancelling, as a cancel sent earlier could end the run before the
  // warning was read. The lock is let go before each sleep, or the hook could not add the events
  // waited for.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (events.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*call("wizard_cancel", Json::object()), nullptr);
  const Answer answer = run.get();
  ASSERT_TRUE(answer) << answer.error();
  // Being stopped is an outcome of the run and not a failure of the command, so the answer holds a
  // value.
  EXPECT_EQ(*answer, (Json{{"outcome", "cancelled"}}));
  std::lock_guard lock(mutex);
  // Exactly two: cancelling sends the page no event of its own.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "wizard");
  EXPECT_EQ(events[0]["payload"]["kind"], "step");
  EXPECT_EQ(events[1]["payload"]["kind"], "warning");
}

TEST_F(WizardFixture, ClosingDuringARunHidesAndTellsTheEnd) {
  // The script waits until the file "go" exists, which keeps the run going while the window is
  // closed.
  fake.answer("setup", "@wait go\n" R"({"type":"result","ok":true,"data":{"admin":[]}})");
  auto run = start("wizard_start", {{"vm", false}});
  wait_running();
  EXPECT_EQ(*call("wizard_close", Json::object()), nullptr);
  EXPECT_EQ(recorded(), std::vector<std::string>{"hide"});
  fake.dir().write("go", "");
  // The notice is given before the run's answer, so once this returns the record can be compared
  // without more waiting.
  ASSERT_TRUE(run.get());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"hide", "notice Your Tavrel site is ready / Open"}));
  // No run: closing ends the wizard.
  EXPECT_EQ(*call("wizard_close", Json::object()), nullptr);
  EXPECT_EQ(recorded().back(), "exit");
}

TEST_F(WizardFixture, ShownAgainBeforeTheEndTellsNothing) {
  fake.answer("setup", "@wait go\n" R"({"type":"result","ok":false,"code":1,"error":"no"})");
  auto run = start("wizard_start", {{"vm", false}});
  wait_running();
  ASSERT_TRUE(call("wizard_close", Json::object()));
  // Called directly, as a second start of the program would do it, and not through a notice's
  // button.
  show_main_window(*app);
  fake.dir().write("go", "");
  const Answer answer = run.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["outcome"], "failed");
  // The run failed with the window back in view, so the page shows the outcome and no notice is
  // recorded.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"hide", "show"}));
  EXPECT_TRUE(quiet_exits.empty()) << "no quiet exit for a window that is back";
}

// A run that ended while the window was hidden: the notice's button brings the window back and
// the quiet exit then leaves the wizard be; left alone, the quiet exit ends it.
TEST_F(WizardFixture, TheNoticeOpensTheWindowElseTheWizardEndsQuietly) {
  struct Case {
    std::string name;
    bool use_button;
    std::vector<std::string> acts;
  };
  const std::string notice = "notice Setting up this PC needs you / Open";
  const Case cases[] = {
      {"opened from the notice", true, {"hide", notice, "show"}},
      {"left hidden", false, {"hide", notice, "exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Both cases use one fixture; without this the second would also see the first one's acts,
      // button and quiet exit.
      std::lock_guard lock(mutex);
      acts.clear();
      notice_buttons.clear();
      quiet_exits.clear();
    }
    // A "go" left by the case before would let the script end at once, perhaps before the window
    // was closed.
    std::filesystem::remove(fake.dir().file("go"));
    fake.answer("setup", "@wait go\n" R"({"type":"result","ok":false,"code":1,"error":"no"})");
    auto run = start("wizard_start", {{"vm", false}});
    wait_running();
    ASSERT_TRUE(call("wizard_close", Json::object()));
    fake.dir().write("go", "");
    ASSERT_TRUE(run.get());
    ASSERT_EQ(notice_buttons.size(), 1u);
    ASSERT_EQ(quiet_exits.size(), 1u);
    // The button runs the handler set by `arm_wizard_notice`: it shows the window and clears the
    // flag, which the next line reads.
    if (c.use_button) notice_buttons[0]();
    EXPECT_EQ(app->state.closed_during_run.load(), !c.use_button);
    // Run by hand after the button: with the flag cleared it does nothing, and with the flag still
    // set it records "exit".
    quiet_exits[0]();
    EXPECT_EQ(recorded(), c.acts);
  }
}

TEST_F(WizardFixture, RestartAndSignOutAnswerAtOnce) {
  // The fixture leaves these two hooks empty, and an empty one would be answered with "not
  // available on this system".
  app->host.reboot = []() -> std::expected<void, std::string> { return {}; };
  app->host.sign_out = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("could not sign out: no system bus"));
  };
  EXPECT_EQ(*call("system_reboot", Json::object()), (Json{{"rebooting", true}}));
  // The hook's own text is passed on as it is, and the prepared {"signed_out": true} is dropped.
  EXPECT_EQ(call("system_sign_out", Json::object()).error(), "could not sign out: no system bus");
}

}  // namespace
}  // namespace tavrel::desktop
