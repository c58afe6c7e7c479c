#include "desktop/src/tray/task_run.hpp"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/tray/task_run_fixture.hpp"
#include "desktop/src/tray/task_work.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;

Task running(TaskKind kind) {
  Task task = start_task("t", kind, json::object(), 100);
  if (!task.steps.empty()) {
    task.steps[0].state = StepState::kNow;
    task.steps[0].since = 100;
  }
  return task;
}

TEST(EndTask, DecidesTheStateFromTheOutcome) {
  struct Case {
    std::string name;
    TaskKind kind;
    TaskOutcome outcome;
    bool stop = false;
    TaskState state;
    json result;
    std::optional<StepState> first_step = std::nullopt;
    std::optional<std::string> detail = std::nullopt;
  };
  const json browser = {{"needs_browser", true}, {"url", "https://x.lab/"}, {"opened", true}, {"message", "m"}};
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
    EXPECT_EQ(task_state_name(task.state), task_state_name(c.state));
    EXPECT_EQ(task.result, c.result);
    EXPECT_EQ(task.ended, 130u);
    if (c.first_step) {
      EXPECT_EQ(task.steps[0].state, *c.first_step);
      EXPECT_EQ(task.steps[0].took, 30u);
    }
    if (c.detail) {
      ASSERT_FALSE(task.detail.empty());
      EXPECT_EQ(task.detail.back(), *c.detail);
    }
  }
}

TEST(EndTask, AComponentsFailureMarksItsStepsAndPartial) {
  Task task = start_task("t", TaskKind::kComponentsUpdate, json::object(), 0);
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

TEST(EndTask, TheEndLogLineIsCutAndMasked) {
  Task task = running(TaskKind::kRepair);
  (void)end_task(task, std::unexpected(std::string(500, 'x') + " token=abc"), false, 1);
  const std::string logged = recent_log_lines().back();
  EXPECT_EQ(logged, "task repair failed: " + std::string(400, 'x'));
  (void)end_task(running(TaskKind::kRepair), json{{"ok", false}}, false, 1);
  EXPECT_EQ(recent_log_lines().back(), "task repair needs_you: no reason given");
  (void)end_task(running(TaskKind::kRepair), std::unexpected(std::string("a\n2026 forged line")), false, 1);
  EXPECT_EQ(recent_log_lines().back(), "task repair failed: a 2026 forged line");
}

TEST(Runner, PublishesEveryLineAndStopsItsChild) {
  TaskRunFixture f;
  f.fake.answer("vm up", R"({"type":"step","key":"vm.starting"})"
                         "\n@hang");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    f.stop->store(true);
  });
  const Task task = f.run(TaskKind::kVmStart);
  stopper.join();
  EXPECT_EQ(task.state, TaskState::kStopped);
  EXPECT_TRUE(task.result.is_null());
  EXPECT_EQ(task.steps[0].state, StepState::kFailed);
  ASSERT_GE(f.published.size(), 3u);
  EXPECT_NE(f.published[1].find(R"("state":"now")"), std::string::npos);
  EXPECT_EQ(f.published.back(), task_direct_text(task));
  EXPECT_FALSE(std::filesystem::exists(f.step_times())) << "only a done task teaches durations";
}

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
  EXPECT_EQ(written, json({{"vm_create",
                            {{"vm.creating", {0}}, {"vm.eph_enrolling", {0}}, {"vm.eph_identity", {0}},
                             {"vm.eph_install", {0}}, {"vm.eph_registering", {0}}, {"vm.renaming", {0}}}}}));
}

TEST(StepTimes, KeepsTheLastFivePerStepAndReplacesABadFile) {
  TaskRunFixture f;
  f.dir.write("settings/step-times.json", R"({"vm_start":{"vm.starting":[1,2,3,4,5]},"vm_create":{"vm.creating":[7]}})");
  f.fake.answer("vm up", R"({"type":"step","key":"vm.starting"})"
                         "\n@sleep 10\n" +
                             result_line(true, 0, {{"name", "dev"}}));
  f.host.now = [&f] { return f.clock++; };
  const Task task = f.run(TaskKind::kVmStart);
  ASSERT_EQ(task.state, TaskState::kDone);
  EXPECT_EQ(task.steps[0].estimate, 3u) << "the median of what was kept";
  const json written = json::parse(testing::read_file(f.step_times()));
  ASSERT_EQ(written["vm_start"]["vm.starting"].size(), 5u);
  EXPECT_EQ(written["vm_start"]["vm.starting"][0], 2);
  EXPECT_EQ(written["vm_create"], json({{"vm.creating", {7}}}));
  for (const std::string bad : {"{not json", R"({"vm_start":{"vm.starting":[-1]}})", R"([1,2])", R"({"vm_start":3})"}) {
    SCOPED_TRACE(bad);
    f.dir.write("settings/step-times.json", bad);
    EXPECT_TRUE(read_step_times(f.step_times()).empty());
    ASSERT_EQ(f.run(TaskKind::kVmStart).state, TaskState::kDone);
    EXPECT_EQ(json::parse(testing::read_file(f.step_times())).size(), 1u);
  }
}

TEST(StepTimes, TwoTasksEndingAtOnceLeaveValidJson) {
  TaskRunFixture f;
  f.fake.answer("vm up", result_line(true, 0, {{"name", "dev"}}));
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&f, i] {
      run_task(TaskRequest{"t-" + std::to_string(i), json::object(), i % 2 ? TaskKind::kVmStart : TaskKind::kVmCreate},
               f.cli, f.host, std::make_shared<std::atomic<bool>>(false), {}, f.step_times());
    });
  }
  for (std::thread& run : runs) run.join();
  const auto written = records::parse_json_value(testing::read_file(f.step_times()));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->is_object());
}

// The development run against the fake's `dev tavrelng --target site --run`.
struct DevRunCase {
  std::string name;
  std::string lines;
  bool stop;
  json result;
  TaskState state;
};

TEST(DevRun, EndsAsTheChildDoes) {
  const std::string key = "dev tavrelng --target site --run --clone";
  const std::string reason = std::string(1000, 'r') + "\n" + std::string(1000, 's');
  const std::vector<DevRunCase> cases = {
      {"stop answered", "@stdin\n" + result_line(true, 0, {{"stopped", true}}), true, {{"stopped", true}},
       TaskState::kStopped},
      {"result before the stop is waited for past the bound",
       result_line(true, 0, {{"stopped", true}}) + "\n@stdin\n@sleep 3000", true, {{"stopped", true}}, TaskState::kStopped},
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
       {{"failed", true}, {"phase", "build"}, {"reason", std::string(500, 'r').substr(0, 500)}}, TaskState::kFailed},
  };
  for (const DevRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    f.host.dev_cleanup_bound = std::chrono::seconds(2);
    f.fake.answer(key, c.lines);
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f.stop->store(true);
      });
    }
    const Task task = f.run(TaskKind::kSiteDev, {{"dir", ""}});
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(task_state_name(task.state), task_state_name(c.state));
    EXPECT_EQ(task.result, c.result);
    if (c.stop) {
      EXPECT_EQ(f.fake.read("stdin.txt"), "stop\n");
    }
  }
}

TEST(DevRun, ALongReasonIsOneLineOfFiveHundred) {
  const std::string reason = std::string(499, 'r') + "\nsss";
  EXPECT_EQ(one_line_text(reason), std::string(499, 'r')) << "the line break is the 500th character, a blank trimmed";
  EXPECT_EQ(one_line_text("ab\ncd"), "ab cd");
  EXPECT_EQ(one_line_text("  a\u0085b\tc  "), "a b c");
  EXPECT_EQ(one_line_text(std::string(2000, 'x')).size(), 500u);
}

TEST(DevRun, AChildThatIgnoresStopIsEndedWithItsGroup) {
  TaskRunFixture f;
  f.host.dev_cleanup_bound = std::chrono::seconds(2);
  const testing::TempDir checkout("checkout");
  f.fake.answer("dev tavrelng --target site --run --reinstall-deps", "@grandchild\n@hang");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.stop->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  const Task task = f.run(TaskKind::kSiteDev, {{"dir", checkout.path().string()}, {"reinstall", true}});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(task.state, TaskState::kFailed);
  EXPECT_EQ(task.result, json({{"failed", true}, {"state", "cleanup_timeout"}}));
  EXPECT_EQ(task.detail.front(), "development cleanup timed out; site routes may need repair");
  const std::string grandchild = f.fake.read("grandchild.pid");
  // Gone, or a zombie waiting for whoever inherited it to reap it.
  auto alive = [&] {
    std::ifstream stat("/proc/" + grandchild.substr(0, grandchild.find('\n')) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  for (int i = 0; i < 50 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the grandchild outlived its group";
}

TEST(DevFix, RunsOnlyTheReleaseLinesAndTheTablesPrograms) {
  const json release6 = {"tavrel", "dev", "web", "--target", "site", "--release"};
  const json release8 = {"tavrel", "dev", "web", "--target", "site", "--vm", "dev", "--release"};
  auto report = [](const json& argv, const std::string& action) {
    return result_line(false, 8, {{"checks", {{{"ok", true}}, {{"ok", false}, {"fix", {{"action", action}, {"argv", argv}}}}}}});
  };
  struct Case {
    std::string name;
    std::string action;
    json argv;
    std::vector<std::string> calls;
    std::optional<std::string> refusal;
  };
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
    f.fake.answer("dev web --doctor.2", result_line(true, 0, {{"checks", {{{"ok", true}}}}}));
    f.fake.answer("@dev web", result_line(true, 0, {{"services", {{{"service", "api"}, {"error", nullptr}}}}}));
    const Task task = f.run(TaskKind::kDevFix, {{"app", "web"}, {"action", c.action}});
    EXPECT_EQ(f.calls(), c.calls);
    if (c.refusal) {
      EXPECT_EQ(task.state, TaskState::kFailed);
      EXPECT_EQ(task.detail.back(), *c.refusal);
    } else {
      EXPECT_EQ(task.state, TaskState::kDone);
      EXPECT_EQ(task.result, json({{"doctor", {{"checks", {{{"ok", true}}}}}}}));
    }
  }
}

TEST(DevFix, NothingToFixAndAReleaseThatLeftServices) {
  TaskRunFixture f;
  f.fake.answer("dev web --doctor", result_line(true, 0, {{"checks", {{{"ok", true}, {"fix", {{"action", "release_leftovers"}}}}}}}));
  EXPECT_EQ(run_dev_fix(TaskCall{f.cli, &f.host}, "web", "release_leftovers").value(),
            json({{"action", "release_leftovers"}, {"doctor", {{"checks", {{{"ok", true}, {"fix", {{"action", "release_leftovers"}}}}}}}}, {"ran", false}}));
  const TaskCall call{f.cli, &f.host};
  f.fake.answer("dev web --target site --release",
                result_line(true, 0, {{"services", {{{"service", "api"}, {"error", "busy"}}, {{"error", "x"}}}}}));
  EXPECT_EQ(run_fix_command(call, {"tavrel", "dev", "web", "--target", "site", "--release"}).error(),
            "the site could not be put back completely: try again in a moment");
  EXPECT_EQ(recent_log_lines().back(), "dev fix release left api");
  EXPECT_EQ(run_fix_command(call, {"Tavrel-no-such-installer"}).error(), "the installer could not be started on this PC");
  EXPECT_EQ(run_fix_command(call, {"false"}).error(), "the installation did not finish: check again, or try again later");
  EXPECT_TRUE(run_fix_command(call, {"true"}));
}

}  // namespace
}  // namespace tavrel::desktop
