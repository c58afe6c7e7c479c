/*
 * Drives the tray loop one pass at a time against a fake probe, a fake clock and a recording icon,
 * then checks what was asked, drawn, told and started. A test sets the probe's answers, calls
 * run_pass, moves the clock and runs again, because most of the rules here are about what a second
 * or later pass does differently. LoopHarness joins the fakes to a real Tray and TrayLoop through
 * hooks that append to lists guarded by `seen`. Tasks run on threads of their own, so a test calls
 * wait_for_task_threads before it reads those lists. The tests near the end call the helpers for
 * install records and automatic updates directly.
 */
#include "desktop/src/tray/tray_loop.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/src/tray/auto_update.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

// Answers come from fields the test sets, and most questions leave their name in `asked` so a test
// can count them or compare their order. In the nested optionals an empty outer level is a run
// that failed, while an empty inner level is a good answer that names no reason or no VM.
struct FakeProbe : TrayProbe {
  // Guards `asked` alone. The answer fields are read without it, so tests change them between
  // passes and not while one runs.
  std::mutex mutex;
  std::optional<TrayContext> context = TrayContext{.skew = Skew::kOk};
  std::optional<DoctorAnswer> doctor = DoctorAnswer{"connected", {}};
  // Returned as the error when `doctor` is empty, so resetting `doctor` is how a test makes the
  // run fail.
  std::string doctor_failure = "tavrel ended without a result (exit Some(1))";
  std::optional<nlohmann::json> links;
  std::optional<nlohmann::json> components;
  std::optional<std::optional<std::string>> vpn;
  std::optional<std::optional<VmState>> vm;
  std::optional<nlohmann::json> support;
  bool setup = false;
  std::vector<std::string> asked;

  void note(std::string what) {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(what));
  }
  std::optional<TrayContext> build_context() override { note("context"); return context; }
  // What a slow `doctor` does while it runs (the clock moving on).
  std::function<void()> during_doctor;
  // The question is noted and the hook called before the answer is chosen. A hook that moves the
  // clock therefore acts within the run, and one that throws leaves it without any answer.
  std::expected<DoctorAnswer, std::string> run_doctor() override {
    note("doctor");
    if (during_doctor) during_doctor();
    if (doctor) return *doctor;
    return std::unexpected(doctor_failure);
  }
  // A slow `links` shows which later questions wait for it.
  std::chrono::milliseconds links_delay{0};
  std::optional<nlohmann::json> run_links() override {
    // The sleep comes before the note, so the place of "links" in `asked` marks the end of the
    // read. A question that did not wait for it would be noted earlier in the list.
    std::this_thread::sleep_for(links_delay);
    note("links");
    return links;
  }
  std::optional<nlohmann::json> run_components() override { note("components"); return components; }
  std::optional<std::optional<std::string>> vpn_reason() override { note("vpn"); return vpn; }
  std::optional<std::optional<VmState>> read_vm_state() override { note("vm"); return vm; }
  std::optional<nlohmann::json> support_status() override { note("support"); return support; }
  // Not noted in `asked`, so this question can't be counted.
  bool setup_running() override { return setup; }
  std::optional<nlohmann::json> notes;
  std::vector<Install> builds;
  std::optional<nlohmann::json> whats_new(const std::vector<Install>& recorded) override {
    note("notes");
    // Keeps the builds the loop handed over, so a test can compare them with the ones saved in the
    // settings.
    builds = recorded;
    return notes;
  }
  // Takes the same lock as note, which is not recursive, so it must not be called with `mutex`
  // held.
  std::size_t count(std::string_view what) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), what));
  }
};

// Time moves only when the test moves it; a timed wait is recorded and moves it by its length,
// a wait without limit blocks on the tray's wake channel.
struct FakeClock : LoopClock {
  // Atomic because the run_task hook reads it from task threads. Expected values elsewhere are
  // built on this start, such as the 1'000'000 that a first failure leaves in `failing_since`.
  std::atomic<std::uint64_t> time = 1'000'000;
  // Holds timed waits only. An empty list after a rest therefore means the loop waited without
  // limit, if it waited at all.
  std::vector<std::uint64_t> waits;
  std::mutex mutex;
  std::condition_variable changed;
  // Counts the waits without limit that were entered. Tests wait on `changed` until it reaches a
  // number, which tells them how far the loop's thread has come without sleeping for a guessed
  // time.
  std::size_t blocked = 0;
  std::uint64_t now() override { return time; }
  void wait(Tray& tray, std::optional<std::uint64_t> seconds) override {
    if (!seconds) {
      {
        // The lock ends with this block. Held across wait_for_wake, it would keep a test from
        // reading the new count, and so from ever sending the wake this thread is waiting for.
        std::lock_guard lock(mutex);
        ++blocked;
      }
      changed.notify_all();
      return tray.wait_for_wake(std::nullopt);
    }
    waits.push_back(*seconds);
    time += *seconds;
  }
};

// Serves as platform and icon in one: find_icon returns the object itself, so pictures and menus
// land in the same lists whichever way the icon is reached.
struct RecordingIcon : TrayIcon, TrayPlatform {
  std::vector<TrayLevel> pictures;
  std::vector<std::vector<TrayMenuItem>> menus;
  bool set_picture(TrayLevel level) override { pictures.push_back(level); return true; }
  bool set_tooltip(const std::string&) override { return true; }
  std::expected<void, std::string> set_menu(const std::vector<TrayMenuItem>& menu) override {
    menus.push_back(menu);
    return {};
  }
  TrayIcon* find_icon(std::string_view) override { return this; }
  std::expected<bool, std::string> autostart_on() override { return false; }
};

// A tray and its loop over a fake probe and clock, recording notices and started tasks.
struct LoopHarness {
  testing::TempDir dir;
  FakeProbe probe;
  FakeClock clock;
  RecordingIcon icon;
  // Guards `notices`, `started` and `portals`, which the hooks fill. The hooks take it themselves,
  // so a test must release it before it runs a pass or waits for task threads, or both sides
  // block.
  std::mutex seen;
  std::vector<TrayNotice> notices;
  std::vector<TaskRequest> started;
  std::vector<std::optional<std::string>> portals;
  // The state each fake task ends in. It is failed unless a test says otherwise, so a test that
  // sees an effect without setting this shows that a failed end is enough for it.
  TaskState ends = TaskState::kFailed;
  std::atomic<bool> panel_open = false;
  std::unique_ptr<Tray> tray;
  // Declared last so that it is destroyed first, while the tray it refers to still exists. The
  // tray goes next, before the fakes and lists its hooks write to. Keep this order when adding
  // members.
  std::unique_ptr<TrayLoop> loop;

  LoopHarness() {
    TrayHooks hooks;
    hooks.settings = dir.path() / "settings.json";
    hooks.runtime = dir.path();
    hooks.panel_running = [this] { return panel_open.load(); };
    hooks.show_notice = [this](const TrayNotice& notice) -> std::expected<void, std::string> {
      std::lock_guard lock(seen);
      notices.push_back(notice);
      return {};
    };
    // Stands in for a whole task run. It records the request and the portal it was given, adds one
    // log line, and publishes the task already ended. The log line is added even when `ends` is
    // done, and since the clock stands still the task ends at the second it started.
    hooks.run_task = [this](const TaskRequest& request, const auto&, const PublishTask& publish,
                            const std::optional<std::string>& portal) {
      Task task = start_task(request.id, request.kind, request.args, clock.now());
      {
        std::lock_guard lock(seen);
        started.push_back(request);
        portals.push_back(portal);
      }
      push_task_log(task, "the mirror did not answer");
      task.state = ends;
      task.ended = clock.now();
      publish(task);
      return task;
    };
    tray = std::make_unique<Tray>(icon, std::move(hooks));
    // Times the tray reads through state.now come from the fake clock too, so tests can compare
    // stored times with clock.now() exactly.
    tray->state.now = [this] { return clock.now(); };
    loop = std::make_unique<TrayLoop>(*tray, icon, probe, clock);
  }
  // Replaces the whole file, so a later call drops whatever the tray had saved in it. The
  // temporary stream closes at the end of the statement, which puts the text on disk before the
  // next pass. A test that never calls this runs on the defaults.
  void settings(std::string_view json) { std::ofstream(dir.path() / "settings.json") << json; }
  // Compares the full English title with its arguments filled in, so a notice of the same kind
  // with another number or time in its title is not counted. It locks `seen`, so it must not be
  // called with that lock held.
  std::size_t notices_titled(Key key, const WordArgs& args = {}) {
    std::lock_guard lock(seen);
    return static_cast<std::size_t>(std::count_if(notices.begin(), notices.end(), [&](const TrayNotice& n) {
      return n.title == tray_text(key, Language::kEnglish, args);
    }));
  }
};

// Gives each TEST_F a harness of its own. Tests that need a fresh start for every case build a
// LoopHarness inside their loop instead.
struct LoopTest : ::testing::Test, LoopHarness {};

// An expiry time from the program's answers: a number out of range is refused like a wrong type.
TEST(NumberMember, ReadsWholeSecondsAndRefusesWhatTheyCannotHold) {
  // Fractions are cut, so 1.5 gives 1, but -0.5 is refused although cutting it would give 0: the
  // sign counts before the cut. The largest 64-bit value passes as an integer, while the
  // floating-point 18446744073709551616.0 is one more than that and is refused.
  const std::vector<std::pair<nlohmann::json, std::optional<std::uint64_t>>> cases = {
      {1700000000, 1700000000},
      {18446744073709551615ull, 18446744073709551615ull},
      {1.5, 1},
      {0, 0},
      {-1, std::nullopt},
      {-0.5, std::nullopt},
      {1e30, std::nullopt},
      {18446744073709551616.0, std::nullopt},
      {"1700000000", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, expect] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(number_member({{"expires_at", value}}, "expires_at"), expect);
  }
  // An answer that is not an object, or that lacks the key, gives none and does not throw.
  EXPECT_EQ(number_member(nlohmann::json::array({1}), "expires_at"), std::nullopt);
  EXPECT_EQ(number_member({{"other", 1}}, "expires_at"), std::nullopt);
}

TEST_F(LoopTest, WaitsBackOffWhileTheLabIsUnreachable) {
  probe.doctor = DoctorAnswer{"no_routes", {}};
  // The seconds run_pass returns go straight into rest, as they do for the other passes here. The
  // fake clock records them and moves on by the same amount.
  for (int i = 0; i < 5; ++i) loop->rest(loop->run_pass());
  probe.doctor = DoctorAnswer{"netbird_down", {}};
  loop->rest(loop->run_pass());
  probe.doctor.reset();
  loop->rest(loop->run_pass());
  probe.doctor = DoctorAnswer{"connected", {}};
  loop->rest(loop->run_pass());
  // The wait doubles from 120 and stops at 900, where doubling 480 would give 960. A VPN that is
  // down and a doctor run that fails both keep it at 900, so the back-off does not start again
  // when the kind of trouble changes. The first connected answer brings it straight back to 60.
  EXPECT_EQ(clock.waits, (std::vector<std::uint64_t>{120, 240, 480, 900, 900, 900, 900, 60}));
}

TEST_F(LoopTest, ALockedSessionHoldsThePassesUntilItUnlocks) {
  tray->locked = 1;
  std::atomic<bool> rested = false;
  std::thread resting([&] {
    loop->rest(60);
    rested = true;
  });
  // Waits for the count under the clock's mutex, so the test goes on only once the loop's thread
  // has entered that many waits without limit.
  auto wait_blocked = [&](std::size_t times) {
    std::unique_lock lock(clock.mutex);
    clock.changed.wait(lock, [&] { return clock.blocked >= times; });
  };
  wait_blocked(1);
  // A wake while still locked does not end the rest: it waits again.
  tray->wake_loop();
  wait_blocked(2);
  // Checked only after the second wait is counted, when the thread has surely handled the wake and
  // gone back to waiting. Right after wake_loop the check could pass merely because the thread had
  // not run yet.
  EXPECT_FALSE(rested);
  // Cleared before the wake. In the other order the woken thread could still see the session
  // locked and wait again, and join would never return.
  tray->locked = 0;
  tray->wake_loop();
  resting.join();
  EXPECT_TRUE(rested);
  EXPECT_TRUE(clock.waits.empty());  // locked from the start: no timed wait at all
  EXPECT_EQ(probe.count("doctor"), 0u);
}

TEST_F(LoopTest, TheAnswersMakeTheMenu) {
  struct Case {
    std::string name;
    std::optional<TrayContext> context;
    std::optional<DoctorAnswer> doctor;
    // An empty outer level is a failed read and leaves the VM entries out of the menu. An empty
    // std::optional<VmState> is the answer that there is no VM, and the menu then offers
    // vm-create.
    std::optional<std::optional<VmState>> vm;
    std::optional<nlohmann::json> components;
    // The menu's item ids in order, without separators and with a submenu's items in braces. Ids
    // don't depend on the language, so one string serves both runs of a case.
    std::string ids;
    TrayLevel level;
    // The status line in English, when the case is about it.
    std::string status = {};
    // What `vpn status` says of a VPN that is down.
    std::optional<std::string> vpn = {};
  };
  Caps all;
  all.vpn = all.vm = all.components = true;
  const nlohmann::json cli_outdated = {{"components", {{{"id", "cli"}, {"state", "outdated"}, {"available", "3.0.0"}}}}};
  // The capabilities are all on wherever there is a context, so a missing entry comes from the
  // other answers. An outdated or missing program hides the vpn entry, while an unchecked one
  // keeps it. The VM rows show the submenu for a running VM and vm-create when there is none.
  const std::vector<Case> cases = {
      {"program outdated", TrayContext{.skew = Skew::kOutdated, .caps = all}, DoctorAnswer{"connected", {}}, {}, {},
       "status update autostart open portal version quit", TrayLevel::kAttention},
      {"program missing", TrayContext{.skew = Skew::kMissing, .caps = all}, DoctorAnswer{"connected", {}}, {}, {},
       "status autostart open portal version quit", TrayLevel::kTrouble},
      {"no context", std::nullopt, DoctorAnswer{"connected", {}}, {}, {},
       "status autostart open portal version quit", TrayLevel::kUnknown},
      {"connected with a running VM", TrayContext{.skew = Skew::kOk, .caps = all}, DoctorAnswer{"connected", {}},
       std::optional<VmState>(VmState{"devbox", true, "https://devbox.lab", false}), {},
       "status vpn autostart {vm-state vm-stop vm-site vm-ng} open portal version quit", TrayLevel::kGood},
      {"no VM, a newer program", TrayContext{.skew = Skew::kOk, .caps = all}, DoctorAnswer{"connected", {}},
       std::optional<VmState>(), cli_outdated, "status update vpn autostart vm-create open portal version quit",
       TrayLevel::kGood},
      // A listing with a row it cannot read is no listing: no update is read from the rows it could.
      {"a newer program beside an unreadable row", TrayContext{.skew = Skew::kOk, .caps = all}, DoctorAnswer{"connected", {}},
       std::optional<VmState>(), nlohmann::json{{"components", {cli_outdated["components"][0], nullptr}}},
       "status vpn autostart vm-create open portal version quit", TrayLevel::kGood},
      {"failing check, admin", TrayContext{.skew = Skew::kUnchecked, .caps = all, .admin = true},
       DoctorAnswer{"degraded", {{{"name", "portal"}, {"state", "fail"}}}}, {}, {},
       "status repair vpn autostart open portal admin version quit", TrayLevel::kAttention},
      {"doctor failed", TrayContext{.skew = Skew::kOk, .caps = all}, std::nullopt, {}, {},
       "status vpn autostart open portal version quit", TrayLevel::kUnknown,
       "Checking…"},
      // A computer never set up: `vpn status` says the VPN program is missing, so the repair
      // (which installs it) is offered beside the unfinished setup.
      {"Netbird not installed", TrayContext{.skew = Skew::kOk, .caps = all},
       DoctorAnswer{"netbird_down", {{{"name", "netbird_installed"}, {"state", "fail"}},
                                     {{"name", "setup"}, {"state", "warn"}}}},
       {}, {}, "status repair setup vpn autostart open portal version quit", TrayLevel::kAttention,
       tray_text(Key::kVpnNotInstalled, Language::kEnglish), "not_installed"},
      {"a portal is known", TrayContext{.skew = Skew::kOk, .caps = all,
                                        .json = {{"person", {{"portal", "https://portal.lab/"}}}}},
       DoctorAnswer{"connected", {}}, {}, {}, "status vpn autostart open portal version quit", TrayLevel::kGood},
  };
  for (const Language language : {Language::kEnglish, Language::kFrench}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + std::string(language_tag(language)));
      // A new harness per case matters because the loop keeps earlier answers when a question
      // fails. With a shared one, a case with a failed doctor would show the status of the case
      // before it.
      LoopHarness fresh;
      // The doubled braces are fmt's way of writing literal ones around the JSON object.
      fresh.settings(fmt::format(R"({{"language": "{}", "auto_update": false}})", language_tag(language)));
      fresh.probe.context = c.context;
      fresh.probe.doctor = c.doctor;
      fresh.probe.vm = c.vm;
      fresh.probe.components = c.components;
      // Assigning a plain optional to the nested one fills the outer level. An empty c.vpn
      // therefore means that `vpn status` answered without a reason, not that its run failed.
      fresh.probe.vpn = c.vpn;
      fresh.loop->run_pass();
      ASSERT_FALSE(fresh.icon.menus.empty());
      std::string ids;
      // A std::function so that the lambda can call itself for submenus. No space is added right
      // after an opening brace: a submenu with vm-state and vm-stop after autostart gives
      // "autostart {vm-state vm-stop}".
      std::function<void(const std::vector<TrayMenuItem>&)> walk = [&](const auto& menu) {
        for (const TrayMenuItem& item : menu) {
          if (item.kind == TrayMenuItem::Kind::kSeparator) continue;
          if (!ids.empty() && ids.back() != '{') ids += ' ';
          if (item.kind == TrayMenuItem::Kind::kSubmenu) {
            ids += '{';
            walk(item.entries);
            ids += '}';
          } else {
            ids += item.id;
          }
        }
      };
      const auto menu = fresh.icon.menus.back();
      walk(menu);
      EXPECT_EQ(ids, c.ids);
      EXPECT_EQ(fresh.icon.pictures.back(), c.level);
      if (!c.status.empty() && language == Language::kEnglish) {
        EXPECT_EQ(menu.front().text, c.status);
      }
      const auto portal = std::find_if(menu.begin(), menu.end(), [](const TrayMenuItem& item) { return item.id == "portal"; });
      ASSERT_NE(portal, menu.end());
      // The entry is enabled in every case, including the ones whose context names no portal
      // address.
      EXPECT_TRUE(portal->enabled);
      EXPECT_EQ(portal->text, tray_text(Key::kOpenPortal, language));
      EXPECT_EQ(menu.back().text, tray_text(Key::kQuit, language));

      // The same answers again: no new picture, no new menu.
      const std::size_t pictures = fresh.icon.pictures.size();
      const std::size_t menus = fresh.icon.menus.size();
      // Only the clock differs from the first pass, so a repeated picture or menu would mean the
      // loop pushes without comparing with what it last set.
      fresh.clock.time += 10;
      fresh.loop->run_pass();
      EXPECT_EQ(fresh.icon.pictures.size(), pictures);
      EXPECT_EQ(fresh.icon.menus.size(), menus);
    }
  }
}

// A failed run keeps what the last good one stored; a run that answers stores its answer.
TEST_F(LoopTest, AFailedRunLeavesWhatTheLastOneStored) {
  Caps caps;
  caps.vpn = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  settings(R"({"auto_update": false})");
  struct Pass {
    std::string name;
    std::optional<DoctorAnswer> doctor;
    // The outer none is a failed `vpn status` run.
    std::optional<std::optional<std::string>> vpn;
    std::optional<std::string> overall;
    std::optional<std::string> netbird_state;
  };
  // In "doctor fails" the VPN answer is "other", yet login_ended stays: without a doctor answer
  // the reason is not taken over either. In the last pass the VPN run fails too, but a connected
  // answer clears the stored reason by itself.
  const std::vector<Pass> passes = {
      {"both answer", DoctorAnswer{"netbird_down", {}}, std::optional<std::string>("login_ended"), "netbird_down",
       "login_ended"},
      {"doctor fails", std::nullopt, std::optional<std::string>("other"), "netbird_down", "login_ended"},
      {"vpn status fails", DoctorAnswer{"netbird_down", {}}, std::nullopt, "netbird_down", "login_ended"},
      {"vpn status answers without a reason", DoctorAnswer{"netbird_down", {}}, std::optional<std::string>(),
       "netbird_down", std::nullopt},
      {"doctor answers connected", DoctorAnswer{"connected", {}}, std::nullopt, "connected", std::nullopt},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    probe.doctor = pass.doctor;
    probe.vpn = pass.vpn;
    clock.time += 60;
    loop->run_pass();
    std::lock_guard lock(tray->state.view_mutex);
    const TrayView& view = tray->state.view;
    // The view has no status until a doctor run has answered, hence the comparison through an
    // optional.
    EXPECT_EQ(view.status ? std::optional(view.status->overall) : std::nullopt, pass.overall);
    EXPECT_EQ(view.netbird_state, pass.netbird_state);
  }
}

// The three minutes between update checks count from the previous pass's start to the time the
// pass takes once `doctor` has answered.
TEST_F(LoopTest, ASlowDoctorCountsInTheTimeSinceThePreviousPass) {
  Caps caps;
  caps.components = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  probe.components = nlohmann::json{{"components", nlohmann::json::array()}};
  settings(R"({"auto_check": true, "auto_update": false})");
  loop->run_pass();
  EXPECT_EQ(probe.count("components"), 1u);
  clock.time += 100;
  // The second pass starts 100 s after the first and doctor takes 90 s more, so the check sees 190
  // s, past the limit of 180. Measured at the start of the pass it would be 100 s, and the
  // components would not be asked again.
  probe.during_doctor = [this] { clock.time += 90; };
  loop->run_pass();
  EXPECT_EQ(probe.count("components"), 2u);
}

// A look that throws ends the loop with its cause logged (the tray then ends), not the loop's
// thread alone with the tray left frozen.
TEST_F(LoopTest, ALookThatThrowsEndsTheLoop) {
  probe.during_doctor = [] { throw std::runtime_error("no memory for the answer"); };
  // run goes on from pass to pass, so the fact that this call returns is itself part of the check.
  EXPECT_NO_THROW(loop->run());
  // The log is not tied to this harness and may hold lines from elsewhere, so the expected line is
  // searched for and not compared by position.
  const auto lines = recent_log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "a scoped thread panicked: no memory for the answer"), lines.end());
}

TEST_F(LoopTest, SlowerQuestionsKeepTheirRhythm) {
  Caps caps;
  caps.vm = caps.links = caps.components = caps.support = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  probe.vm = std::optional<VmState>();
  // One link for each outcome. The first has its sign-in address on its own host, so that address
  // is used. The second has it on another host, so the plain address is used instead. The third is
  // plain http and is dropped, which leaves two links in the view.
  probe.links = nlohmann::json{{"links", {{{"id", "gitlab"}, {"url", "https://git.lab/"}, {"sso_url", "https://git.lab/sso?x=1"}},
                                          {{"id", "vault"}, {"url", "https://vault.lab"}, {"sso_url", "https://evil.test/vault.lab"}},
                                          {{"id", "plain"}, {"url", "http://plain.lab"}}}}};
  probe.support = nlohmann::json{{"state", "closed"}};
  settings(R"({"auto_check": false})");
  probe.links_delay = std::chrono::milliseconds(200);
  loop->run_pass();
  // The remote-help read comes after the links read has ended.
  const auto asked_at = [&](std::string_view what) { return std::find(probe.asked.begin(), probe.asked.end(), what); };
  EXPECT_LT(asked_at("links"), asked_at("support"));
  probe.links_delay = {};
  EXPECT_EQ(tray->state.view.links, (std::vector<std::pair<std::string, std::string>>{
                                        {"gitlab", "https://git.lab/sso?x=1"}, {"vault", "https://vault.lab"}}));
  clock.time += 30;
  loop->run_pass();
  clock.time += 30;
  loop->run_pass();
  EXPECT_EQ(probe.count("doctor"), 3u);
  EXPECT_EQ(probe.count("vm"), 2u);  // at 0 and 60 s
  EXPECT_EQ(probe.count("links"), 1u);
  EXPECT_EQ(probe.count("support"), 1u);  // read once; it is closed
  EXPECT_EQ(probe.count("components"), 0u);  // auto_check off

  // An ended VM task asks for the VM list and an ended update for the components at once.
  ASSERT_TRUE(tray->handle_run_request({"t", {}, TaskKind::kVmUpdate}, false));
  tray->wait_for_task_threads();
  ASSERT_TRUE(tray->handle_run_request({"u", {{"ids", {"netbird"}}}, TaskKind::kComponentsUpdate}, false));
  tray->wait_for_task_threads();
  // Just one second on, so neither question is due by its own rhythm: the VM was last read at 60 s
  // and this is 61 s. The components are asked even though auto_check is off.
  clock.time += 1;
  loop->run_pass();
  EXPECT_EQ(probe.count("vm"), 3u);
  EXPECT_EQ(probe.count("components"), 1u);
}

TEST_F(LoopTest, TheSiteStartsWithTheAppOnce) {
  Caps caps;
  caps.vm = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  probe.vm = std::optional<VmState>(VmState{"devbox", false, std::nullopt, false});
  settings(R"({"start_vm_on_open": true, "auto_check": false})");
  loop->run_pass();
  tray->wait_for_task_threads();
  // The probe still reports the VM as stopped, and the first start ended failed, the harness
  // default. Neither leads to a second start.
  clock.time += 60;
  loop->run_pass();
  tray->wait_for_task_threads();
  std::lock_guard lock(seen);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].kind, TaskKind::kVmStart);
  EXPECT_EQ(started[0].args, (nlohmann::json{{"name", "devbox"}}));
}

// The start belongs to the app's opening: a VM made later, and stopped, is the person's to start.
TEST_F(LoopTest, AVmMadeAfterTheAppOpenedIsNotStartedWithIt) {
  Caps caps;
  caps.vm = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  // No VM is a good answer here, not a failed read. It uses up the start that belongs to the
  // opening, so the stopped devbox seen 60 s later is left alone.
  probe.vm = std::optional<VmState>();
  settings(R"({"start_vm_on_open": true, "auto_check": false})");
  loop->run_pass();
  probe.vm = std::optional<VmState>(VmState{"devbox", false, std::nullopt, false});
  clock.time += 60;
  loop->run_pass();
  // A start would be recorded from a task thread. Without this wait an empty list could just mean
  // that the thread had not got that far.
  tray->wait_for_task_threads();
  std::lock_guard lock(seen);
  EXPECT_TRUE(started.empty());
}

// Three rows of which the automatic update may take two: desktop is outdated and netbird is
// broken, which counts as well, but docker needs an administrator. Tests therefore expect the ids
// desktop and netbird.
nlohmann::json outdated_rows(std::string desktop_command = "tavrel update --desktop") {
  return {{"components",
           {{{"id", "desktop"}, {"state", "outdated"}, {"available", "2.2.0"}, {"update", {{"command", desktop_command}}}},
            {{"id", "netbird"}, {"state", "broken"}, {"available", "1.0"}, {"update", {{"command", "tavrel vpn fix"}}}},
            {{"id", "docker"}, {"state", "outdated"}, {"available", "27"}, {"needs_admin", true},
             {"update", {{"command", "tavrel up docker"}}}}}}};
}

// The program an update put in place may be another one: the next pass asks for the context
// again, and a task gets the person's portal address from it, kept in the settings.
TEST_F(LoopTest, AnEndedUpdateAsksForTheContextAgainAndTasksGetThePortalItNames) {
  probe.context = TrayContext{.skew = Skew::kOk, .json = {{"person", {{"portal", "https://portal.lab.test"}}}}};
  loop->run_pass();
  ASSERT_EQ(probe.count("context"), 1u);
  // Runs one task to its end and then one pass, because it is the pass after an ended task that
  // decides whether to ask for the context again.
  const auto run = [&](TaskKind kind) {
    ASSERT_TRUE(tray->handle_run_request({"t-" + std::to_string(static_cast<int>(kind)), {}, kind}, false));
    tray->wait_for_task_threads();
    loop->run_pass();
  };
  run(TaskKind::kVmStart);
  // The end of a VM task leaves the context as it is. Only an update may have changed the program
  // behind it.
  EXPECT_EQ(probe.count("context"), 1u);
  EXPECT_EQ(parse_settings(dir.path() / "settings.json").portal, "https://portal.lab.test");

  // After the update the new program answers with no portal: the kept one serves the tasks.
  probe.context = TrayContext{.skew = Skew::kOutdated, .json = {{"person", {{"portal", nullptr}}}}};
  // The update ends failed, the harness default, and still makes the next pass ask for the context
  // again.
  run(TaskKind::kUpdate);
  EXPECT_EQ(probe.count("context"), 2u);
  EXPECT_EQ(notices_titled(Key::kUpdate), 1u);
  run(TaskKind::kVmStop);
  EXPECT_EQ(probe.count("context"), 2u);
  std::lock_guard lock(seen);
  // One entry for each of the three tasks. The last ran after the new context had answered with a
  // null portal, so its address can only be the one kept in the settings.
  EXPECT_EQ(portals, (std::vector<std::optional<std::string>>(3, "https://portal.lab.test")));
}

TEST(LoopSessions, TheAutomaticUpdateStartsOnceADay) {
  Caps caps;
  caps.components = true;
  struct Case {
    std::string name;
    // Seconds between the stored attempt and now. A negative value puts the attempt ahead of the
    // clock, as after the computer's time was set back.
    std::int64_t tried_ago;
    bool starts;
  };
  // The day is over at exactly 86,400 s, not one second later. An attempt stored in the future
  // counts as due, or a wrong clock could hold updates back until that time came.
  const std::vector<Case> cases = {{"86,399 s ago", 86'399, false}, {"a day ago", 86'400, true},
                                   {"in the future", -50, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness fresh;
    fresh.probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
    fresh.probe.components = outdated_rows();
    fresh.ends = TaskState::kDone;
    // The subtraction is done in signed numbers so that -50 works: 1,000,000 - (-50) gives
    // 1,000,050, which is then stored unsigned.
    const std::uint64_t tried = static_cast<std::uint64_t>(static_cast<std::int64_t>(fresh.clock.now()) - c.tried_ago);
    save_auto_update({tried, "", std::nullopt, false}, auto_update_path(fresh.dir.path() / "settings.json"));
    // No settings file is written here, so the defaults apply, and with them the automatic update
    // is on.
    fresh.loop->run_pass();
    fresh.tray->wait_for_task_threads();
    std::lock_guard lock(fresh.seen);
    ASSERT_EQ(fresh.started.size(), c.starts ? 1u : 0u);
    if (!c.starts) continue;
    EXPECT_EQ(fresh.started[0].args, (nlohmann::json{{"auto_update", true}, {"ids", {"desktop", "netbird"}}}));
    const AutoUpdate kept = load_auto_update(auto_update_path(fresh.dir.path() / "settings.json"));
    // The attempt time moves to this pass, which is what holds back the next start for a day.
    EXPECT_EQ(kept.tried, fresh.clock.now());
    EXPECT_EQ(kept.failing_since, std::nullopt);
  }
}

TEST_F(LoopTest, ThreeFailingDaysTellThePersonOnce) {
  Caps caps;
  caps.components = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  probe.components = outdated_rows();
  // Goes two days past the third, so that a notice repeated on each further failure would show up
  // in the count. Each step is a full day, so an update starts in all five passes.
  for (int day = 0; day < 5; ++day) {
    loop->run_pass();
    tray->wait_for_task_threads();
    clock.time += 86'400;
  }
  {
    std::lock_guard lock(seen);
    EXPECT_EQ(started.size(), 5u);
  }
  EXPECT_EQ(notices_titled(Key::kNoteAutoUpdateFails), 1u);
  // The failures were handled: no ordinary "failed" notice for the automatic update.
  EXPECT_EQ(notices_titled(Key::kNoteTaskFailed), 0u);
  const AutoUpdate kept = load_auto_update(auto_update_path(dir.path() / "settings.json"));
  EXPECT_TRUE(kept.told);
  // The time of the first failure, kept through the four that follow. Overwritten each day, it
  // would never lie three days back.
  EXPECT_EQ(kept.failing_since, 1'000'000u);

  // The clock now stands at 1,000,000 + 5 × 86,400 = 1,432,000. One good run stores that as the
  // attempt and clears both the start of the failures and the mark that the person was told.
  ends = TaskState::kDone;
  loop->run_pass();
  tray->wait_for_task_threads();
  const AutoUpdate cleared = load_auto_update(auto_update_path(dir.path() / "settings.json"));
  EXPECT_EQ(cleared, (AutoUpdate{clock.now(), "", std::nullopt, false}));
}

TEST_F(LoopTest, TheAutomaticUpdateWaitsAndOffersTheAppOnce) {
  Caps caps;
  caps.components = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  probe.components = outdated_rows();
  // Holds the update in the first pass. The second pass has no setup running but lists running dev
  // programs, so each reason is tried by itself.
  probe.setup = true;
  loop->run_pass();
  probe.setup = false;
  probe.components = nlohmann::json{{"components", outdated_rows()["components"]}, {"dev_running", {"shop", {"blog"}}}};
  // 400 s is past the three minutes between update checks, so the next pass reads the listing that
  // was just set.
  clock.time += 400;
  loop->run_pass();
  tray->wait_for_task_threads();
  {
    std::lock_guard lock(seen);
    EXPECT_TRUE(started.empty());
  }
  EXPECT_EQ(notices_titled(Key::kNoteAppUpdate, {{"version", "2.2.0"}}), 0u);

  // With the automatic update off, the app's version is offered, once per version.
  settings(R"({"auto_update": false})");
  loop->run_pass();
  clock.time += 400;
  // The same version comes up again after another check is due. The count of one below shows that
  // it is not offered twice.
  loop->run_pass();
  EXPECT_EQ(notices_titled(Key::kNoteAppUpdate, {{"version", "2.2.0"}}), 1u);
  std::lock_guard lock(seen);
  EXPECT_EQ(notices.back().button, (TrayNotice::Button{"app-update", tray_text(Key::kButtonUpdateApp, Language::kEnglish)}));
}

// A panel the tray has just started is in use before it says anything about its focus; ten
// minutes later, unfocused, it no longer holds the app's update back.
TEST_F(LoopTest, AJustStartedPanelHoldsTheAppsUpdateForTenMinutes) {
  Caps caps;
  caps.components = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  probe.components = outdated_rows();
  panel_open = true;
  tray->panel_started("components");
  // The name given to panel_started is the tab the panel's view starts with.
  EXPECT_EQ(tray->panel_view().tab, "components");
  loop->run_pass();
  tray->wait_for_task_threads();
  {
    std::lock_guard lock(seen);
    EXPECT_TRUE(started.empty());
  }
  // Exactly ten minutes, so the hold is already over at 600 s. The panel is still open and has
  // sent no focus line, so it is the age of the start alone that lets the update go.
  clock.time += 600;
  loop->run_pass();
  tray->wait_for_task_threads();
  std::lock_guard lock(seen);
  EXPECT_EQ(started.size(), 1u);
}

// The app's update waits while the person works in the panel; once the session locks nobody
// does, and the update starts before the loop rests until unlock.
TEST_F(LoopTest, AnUpdateThatWaitsForTheWindowStartsWhenTheSessionLocks) {
  Caps caps;
  caps.components = true;
  probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  probe.components = outdated_rows();
  panel_open = true;
  // The line a panel sends when its window gets the focus, handed in directly.
  tray->handle_tray_line("focus true");
  loop->run_pass();
  {
    std::lock_guard lock(seen);
    ASSERT_TRUE(started.empty());
  }
  tray->locked = 1;
  std::thread resting([&] { loop->rest(60); });
  {
    std::unique_lock lock(clock.mutex);
    // The update starts before the loop enters this wait. Once the count is seen, the task's
    // thread therefore exists and wait_for_task_threads has something to wait for.
    clock.changed.wait(lock, [&] { return clock.blocked >= 1; });
  }
  tray->wait_for_task_threads();
  {
    std::lock_guard lock(seen);
    // An expectation and an if, not an assertion: returning here would destroy the `resting`
    // thread before it is joined, and that ends the whole test program.
    EXPECT_EQ(started.size(), 1u);
    if (!started.empty()) {
      EXPECT_EQ(started[0].kind, TaskKind::kComponentsUpdate);
    }
  }
  tray->locked = 0;
  tray->wake_loop();
  resting.join();
  // The single doctor run is the one from the pass before the lock. The update started on the
  // answers already held, without a new pass.
  EXPECT_EQ(probe.count("doctor"), 1u);
}

// Each case runs passes over a list of answers and counts the notices with one title.
TEST(VpnOverviewState, ReadsTheFirstExpiryCheck) {
  struct Case {
    std::string name;
    nlohmann::json doctor;
    std::optional<std::string> reason;
    nlohmann::json entry;
  };
  const nlohmann::json expiry = {{"id", "netbird_expiry"}, {"state", "ok"}, {"expires_at", 1900}};
  const nlohmann::json bare = {{"id", "netbird_expiry"}, {"state", "ok"}};
  // The overall value is compared whole: "netbird_down_soon" begins like "netbird_down" but counts
  // as connected. In the last case the first expiry check has no time, and the 1900 of the second
  // is not used in its place.
  const std::vector<Case> cases = {
      {"down, with its reason", {{"overall", "netbird_down"}, {"checks", {expiry}}}, "session_expired",
       {{"state", "down"}, {"reason", "session_expired"}, {"expires_at", 1900}, {"next", nullptr}}},
      {"another overall", {{"overall", "netbird_down_soon"}, {"checks", nlohmann::json::array()}}, std::nullopt,
       {{"state", "connected"}, {"reason", nullptr}, {"expires_at", nullptr}, {"next", nullptr}}},
      {"the first expiry check has no time", {{"overall", "connected"}, {"checks", {bare, expiry}}}, std::nullopt,
       {{"state", "connected"}, {"reason", nullptr}, {"expires_at", nullptr}, {"next", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vpn_overview_state(*read_doctor_result(c.doctor), c.reason), c.entry);
  }
}

TEST(TraySeed, ANewPanelGetsTheContextStatusAndListing) {
  LoopHarness h;
  Caps caps;
  caps.components = true;
  const nlohmann::json context = {{"app", "0.8.0"}, {"skew", {{"state", "ok"}, {"cli", "1.0"}}}};
  h.probe.context = TrayContext{.skew = Skew::kOk, .caps = caps, .json = context};
  // The third member carries the full doctor result, from which the seed builds its status. Here
  // the overall says connected while one check fails, so the two can be told apart in the seed.
  h.probe.doctor = DoctorAnswer{"connected", {},
                                read_doctor_result({{"overall", "connected"},
                                                    {"checks", {{{"id", "ca"}, {"state", "fail"}, {"summary", "token: abc"}}}}})};
  h.probe.components = nlohmann::json{{"components", {{{"id", "netbird"}, {"state", "ok"}, {"installed", "0.3"}}}}};

  // Before any pass the tray has no overview context: a new panel gets no seed.
  EXPECT_EQ(h.tray->seed_line(), std::nullopt);
  const auto seed_of = [&] {
    const auto line = h.tray->seed_line();
    EXPECT_TRUE(line && line->starts_with("seed {"));
    // "seed " is five characters, so the rest of the line is the JSON. If there is no line, null
    // is parsed instead of an empty optional being read, after the expectation above has already
    // reported it.
    return nlohmann::json::parse(line.value_or("seed null").substr(5));
  };

  h.loop->run_pass();
  // The site's state comes from this line and not from the probe. The seed hands its data and time
  // on unchanged.
  h.tray->handle_tray_line(R"(site {"data":{"state":"running"},"at":5})");
  const nlohmann::json seed = seed_of();
  EXPECT_EQ(seed.at("context"), context);
  // The status is the panel's own: the failing check makes the lab degraded, its summary masked.
  EXPECT_EQ(seed.at("status").at("hero").at("key"), "degraded");
  EXPECT_EQ(seed["status"]["doctor"]["checks"][0]["summary"], "token: [hidden]");
  // With the VPN up, its entry comes from the doctor's answer, not from `vpn status`.
  EXPECT_EQ(seed["status"]["vpn"],
            (nlohmann::json{{"state", "connected"}, {"reason", nullptr}, {"expires_at", nullptr}, {"next", nullptr}}));
  EXPECT_EQ(seed.at("at"), h.clock.now());
  // The components line carries the listing, not the program's raw data.
  EXPECT_EQ(seed.at("components").at("data").at("components")[0].at("status"),
            (nlohmann::json{{"key", "installed"}, {"tone", "ok"}}));
  EXPECT_EQ(seed["components"]["data"].at("checked_images"), false);
  EXPECT_EQ(seed.at("site"), (nlohmann::json{{"data", {{"state", "running"}}}, {"at", 5}}));

  // A pass whose doctor run failed keeps the status but is the pass the seed's time names.
  h.probe.doctor.reset();
  h.clock.time += 60;
  h.loop->run_pass();
  const nlohmann::json later = seed_of();
  EXPECT_EQ(later.at("at"), h.clock.now());
  EXPECT_EQ(later.at("status"), seed.at("status"));
}

// While the VPN is down the tray asks `vpn status` for its reason only: the entry is still the
// one the doctor's answer makes, with its expiry.
TEST(TraySeed, WhileTheVpnIsDownItsEntryComesFromTheDoctorWithTheReason) {
  LoopHarness h;
  Caps caps;
  caps.vpn = true;
  h.probe.context = TrayContext{.skew = Skew::kOk, .caps = caps, .json = {{"app", "0.8.0"}}};
  h.probe.doctor = DoctorAnswer{
      "netbird_down", {},
      read_doctor_result({{"overall", "netbird_down"},
                          {"checks", {{{"id", "netbird_expiry"}, {"state", "fail"}, {"expires_at", 1900}}}}})};
  // Fills both levels of the optional: the run answered, and with this reason.
  h.probe.vpn = "login_ended";
  h.loop->run_pass();
  EXPECT_EQ(h.probe.count("vpn"), 1u);
  const auto line = h.tray->seed_line();
  ASSERT_TRUE(line && line->starts_with("seed {"));
  EXPECT_EQ(nlohmann::json::parse(line->substr(5))["status"]["vpn"],
            (nlohmann::json{{"state", "down"}, {"reason", "login_ended"}, {"expires_at", 1900}, {"next", nullptr}}));
}

TEST(TrayNotices, TheRulesTellEachChangeOnce) {
  Caps caps;
  caps.vm = caps.components = caps.vpn = true;
  const std::uint64_t t0 = 1'000'000;  // the fake clock's start
  // Wraps an answer for one pass. The checks are the raw JSON rows that the notice rules look at.
  auto doctor = [](std::string overall, std::vector<nlohmann::json> checks = {}) {
    return std::optional<DoctorAnswer>(DoctorAnswer{std::move(overall), std::move(checks)});
  };
  auto vm = [](std::string name, bool running, bool missing = false) {
    // Both outer levels are filled, so this is a good read that names a VM. A pass that leaves
    // `vm` out stands for a failed read.
    return std::optional<std::optional<VmState>>(std::optional<VmState>(VmState{name, running, std::nullopt, missing}));
  };
  struct Pass {
    std::optional<DoctorAnswer> doctor;
    std::optional<std::optional<VmState>> vm = std::nullopt;
    std::optional<std::string> vpn = std::nullopt;
  };
  struct Case {
    std::string name;
    std::string settings;
    std::vector<Pass> passes;
    Key title;
    WordArgs title_args;
    std::size_t count;
  };
  const nlohmann::json session_23h = {{"id", "session"}, {"state", "warn"}, {"expires_at", t0 + 23 * 3600}};
  // The VPN notice is due within two days, and these two lie on either side of the 48 hours: 47 is
  // told, 49 is not.
  const nlohmann::json vpn_47h = {{"id", "netbird_expiry"}, {"state", "ok"}, {"expires_at", t0 + 47 * 3600}};
  const nlohmann::json vpn_49h = {{"id", "netbird_expiry"}, {"state", "ok"}, {"expires_at", t0 + 49 * 3600}};
  const nlohmann::json site_fails = {{"id", "site"}, {"state", "fail"}, {"details", "no answer"}};
  // Each case names the title to count after all its passes. Signed out, signed out, connected,
  // signed out gives two: the second pass is no change, and the connected one lets the next be
  // told. Two different reasons for an ended VPN sign-in, one after the other, make one notice. A
  // failing site is told at the second failure in a row, so four failures give one notice, while
  // fail, good, fail gives none.
  const std::vector<Case> cases = {
      {"signed out for many passes, then again",
       "{}",
       {{doctor("session_expired")}, {doctor("session_expired")}, {doctor("connected")}, {doctor("session_expired")}},
       Key::kNoteSessionEnded, {}, 2},
      {"VPN sign-in ended", "{}",
       {{doctor("netbird_down"), {}, "needs_login"}, {doctor("netbird_down"), {}, "login_ended"}},
       Key::kNoteVpnEnded, {}, 1},
      {"VPN sign-in ended, not wanted", R"({"notify_vpn_expiry": false})",
       {{doctor("netbird_down"), {}, "needs_login"}}, Key::kNoteVpnEnded, {}, 0},
      {"session ends within a day, once", "{}",
       {{doctor("connected", {session_23h})}, {doctor("connected", {session_23h})}}, Key::kNoteSessionEnds, {}, 1},
      {"VPN ends in 47 hours", "{}", {{doctor("connected", {vpn_47h})}}, Key::kNoteVpnEnds,
       {{"when", tray_text_with_count(Key::kInHours, Language::kEnglish, 47)}}, 1},
      {"VPN ends in 49 hours", "{}", {{doctor("connected", {vpn_49h})}}, Key::kNoteVpnEnds,
       {{"when", tray_text_with_count(Key::kInDays, Language::kEnglish, 2)}}, 0},
      {"VPN ends in 47 hours, not wanted", R"({"notify_vpn_expiry": false})", {{doctor("connected", {vpn_47h})}},
       Key::kNoteVpnEnds, {{"when", tray_text_with_count(Key::kInHours, Language::kEnglish, 47)}}, 0},
      {"the VM stops", "{}", {{doctor("connected"), vm("devbox", true)}, {doctor("connected"), vm("devbox", false)}},
       Key::kNoteVmStopped, {}, 1},
      {"a missing VM tells nothing", "{}",
       {{doctor("connected"), vm("devbox", true)}, {doctor("connected"), vm("devbox", false, true)}},
       Key::kNoteVmStopped, {}, 0},
      {"another VM tells nothing", "{}",
       {{doctor("connected"), vm("devbox", true)}, {doctor("connected"), vm("other", false)}}, Key::kNoteVmStopped, {},
       0},
      {"the site fails once", "{}", {{doctor("connected", {site_fails}), vm("devbox", true)}}, Key::kNoteSiteRepair,
       {}, 0},
      {"the site fails twice in a row, and on", "{}",
       {{doctor("connected", {site_fails}), vm("devbox", true)},
        {doctor("connected", {site_fails}), vm("devbox", true)},
        {doctor("connected", {site_fails}), vm("devbox", true)},
        {doctor("connected", {site_fails}), vm("devbox", true)}},
       Key::kNoteSiteRepair, {}, 1},
      {"a pass without the failure starts again", "{}",
       {{doctor("connected", {site_fails}), vm("devbox", true)},
        {doctor("connected"), vm("devbox", true)},
        {doctor("connected", {site_fails}), vm("devbox", true)}},
       Key::kNoteSiteRepair, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    h.settings(c.settings);
    h.probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
    for (const Pass& pass : c.passes) {
      h.probe.doctor = pass.doctor;
      h.probe.vm = pass.vm;
      h.probe.vpn = pass.vpn;
      h.loop->run_pass();
      // Moved after the pass, so the first one runs at t0 itself and an expiry lies exactly 47
      // hours ahead, as the expected title says.
      h.clock.time += 60;
    }
    EXPECT_EQ(h.notices_titled(c.title, c.title_args), c.count);
  }
}

TEST(TrayNotices, OutdatedProgramAndWaitingUpdates) {
  LoopHarness h;
  h.settings(R"({"auto_update": false})");
  h.probe.context = TrayContext{.skew = Skew::kOutdated, .cli_version = "0.7.0 (build 12)"};
  h.loop->run_pass();
  // The context is not built again for this pass, so the outdated program is not told a second
  // time.
  h.loop->run_pass();
  EXPECT_EQ(h.notices_titled(Key::kUpdate), 1u);  // once per context built
  {
    std::lock_guard lock(h.seen);
    ASSERT_FALSE(h.notices.empty());
    EXPECT_NE(h.notices[0].body.find("0.7.0 (build 12)"), std::string::npos);
    EXPECT_EQ(h.notices[0].button->action, "update");
  }

  LoopHarness u;
  u.settings(R"({"auto_update": false})");
  Caps caps;
  caps.components = true;
  u.probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  // Two of the four rows count. The desktop app is left out of this notice and ca is up to date,
  // which leaves netbird and cli.
  u.probe.components = nlohmann::json{{"components",
                                       {{{"id", "netbird"}, {"state", "outdated"}, {"available", "0.40.1"}},
                                        {{"id", "cli"}, {"state", "outdated"}, {"available", "0.9.0-dev.12+abc"}},
                                        {{"id", "desktop"}, {"state", "outdated"}, {"available", "3.0"}},
                                        {{"id", "ca"}, {"state", "ok"}, {"available", "1"}}}}};
  u.loop->run_pass();
  u.clock.time += 400;
  u.loop->run_pass();
  EXPECT_EQ(u.notices_titled(Key::kNoteUpdatesAvailable, {{"n", 2.0}}), 1u);
  std::lock_guard lock(u.seen);
  // The command line comes first although the listing has it second, and its version is cut from
  // 0.9.0-dev.12+abc to 0.9.0.
  const std::string items = tray_text(Key::kNoteUpdatesAvailableBody, Language::kEnglish,
                                      {{"items", "Tavrel command line 0.9.0, NetBird VPN 0.40.1"}});
  EXPECT_TRUE(std::any_of(u.notices.begin(), u.notices.end(), [&](const TrayNotice& n) { return n.body == items; }));
}

TEST(TrayNotices, WhatsNewOncePerNewBuild) {
  Caps caps;
  caps.whats_new = true;
  const nlohmann::json notes = {{"updates", {{{"lines", {{{"note", {{"en", "Faster start"}, {"fr", "Démarrage rapide"}}}},
                                                         {{"note", {{"en", "Dark tray"}}}},
                                                         {{"note", {{"en", "Third"}}}}}}}}}};
  // At most two lines are taken, so the third note is left out. The second note has no French text
  // and falls back to English.
  EXPECT_EQ(whats_new_lines(notes, Language::kFrench), (std::vector<std::string>{"Démarrage rapide", "Dark tray"}));
  EXPECT_TRUE(whats_new_lines(nlohmann::json::array(), Language::kEnglish).empty());

  // The first build recorded on this computer is a new entry too: recorded and told with its notes.
  LoopHarness first;
  first.settings(R"({"auto_update": false})");
  first.probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  first.probe.notes = notes;
  first.loop->run_pass();
  EXPECT_EQ(parse_settings(first.dir.path() / "settings.json").installs.size(), 1u);
  EXPECT_EQ(first.probe.count("notes"), 1u);
  {
    std::lock_guard lock(first.seen);
    ASSERT_EQ(first.notices.size(), 1u);
    EXPECT_EQ(first.notices[0].body, "Faster start\nDark tray");
  }

  LoopHarness h;
  h.settings(R"({"auto_update": false, "installs": [{"commit": "0123456789abcdef0123456789abcdef01234567",
                 "version": "0.7.0", "build": 11, "at": 5}]})");
  h.probe.context = TrayContext{.skew = Skew::kOk, .caps = caps};
  h.probe.notes = notes;
  h.loop->run_pass();
  // By now the running build is recorded, so this pass has nothing new to tell and the count stays
  // at one.
  h.loop->run_pass();
  {
    std::lock_guard lock(h.seen);
    ASSERT_EQ(h.notices.size(), 1u);
    EXPECT_EQ(h.notices[0].body, "Faster start\nDark tray");
    EXPECT_EQ(h.notices[0].button->action, "whatsnew");
  }
  const Settings kept = parse_settings(h.dir.path() / "settings.json");
  ASSERT_EQ(kept.installs.size(), 2u);
  // The running build goes in front, and the notes are split by the builds newest first.
  EXPECT_EQ(kept.installs[1].version, "0.7.0");
  // The question went out with the list as it was saved, the running build included.
  EXPECT_EQ(h.probe.builds, kept.installs);
  EXPECT_FALSE(kept.auto_update);  // the rest of the file is kept

  // The next tray of the same build tells nothing.
  LoopHarness again;
  // The copied file carries the install record to a second tray, which is how a restart on the
  // same computer looks to it.
  std::filesystem::copy_file(h.dir.path() / "settings.json", again.dir.path() / "settings.json");
  again.probe.context = h.probe.context;
  again.probe.notes = notes;
  again.loop->run_pass();
  std::lock_guard lock(again.seen);
  EXPECT_TRUE(again.notices.empty());
  EXPECT_EQ(again.probe.count("notes"), 0u);
}

TEST(TrayNotices, RecordInstallKeepsTheNewestFirst) {
  const Install running{"c-new", "2.0", 20, 100};
  Settings settings;
  // The result has three outcomes: none when nothing was recorded, false for the first build on
  // the list and true for a new build after others. An empty commit cannot identify a build, so
  // the one with version 2.1 is not recorded.
  EXPECT_EQ(record_install(settings, running), std::optional<bool>(false));  // the first build: no update
  EXPECT_EQ(record_install(settings, running), std::nullopt);                // the same build again
  EXPECT_EQ(record_install(settings, {"", "2.1", std::nullopt, 1}), std::nullopt);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(record_install(settings, {"c" + std::to_string(i), "v", std::nullopt, 0}), std::optional<bool>(true));
  }
  // Sixty builds on top of the first make 61, and the list is cut to 50. From c59 down that
  // reaches c10, so c0 to c9 and c-new are gone.
  ASSERT_EQ(settings.installs.size(), 50u);
  EXPECT_EQ(settings.installs.front().commit, "c59");
  EXPECT_EQ(settings.installs.back().commit, "c10");  // the oldest fall away
}

TEST(AutoUpdateRecord, ReadsWholeOrDefaults) {
  testing::TempDir dir;
  const auto file = dir.path() / "auto-update.json";
  save_auto_update({5, "tray-5-1", 3, true}, file);
  std::ifstream in(file);
  // Compared as text, so the order of the keys and the absence of spaces are fixed as well as the
  // values.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"tried":5,"task":"tray-5-1","failing_since":3,"told":true})");
  EXPECT_EQ(load_auto_update(file), (AutoUpdate{5, "tray-5-1", 3, true}));
  struct Case {
    std::string text;
    AutoUpdate expect;
  };
  // A missing field takes its default and an unknown one is ignored, but one field of the wrong
  // type drops the whole record: with "told":1 even the good "tried":9 is lost. A negative time is
  // refused in the same way.
  const std::vector<Case> cases = {
      {R"({"tried":9})", {9, "", std::nullopt, false}},
      {R"({"tried":"9"})", {}},
      {R"({"tried":9,"told":1})", {}},
      {R"({"tried":-9})", {}},
      {"not json", {}},
      {R"({"tried":9,"other":[1]})", {9, "", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file) << c.text;
    EXPECT_EQ(load_auto_update(file), c.expect);
  }
}

TEST(AutoUpdateRecord, TheFailureSentIsCutToAThousandCharactersNeverInsideOne) {
  testing::TempDir dir;
  const auto file = dir.path() / "auto-update.json";
  save_auto_update({5, "tray-5-1", std::nullopt, false}, file);
  Task final = start_task("tray-5-1", TaskKind::kComponentsUpdate, nlohmann::json{{"ids", {"cli"}}}, 5);
  final.state = TaskState::kFailed;
  std::string reason;
  for (int i = 0; i < 1000; ++i) reason += "\xC3\xA9";  // é, two bytes each
  final.detail.push_back(reason);
  const AutoUpdateEnd end = keep_auto_update_record(final, file, 10);
  ASSERT_TRUE(end.warning);
  const std::string head = R"(the automatic update of ["cli"] failed: )";
  // The limit counts characters and includes the head. The head is 40 ASCII characters, so 960 of
  // the reason's 1000 fit, which is 1920 bytes. A cut at 1000 bytes would give a shorter text and
  // could split an é in two.
  EXPECT_EQ(*end.warning, head + reason.substr(0, 2 * (1000 - head.size())));
}

TEST(AutoUpdateRecord, ComponentsTheTrayMayUpdateAlone) {
  struct Case {
    nlohmann::json row;
    std::optional<std::string> id;
  };
  const nlohmann::json command = {{"command", "tavrel update x"}};
  // A row passes when it is outdated or broken, needs no administrator, belongs to no VM, and has
  // a command that starts with tavrel and has something after it. The bare "tavrel" and the sudo
  // command both fail that last test. A "vm" of null counts as no VM, so the last row passes while
  // the one naming devbox does not.
  const std::vector<Case> cases = {
      {{{"id", "a"}, {"state", "outdated"}, {"update", command}}, "a"},
      {{{"id", "a"}, {"state", "broken"}, {"update", command}}, "a"},
      {{{"id", "a"}, {"state", "ok"}, {"update", command}}, std::nullopt},
      {{{"id", "a"}, {"state", "outdated"}, {"update", command}, {"needs_admin", true}}, std::nullopt},
      {{{"id", "a"}, {"state", "outdated"}, {"update", {{"command", "tavrel"}}}}, std::nullopt},
      {{{"id", "a"}, {"state", "outdated"}, {"update", {{"command", "sudo apt upgrade"}}}}, std::nullopt},
      {{{"id", "vm-image:base"}, {"state", "outdated"}, {"update", command}, {"vm", "devbox"}}, std::nullopt},
      {{{"id", "vm-image:base"}, {"state", "outdated"}, {"update", command}, {"vm", nullptr}}, "vm-image:base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.dump());
    EXPECT_EQ(component_auto_update_id(c.row), c.id);
  }
  // Nested lists are walked in order and flattened, and the number and the null are skipped
  // without an error.
  EXPECT_EQ(collect_texts(nlohmann::json{"a", 1, {"b", {"c"}}, nullptr}), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tavrel::desktop
