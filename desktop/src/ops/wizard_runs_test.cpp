/*
 * Tests how the setup wizard turns command answers and tray tasks into outcomes, and how its runs
 * behave from start to end. The first tests feed tables of answers to pure functions and compare
 * the resulting JSON. The others call the real entry points with a scripted fake program, a
 * temporary folder and recording callbacks, then look at the returned outcome, the emitted events,
 * the stored memory and the commands run. The tray tests add a clock that moves when the wizard
 * sleeps, so a ten second wait costs no real time and the test can play the tray between two
 * polls.
 */
#include "desktop/src/ops/wizard_runs.hpp"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

// Builds an answer as if a command had already ended, so the outcome functions are tested with no
// process. The last member is left empty for every case.
ResultEnvelope envelope(bool ok, int code, Json data, std::optional<std::string> error = std::nullopt) {
  return ResultEnvelope{ok, code, std::move(data), std::move(error), std::nullopt};
}

// Exit code 12 alone does not decide the outcome. A reboot or sign_out flag gives that outcome;
// without either, an admin entry with done false gives admin_refused, and one with done true gives
// commands. Other rows show where the failed step comes from: the answer's own steps, else the
// event lines, and among those a failed line before the last one. In the login and ca example, ca
// is named because it failed.
TEST(SetupOutcome, CausesAndTheExit12Rule) {
  struct Case {
    std::string name;
    ResultEnvelope answer;
    Json events;
    Json expected;  // the keys that matter
  };
  const Json no_events = Json::array();
  // Code 9 gives ca_changed even though the failed step is netbird, so the code outranks the step
  // here. The row with the text "Dismissed" expects the plain cause step, because refusal phrases
  // are matched with their exact case; the lower case word is recognised in the tray's task table
  // below.
  const Case cases[] = {
      {"done", envelope(true, 0, {{"admin", {{{"id", "netbird"}, {"done", true}}}}}), no_events,
       {{"outcome", "done"}, {"admin", {{{"id", "netbird"}, {"done", true}}}}}},
      {"reboot", envelope(false, 12, {{"reboot", true}, {"resume", "tavrel setup --vm"}, {"commands", {"a"}}}), no_events,
       {{"outcome", "reboot"}, {"resume", "tavrel setup --vm"}, {"commands", {"a"}}}},
      {"sign-out", envelope(false, 12, {{"sign_out", true}}), no_events,
       {{"outcome", "sign_out"}, {"resume", nullptr}, {"commands", nullptr}}},
      {"admin refused on the VPN",
       envelope(false, 12, {{"steps", {{{"name", "netbird_install"}, {"state", "fail"}}}},
                            {"admin", {{{"id", "netbird"}, {"done", false}}}}}),
       no_events, {{"cause", "admin_refused"}, {"step", "netbird_install"}, {"group", "vpn"}}},
      {"commands left",
       envelope(false, 12, {{"steps", {{{"name", "git_helper"}, {"state", "fail"}}}}, {"admin", {{{"id", "x"}, {"done", true}}}}}),
       no_events, {{"cause", "commands"}, {"group", "git"}}},
      {"certificate changed whatever the step",
       envelope(false, 9, {{"steps", {{{"name", "netbird"}, {"state", "fail"}}}}}, "bad ca"), no_events,
       {{"cause", "ca_changed"}, {"error", "bad ca"}, {"code", 9}}},
      {"elevation refused", envelope(false, 1, Json::object(), "pkexec: exit 126"), no_events, {{"cause", "admin_refused"}}},
      {"the failed step from the lines",
       envelope(false, 1, Json::object()),
       {{{"kind", "step"}, {"name", "login"}, {"state", "done"}}, {{"kind", "step"}, {"name", "ca"}, {"state", "fail"}}},
       {{"step", "ca"}, {"group", "cert"}, {"cause", "step"}, {"error", ""}}},
      {"the last line when none failed", envelope(false, 1, Json::object()),
       {{{"kind", "step"}, {"name", "os"}, {"state", "now"}}}, {{"step", "os"}, {"cause", "os_unsupported"}}},
      {"lab network", envelope(false, 1, {{"steps", {{{"name", "lab_network"}, {"state", "fail"}}}}}), no_events,
       {{"cause", "lab_network"}}},
      {"no step at all", envelope(false, 7, Json::object()), no_events,
       {{"cause", "unreachable"}, {"step", nullptr}, {"group", nullptr}}},
      {"signed out", envelope(false, 4, Json::object()), no_events, {{"cause", "signin_expired"}}},
      {"VPN down", envelope(false, 10, Json::object()), no_events, {{"cause", "vpn_down"}}},
      {"case of a refusal phrase matters", envelope(false, 1, Json::object(), "Dismissed"), no_events, {{"cause", "step"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json outcome = setup_outcome(c.answer, c.events);
    // Keys that a row leaves out are not compared. A null in the expected value still demands the
    // key: the outcome is const, and a const lookup in this JSON library inserts nothing, so the
    // key has to exist already.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(outcome[key], value) << key;
  }
}

// The missing amount is need plus margin minus free, in GiB rounded up to a tenth. With 8192 +
// 1024 - 6000 = 3216 MiB that is 3.14, shown as 3.2; with 500 MiB free it is 8716 MiB, or 8.51,
// shown as 8.6. Rounding up keeps a person from freeing slightly too little.
TEST(SiteOutcome, MemoryNumbers) {
  struct Case {
    std::string name;
    Json data;
    Json numbers;  // null: none
  };
  // With 20000 MiB free the subtraction would go below zero, so the shortfall is held at one MiB
  // and shows as 0.1 instead of zero or a negative number. less_gib stays null unless the answer
  // carries min_mib; a minimum of 0 still counts as present and gives 0.
  const Case cases[] = {
      {"no minimum", {{"reason", "memory"}, {"free_mib", 6000}, {"need_mib", 8192}, {"margin_mib", 1024}},
       {{"missing_gb", 3.2}, {"less_gib", nullptr}}},
      {"with a minimum", {{"reason", "memory"}, {"free_mib", 6000}, {"need_mib", 8192}, {"margin_mib", 1024}, {"min_mib", 4096}},
       {{"missing_gb", 3.2}, {"less_gib", 4}}},
      {"enough memory still misses one MiB", {{"reason", "memory"}, {"free_mib", 20000}, {"need_mib", 8192}, {"margin_mib", 1024}},
       {{"missing_gb", 0.1}, {"less_gib", nullptr}}},
      {"less than the margin", {{"reason", "memory"}, {"free_mib", 500}, {"need_mib", 8192}, {"margin_mib", 1024}, {"min_mib", 0}},
       {{"missing_gb", 8.6}, {"less_gib", 0}}},
      {"a bad number", {{"reason", "memory"}, {"free_mib", -1}, {"need_mib", 8192}, {"margin_mib", 1024}}, nullptr},
      {"a number past what is counted",
       {{"reason", "memory"}, {"free_mib", std::numeric_limits<std::uint64_t>::max()}, {"need_mib", 8192}, {"margin_mib", 1024}},
       nullptr},
      {"another reason", {{"reason", "disk"}, {"free_mib", 1}, {"need_mib", 2}, {"margin_mib", 0}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal to compute becomes a null JSON value, so the rows with a negative number, an
    // oversized number or another reason can share this comparison with the rows that have
    // numbers.
    EXPECT_EQ(memory_refusal(c.data).value_or(Json()), c.numbers);
  }
}

// The state text is looked at before the exit code: code 10 means vpn_down in the setup table, yet
// here no_network wins and the code is merely carried along. The first row has a null enrolled
// inside site, so the value false beside it is used, while trusted comes from site itself.
TEST(SiteOutcome, AnswersOfVmUp) {
  struct Case {
    std::string name;
    ResultEnvelope answer;
    Json expected;
  };
  const Case cases[] = {
      {"done, enrolled from the data",
       envelope(true, 0, {{"name", "dev"}, {"enrolled", false}, {"site", {{"url", "https://dev.example"}, {"enrolled", nullptr}, {"trusted", true}}}}),
       {{"outcome", "done"}, {"name", "dev"}, {"url", "https://dev.example"}, {"enrolled", false}, {"trusted", true}}},
      {"sign-out by state", envelope(false, 12, {{"state", "added_sign_out"}}), {{"outcome", "sign_out"}}},
      {"reboot", envelope(false, 12, {{"reboot", true}}), {{"outcome", "reboot"}}},
      {"the state before the exit code", envelope(false, 10, {{"state", "no_network"}}),
       {{"outcome", "failed"}, {"cause", "no_network"}, {"step", "vm_up"}, {"group", "site"}, {"code", 10}}},
      {"not a member", envelope(false, 1, {{"state", "not_member"}}), {{"cause", "not_member"}}},
      {"memory",
       envelope(false, 1, {{"reason", "memory"}, {"free_mib", 6000}, {"need_mib", 8192}, {"margin_mib", 1024}}, "no memory"),
       {{"cause", "memory"}, {"error", "no memory"}, {"memory", {{"missing_gb", 3.2}, {"less_gib", nullptr}}}}},
      {"other failure", envelope(false, 1, Json::object()), {{"cause", "step"}, {"memory", nullptr}, {"error", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json outcome = site_outcome(c.answer);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(outcome[key], value) << key;
  }
}

// A task file carries its answer in another shape than a command does: the memory numbers sit one
// level deeper, under result, and a failure without an error there takes its text from the last
// detail entry. That entry must be a string; the number 3 gives an empty error.
TEST(SiteOutcome, TheTraysTaskAtItsEnd) {
  struct Case {
    std::string name;
    Json task;
    // False means the watching stopped while the task had not reached an end. The detail line
    // "pulling" is then replaced by the message that the tray ended, since progress text would not
    // explain the failure.
    bool ended;
    Json expected;
  };
  const Case cases[] = {
      {"memory",
       {{"state", "needs_you"}, {"result", {{"error", "short"}, {"memory", {{"reason", "memory"}, {"free_mib", 6000}, {"need_mib", 8192}, {"margin_mib", 1024}, {"min_mib", 4096}}}}}},
       true, {{"outcome", "failed"}, {"cause", "memory"}, {"error", "short"}, {"memory", {{"missing_gb", 3.2}, {"less_gib", 4}}}}},
      {"sign-out", {{"state", "needs_you"}, {"result", {{"sign_out", true}}}}, true, {{"outcome", "sign_out"}}},
      {"reboot", {{"state", "needs_you"}, {"result", {{"reboot", true}}}}, true, {{"outcome", "reboot"}}},
      {"no network", {{"state", "needs_you"}, {"result", {{"state", "no_network"}, {"error", "e"}}}}, true,
       {{"cause", "no_network"}, {"error", "e"}, {"next", nullptr}}},
      {"stopped", {{"state", "stopped"}}, true, {{"outcome", "cancelled"}}},
      {"done", {{"state", "done"}, {"result", {{"name", "dev"}, {"site", {{"url", "https://dev.example"}, {"trusted", true}}}}}},
       true, {{"outcome", "done"}, {"name", "dev"}, {"url", "https://dev.example"}, {"warning", nullptr}}},
      {"failed with its last line", {{"state", "failed"}, {"detail", {"one", "the dialog was dismissed"}}}, true,
       {{"cause", "admin_refused"}, {"error", "the dialog was dismissed"}}},
      {"a last line that is no text", {{"state", "failed"}, {"detail", {3}}}, true, {{"cause", "step"}, {"error", ""}}},
      {"the tray went away", {{"state", "running"}, {"detail", {"pulling"}}}, false,
       {{"cause", "step"}, {"error", "the Tavrel tray ended before the dev site was ready"}}},
      {"refused beside another task", {{"state", "failed"}, {"result", {{"busy", {{"kind", "vm_create"}, {"args", Json::object()}}}}}},
       true, {{"cause", "step"}, {"error", "the site is busy with another task: vm_create"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json outcome = site_task_outcome(c.task, c.ended);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(outcome[key], value) << key;
  }
  // The earlier rows compare values and so cannot show that a key is missing. Here a finished task
  // without site data must leave trusted out altogether, which differs from giving it as null or
  // false.
  EXPECT_FALSE(site_task_outcome({{"state", "done"}}, true).contains("trusted"));
}

// Makes the closing line that the fake program prints, the one from which the run takes its
// answer. The error key is added only for non-empty text, so a successful answer has no such key.
std::string result(bool ok, int code, Json data, std::string error = "") {
  Json line{{"type", "result"}, {"ok", ok}, {"code", code}, {"data", std::move(data)}};
  if (!error.empty()) line["error"] = error;
  return line.dump();
}

// Wires a run to recorders and temporary paths. The run is declared last and is therefore
// destroyed first, which matters because it points to the state and its callbacks capture this
// fixture.
struct RunsFixture : ::testing::Test {
  testing::FakeTavrel fake;
  testing::TempDir dir;
  WizardState state;
  std::mutex mutex;
  std::vector<Json> events;
  std::vector<std::string> opened;
  std::vector<std::string> notices;
  WizardRuns runs;
  RunsFixture() {
    runs.cli.path = fake.program();
    // The flag is shared, so a test can set it from its own thread while the run is blocked in
    // another; setting it is how the tests press Cancel.
    runs.cli.cancel = std::make_shared<std::atomic<bool>>(false);
    runs.settings = dir.file("conf/settings.json");
    runs.runtime = dir.mkdir("run");
    runs.state = &state;
    runs.emit = [this](std::string_view e) {
      // The run may emit from a thread other than the test's, so appending is done under the lock.
      // Parsing throws on text that is not JSON, which also checks that what the run emits is well
      // formed.
      std::lock_guard lock(mutex);
      events.push_back(Json::parse(e));
    };
    runs.open = [this](std::string_view url) -> std::expected<void, std::string> {
      opened.emplace_back(url);
      // Reporting success here is what makes the sign-in event say opened true further down.
      return {};
    };
    runs.notify = [this](std::string_view word) { notices.emplace_back(word); };
    // With no tray running, the site is made by calling the command directly. The tray fixture
    // replaces this callback to take the other path.
    runs.tray_running = [] { return false; };
  }
  WizardMemory memory() const { return read_wizard_state(wizard_state_path(runs.settings)); }
  // Creates the empty file that a scripted "@wait" line is waiting for, which lets the fake
  // program go on to its next lines.
  void release(std::string_view name) const { fake.dir().write(name, ""); }
  // Polls at most 500 times with 10 ms between, about five seconds. Running out of time is not
  // reported here; the expectations after the call then fail instead.
  void wait_for_call(std::string_view words) const {
    for (int i = 0; i < 500 && fake.calls().find(words) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(RunsFixture, SetupRunEventsLockAndMemory) {
  const Json signin{{"type", "action"},
                    {"data", {{"kind", "device_code"}, {"verification_uri", "https://idp.example/d"}, {"user_code", "AB"}}}};
  // The script stops between its second and third line, which leaves a steady moment in the middle
  // of a run where the flag, the memory and the lock can be looked at. Without the wait the run
  // could be over before the test gets there.
  fake.answer("setup --vm", R"({"type":"step","name":"login","state":"now"})" "\n" + signin.dump() +
                                "\n@wait go\n" R"({"type":"step","name":"login","state":"done"})" "\n" +
                                result(true, 0, {{"admin", Json::array()}}));
  std::expected<Json, std::string> answer;
  // The call returns only once the run has ended, so it needs its own thread; the test thread
  // stays free to look at the run and then release it.
  std::thread run([&] { answer = start_wizard_setup(runs, true, std::nullopt); });
  wait_for_call("setup --vm");
  for (int i = 0; i < 500 && events.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // While it runs: the flag, the memory and the setup lock that the tray looks at.
  EXPECT_TRUE(state.running);
  // resume is stored at the start and not at the end, so a wizard that is killed halfway still
  // finds that it has something to continue.
  EXPECT_EQ(memory(), (WizardMemory{.resume = true, .vm = true}));
  EXPECT_TRUE(session_lock_held(runs.runtime, kSetupLock));
  release("go");
  run.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"outcome", "done"}, {"admin", Json::array()}}));
  // The script prints four lines but three events arrive: the result line becomes the returned
  // answer and is not emitted.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["kind"], "step");
  EXPECT_EQ(events[1]["kind"], "signin");
  EXPECT_EQ(events[1]["opened"], true);
  EXPECT_EQ(events[2]["state"], "done");
  EXPECT_EQ(opened, std::vector<std::string>{"https://idp.example/d"});
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(session_lock_held(runs.runtime, kSetupLock));
  // Success swaps resume for done and keeps the chosen vm. The comparison covers the whole struct,
  // so a restart flag or task name left behind would fail it too.
  EXPECT_EQ(memory(), (WizardMemory{.done = true, .vm = true}));
  EXPECT_TRUE(parse_settings(runs.settings).wizard_done);
  // The window was not closed during the run, so nothing is announced. The hidden window test
  // below covers the opposite case.
  EXPECT_TRUE(notices.empty());
}

// The cases share one fixture and so one memory file, which makes their order matter. Sign-out
// leaves resume and restart set, and the failed case after it expects both cleared, so it proves
// that a plain failure resets them.
TEST_F(RunsFixture, MemoryAfterEachOutcome) {
  struct Case {
    std::string name;
    std::string answer;
    std::string outcome;
    WizardMemory after;
  };
  const Case cases[] = {
      {"reboot", result(false, 12, {{"reboot", true}}) + "\n@exit 12", "reboot", {.resume = true, .restart = true, .vm = false}},
      {"sign-out", result(false, 12, {{"sign_out", true}}), "sign_out", {.resume = true, .restart = true, .vm = false}},
      {"failed", result(false, 1, Json::object(), "no"), "failed", {.vm = false}},
      {"no result", "@exit 3", "", {.vm = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("setup", c.answer);
    auto answer = start_wizard_setup(runs, false, std::nullopt);
    // An empty outcome stands for a run that ended without a result line. That comes back as an
    // error and not as a failed outcome, yet the memory must be settled in the same way.
    if (c.outcome.empty()) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["outcome"], c.outcome);
    }
    EXPECT_EQ(memory(), c.after);
    EXPECT_FALSE(parse_settings(runs.settings).wizard_done);
  }
}

TEST_F(RunsFixture, NoLabAddressRunsAgainWithTheKeptOne) {
  // The kept address has to be stored before the run starts, because the second attempt takes its
  // --from value from these settings.
  ASSERT_TRUE(save_settings(runs.settings, Settings{.portal = "https://portal.example"}));
  fake.answer("setup", result(false, 2, Json::object(), "no get address"));
  fake.answer("setup --from https://portal.example", result(true, 0, Json::object()));
  auto answer = start_wizard_setup(runs, false, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["outcome"], "done");
  // The whole call log is compared, so this shows the order, that the first attempt had no
  // address, and that there was exactly one repeat.
  EXPECT_EQ(fake.calls(), "setup --json\nsetup --from https://portal.example --json\n");
}

TEST_F(RunsFixture, CancelEndsTheRunCancelled) {
  fake.answer("setup", "@hang");
  std::expected<Json, std::string> answer;
  std::thread run([&] { answer = start_wizard_setup(runs, false, std::nullopt); });
  wait_for_call("setup");
  // Set only after the call was waited for, so that the cancel meets a program already running and
  // hanging, not a run that has yet to start.
  runs.cli.cancel->store(true);
  run.join();
  ASSERT_TRUE(answer) << answer.error();
  // Cancelling is a normal answer and not an error, and it holds nothing but the outcome. The
  // memory check after it shows that resume is cleared, so a cancelled run is not offered again as
  // unfinished.
  EXPECT_EQ(*answer, (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(memory(), (WizardMemory{.vm = false}));
}

// The wizard's own setup and site are the session's tasks: what holds their classes refuses them
// before anything runs, with its words.
TEST_F(RunsFixture, WhatHoldsTheClassesOfItsRunRefusesIt) {
  std::vector<std::string> asked;
  runs.hold_task = [&](std::string_view kind) -> std::expected<std::shared_ptr<void>, std::string> {
    asked.emplace_back(kind);
    return std::unexpected(std::string("the site is busy with another task: vm_start"));
  };
  EXPECT_EQ(wizard_site(runs, std::nullopt).error(), "the site is busy with another task: vm_start");
  EXPECT_EQ(start_wizard_setup(runs, false, std::nullopt).error(), "the site is busy with another task: vm_start");
  // The order follows the two calls above: a site asks under the kind vm_create, the same kind it
  // would send to the tray, and setup asks under its own name.
  EXPECT_EQ(asked, (std::vector<std::string>{"vm_create", "setup"}));
  EXPECT_EQ(fake.calls(), "");
}

TEST_F(RunsFixture, ARunGoesOnWhenAnotherHoldsTheSetupLock) {
  // The returned lock is kept in a local variable so that it stays held until the test ends,
  // across the whole run below.
  auto other = take_session_lock(runs.runtime, kSetupLock);
  ASSERT_TRUE(other);
  fake.answer("vm up --memory 6", result(true, 0, {{"name", "dev"}}));
  auto answer = wizard_site(runs, 6);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["outcome"], "done");
  EXPECT_EQ(fake.calls(), "vm up --memory 6 --json\n");
}

TEST_F(RunsFixture, AHiddenWindowIsToldTheOutcome) {
  fake.answer("vm up", R"({"type":"progress","phase":"downloading","done":1,"total":2})" "\n" +
                           result(false, 1, {{"state", "not_member"}}));
  // Set before the run so that the outcome is told through notify. The word passed is the outcome,
  // "failed", while the finer cause not_member is left to the returned answer.
  state.closed_during_run = true;
  auto answer = wizard_site(runs, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["cause"], "not_member");
  EXPECT_EQ(notices, std::vector<std::string>{"failed"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "progress");
}

// The tray hand-off under a clock the test turns: each sleep of the wizard moves it on and
// lets the test act as the tray would at that moment.
struct TrayFixture : RunsFixture {
  std::chrono::steady_clock::time_point now{};
  // Called after both clocks have moved. The tests compare the elapsed time for equality, so they
  // rely on the wizard's sleeps adding up to exactly 500 ms, 1000 ms and so on; a poll interval
  // that steps over such a moment would leave the scripted action undone.
  std::function<void(std::chrono::milliseconds elapsed)> tray_step;
  std::chrono::milliseconds elapsed{0};
  bool tray = true;
  TrayFixture() {
    runs.clock.now = [this] { return now; };
    runs.clock.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      elapsed += d;
      if (tray_step) tray_step(elapsed);
    };
    // A fixed time gives a fixed task id, wizard-1700000000, and with it the file names that the
    // helpers below spell out.
    runs.clock.unix_seconds = [] { return std::int64_t{1'700'000'000}; };
    runs.tray_running = [this] { return tray; };
  }
  std::filesystem::path ask() const { return runs.runtime / "tavrel-tray-wizard-1700000000.ask"; }
  std::filesystem::path task() const { return runs.runtime / "tavrel-tray-wizard-1700000000.task"; }
  std::filesystem::path stop_ask() const { return runs.runtime / "tavrel-tray-wizard-1700000000-stop.ask"; }
  // Written with mode 0600, since a task file that others may write is not accepted as the tray's.
  void write_task(const Json& value) const { dir.write("run/tavrel-tray-wizard-1700000000.task", value.dump(), 0600); }
  // A running task as the tray would write it. The step marked now becomes the phase downloading,
  // the detail text becomes the message, and done is counted against a total of 1,000,000,000.
  static Json pulling(std::int64_t done) {
    return {{"state", "running"}, {"steps", {{{"key", "vm.prepare"}, {"state", "done"}}, {{"key", "vm.pulling"}, {"state", "now"}}}},
            {"detail", {"pulling the image"}}, {"progress", {{"done", done}, {"total", 1000000000}}}};
  }
};

TEST_F(TrayFixture, AnAskNobodyTakesFallsBackToVmUp) {
  fake.answer("vm up", result(true, 0, {{"name", "dev"}}));
  tray_step = [this](std::chrono::milliseconds at) {
    if (at == std::chrono::milliseconds(500)) {
      EXPECT_EQ(testing::read_file(ask()),
                R"(run {"args":{"memory_gib":null},"id":"wizard-1700000000","kind":"vm_create"})" "\n");
      // The wizard creates the task file itself, empty, together with the request. An empty file
      // therefore means that nobody has reported anything yet.
      EXPECT_EQ(testing::read_file(task()), "");
    }
    // Up to and including ten seconds the command must not have run, because the tray could still
    // take the request and the site would then be made twice. The bounds after the call place the
    // fallback between ten and eleven seconds.
    if (at <= std::chrono::seconds(10)) {
      EXPECT_EQ(fake.calls(), "");
    }
  };
  auto answer = wizard_site(runs, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["outcome"], "done");
  EXPECT_GT(elapsed, std::chrono::seconds(10));
  EXPECT_LT(elapsed, std::chrono::seconds(11));
  EXPECT_EQ(fake.calls(), "vm up --json\n");
  // The request has to be withdrawn when the wizard falls back; a tray that started later would
  // otherwise find it and make a second site.
  EXPECT_FALSE(std::filesystem::exists(ask()));
  EXPECT_FALSE(std::filesystem::exists(task()));
}

TEST_F(TrayFixture, ProgressBecomesEventsWithTheRate) {
  tray_step = [this](std::chrono::milliseconds at) {
    using std::chrono::milliseconds;
    if (at == milliseconds(500)) {
      std::filesystem::remove(ask());  // the tray takes the request
      write_task(pulling(100'000'000));
    }
    if (at == milliseconds(2500)) write_task(pulling(300'000'000));
    if (at == milliseconds(3500)) {
      write_task({{"state", "done"}, {"result", {{"name", "dev"}, {"site", {{"url", "https://dev.example"}}}}}});
    }
  };
  auto answer = wizard_site(runs, 8);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["outcome"], "done");
  EXPECT_EQ((*answer)["url"], "https://dev.example");
  // The polls between the two samples saw the same task: one event each.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"kind", "progress"}, {"phase", "downloading"}, {"done", 100'000'000}, {"total", 1'000'000'000},
                             {"rate", 0}, {"message", "pulling the image"}}));
  // The samples are 200,000,000 apart and were written at 500 ms and 2500 ms, so two seconds give
  // 100,000,000 per second. The first event had nothing to compare with and reports 0.
  EXPECT_EQ(events[1]["rate"], 100'000'000);
  EXPECT_EQ(fake.calls(), "");
  EXPECT_FALSE(std::filesystem::exists(task()));
  EXPECT_EQ(memory().done, true);
}

TEST_F(TrayFixture, CancelWritesOneStopAskAndEndsCancelled) {
  tray_step = [this](std::chrono::milliseconds at) {
    using std::chrono::milliseconds;
    if (at == milliseconds(500)) {
      // Removing the request marks it as taken, so the cancel set just below can no longer simply
      // withdraw it and has to be sent to the tray as a stop request.
      std::filesystem::remove(ask());
      write_task(pulling(5));
      runs.cli.cancel->store(true);
    }
    if (at == milliseconds(1000)) {
      EXPECT_EQ(testing::read_file(stop_ask()), "stop wizard-1700000000\n");
      std::filesystem::remove(stop_ask());  // the tray takes it
    }
    // The wizard keeps following the task after asking for the stop and ends when the task says
    // stopped. The file removed at 1000 ms must not come back in the polls between.
    if (at == milliseconds(2000)) write_task({{"state", "stopped"}});
  };
  auto answer = wizard_site(runs, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"outcome", "cancelled"}}));
  EXPECT_FALSE(std::filesystem::exists(stop_ask())) << "written once, not again";
}

TEST_F(TrayFixture, CancelBeforeTheTrayTookItRunsNothing) {
  tray_step = [this](std::chrono::milliseconds at) {
    // The request is still lying there, so withdrawing it is enough. The empty call log shows that
    // a cancel does not lead into the fallback command.
    if (at == std::chrono::milliseconds(500)) runs.cli.cancel->store(true);
  };
  auto answer = wizard_site(runs, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(fake.calls(), "");
  EXPECT_FALSE(std::filesystem::exists(ask()));
}

TEST_F(TrayFixture, TheTrayEndingMidTaskFails) {
  tray_step = [this](std::chrono::milliseconds at) {
    if (at == std::chrono::milliseconds(500)) {
      std::filesystem::remove(ask());
      write_task(pulling(5));
      // The task was taken and seen running before the tray left, so the run fails instead of
      // calling the command, which could collide with a half-made site.
      tray = false;
    }
  };
  auto answer = wizard_site(runs, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["error"], "the Tavrel tray ended before the dev site was ready");
  EXPECT_EQ(fake.calls(), "");
}

TEST_F(TrayFixture, AForeignOrLinkedTaskFileIsNotRead) {
  fake.answer("vm up", result(true, 0, {{"name", "dev"}}));
  const auto planted = dir.write("elsewhere.json", Json{{"state", "done"}, {"result", {{"name", "planted"}}}}.dump());
  tray_step = [&](std::chrono::milliseconds at) {
    if (at == std::chrono::milliseconds(500)) {
      std::filesystem::remove(ask());
      // The wizard's own empty file has to go first, because creating a symlink fails when the
      // path already exists.
      std::filesystem::remove(task());
      std::filesystem::create_symlink(planted, task());
    }
    // The tray went away: the link is never taken for the task.
    if (at == std::chrono::milliseconds(1000)) tray = false;
  };
  auto answer = wizard_site(runs, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  // The name tells the two sources apart: "planted" would mean the link was followed, "dev" comes
  // from the command. With no task ever read, the tray's leaving leads to the fallback here and
  // not to a failure.
  EXPECT_EQ((*answer)["name"], "dev");
  EXPECT_EQ(fake.calls(), "vm up --json\n");
  // A file others may write is not the tray's either.
  EXPECT_EQ(read_own_file(dir.write("run/loose.task", "{}", 0666)), std::nullopt);
}

// A wizard ended (killed) while the tray made its site: the next one follows the task its
// memory names to its end, asking for no second one, and once it ended the memory names none,
// so that a retry asks anew. A task whose files are gone, or that no process holds any more,
// is not waited for.
TEST_F(TrayFixture, AWizardThatComesBackFollowsTheTaskItAskedFor) {
  // Differs from the id that the fixed clock gives, so following the old task and asking for a new
  // one can be told apart by file name and by memory.
  const std::string id = "wizard-1600000000";
  const auto earlier_task = runs.runtime / ("tavrel-tray-" + id + ".task");
  struct Case {
    std::string name;
    bool files;    // the earlier task's file is there
    bool claimed;  // a process holds the task
    std::string outcome;
  };
  const Case cases[] = {
      {"running, held by the tray", true, true, "done"},
      {"its files gone: asked anew", false, true, "done"},
      {"left running by a tray that ended", true, false, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change_wizard_state(runs.settings, [&](WizardMemory& m) {
      m.resume = true;
      m.site_task = id;
    });
    if (c.files) write_file_atomically(earlier_task, pulling(5).dump(), Durability::kVolatile).value();
    // Also checks which task is asked about: the remembered one while its file exists, otherwise
    // the newly requested one.
    runs.task_claimed = [&](std::string_view asked) {
      EXPECT_EQ(asked, c.files ? id : "wizard-1700000000");
      return c.claimed;
    };
    // The fixture outlives each case, so the elapsed time is set back for the 1000 ms step to be
    // reached again. The steady clock itself may go on, since only differences matter.
    elapsed = std::chrono::milliseconds(0);
    tray_step = [&](std::chrono::milliseconds at) {
      if (at != std::chrono::milliseconds(1000)) return;
      if (c.files) {
        EXPECT_FALSE(std::filesystem::exists(ask())) << "no second task asked for";
        EXPECT_EQ(memory().site_task, id);
        // In the unclaimed case the file keeps saying running. The tray flag is still true there,
        // so the failure comes from the missing claim and not from the tray's absence.
        if (c.claimed) write_file_atomically(earlier_task, Json{{"state", "done"}, {"result", {{"name", "dev"}}}}.dump(), Durability::kVolatile).value();
      } else {
        EXPECT_EQ(memory().site_task, "wizard-1700000000");
        std::filesystem::remove(ask());
        write_task({{"state", "done"}, {"result", {{"name", "new"}}}});
      }
    };
    auto answer = wizard_site(runs, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["outcome"], c.outcome);
    if (c.outcome == "done") {
      EXPECT_EQ((*answer)["name"], c.files ? "dev" : "new");
    } else {
      EXPECT_EQ((*answer)["error"], "the Tavrel tray ended before the dev site was ready");
    }
    EXPECT_EQ(memory().site_task, std::nullopt);
    // The file is removed at the end of a followed task, and the second case depends on that: it
    // expects to start with no earlier file.
    EXPECT_FALSE(std::filesystem::exists(earlier_task));
    EXPECT_EQ(fake.calls(), "");
  }
}

TEST_F(RunsFixture, DiskAndFinishQuestions) {
  // Two components are listed so that taking the first one would give 1 free byte instead of 10.
  // The second answer holds an id that merely contains vm-image; it does not match, and both sizes
  // become null.
  fake.answer("components", result(true, 0, {{"components", {{{"id", "cli"}, {"free_bytes", 1}},
                                                              {{"id", "vm-image-base"}, {"free_bytes", 10}, {"size_bytes", 4}, {"state", "missing"}}}}}));
  auto disk = read_disk_space(runs.cli);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(*disk, (Json{{"free_bytes", 10}, {"size_bytes", 4}, {"state", "missing"}}));
  fake.answer("components", result(true, 0, {{"components", {{{"id", "my-vm-image"}, {"free_bytes", 1}}}}}));
  EXPECT_EQ(*read_disk_space(runs.cli), (Json{{"free_bytes", nullptr}, {"size_bytes", nullptr}}));

  fake.answer("vm list", result(true, 0, {{"vms", {{{"name", "a"}, {"state", "stopped"}, {"running", false}},
                                                    {{"name", "b"}, {"state", "running"}, {"running", true}}}}}));
  fake.answer("vm users b", result(true, 0, {{"url", "https://b.example"}}));
  fake.answer("ws list", result(true, 0, {{"workspaces", {{{"name", "dev"}}, {{"name", "main"}, {"state", "running"}}}}}));
  // Site b is chosen over the earlier a because it runs, and its name then goes into the call that
  // yields the address. Among the workspaces, main is preferred to the earlier dev, which has no
  // running state.
  EXPECT_EQ(build_finish_summary(runs.cli),
            (Json{{"site", {{"name", "b"}, {"running", true}, {"url", "https://b.example"}}},
                  {"workspace", {{"name", "main"}, {"state", "running"}}}}));
  fake.answer("vm list", result(true, 0, {{"vms", {{{"name", "a"}, {"state", "stopped"}, {"running", false}}}}}));
  fake.answer("ws list", result(false, 4, Json::object(), "signed out") + "\n@exit 4");
  // With no VM running the first one is shown, without an address. The failed workspace listing
  // makes just that half null, so one failing question does not lose the other's answer.
  EXPECT_EQ(build_finish_summary(runs.cli),
            (Json{{"site", {{"name", "a"}, {"running", false}, {"url", nullptr}}}, {"workspace", nullptr}}));
}

// Virtualisation systems word their states differently, "Running" or "running", "Off" or "shut
// off", so the boolean flag decides. A missing flag or the text "yes" counts as not running, and
// such a VM is still shown, without an address.
TEST_F(RunsFixture, TheSiteShownIsTheFirstVmWhoseFlagSaysItRuns) {
  fake.answer("vm users b", result(true, 0, {{"url", "https://b.example"}}));
  fake.answer("ws list", result(true, 0, {{"workspaces", Json::array()}}));
  const Json b_runs = {{"name", "b"}, {"running", true}, {"url", "https://b.example"}};
  struct Case {
    std::string name;
    Json data;
    Json site;
  };
  const std::vector<Case> cases = {
      {"Hyper-V's state words",
       {{"vms", {{{"name", "a"}, {"state", "Off"}, {"running", false}}, {{"name", "b"}, {"state", "Running"}, {"running", true}}}}},
       b_runs},
      {"libvirt's state words",
       {{"vms", {{{"name", "a"}, {"state", "shut off"}, {"running", false}}, {{"name", "b"}, {"state", "running"}, {"running", true}}}}},
       b_runs},
      {"a state text without the flag", {{"vms", {{{"name", "a"}, {"state", "running"}}}}},
       {{"name", "a"}, {"running", false}, {"url", nullptr}}},
      {"a flag that is not a boolean", {{"vms", {{{"name", "c"}, {"running", "yes"}}}}},
       {{"name", "c"}, {"running", false}, {"url", nullptr}}},
      // A member the desktop cannot read makes the listing an answer it cannot read, never a site.
      {"an entry without a name", {{"vms", {{{"state", "Running"}, {"running", true}}, {{"name", "c"}, {"running", "yes"}}}}},
       nullptr},
      {"a list that is not the answer's vms", {{"items", {{{"name", "b"}, {"running", true}}}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("vm list", result(true, 0, c.data));
    // Null here means that the listing could not be read. In the case of the nameless entry the
    // second VM is well formed in its name, yet it is not picked, because one unreadable entry
    // rejects the whole list.
    EXPECT_EQ(build_finish_summary(runs.cli)["site"], c.site);
  }
}

}  // namespace
}  // namespace tavrel::desktop
