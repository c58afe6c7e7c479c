#include "desktop/src/tray/task_lines.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

using nlohmann::json;

std::vector<std::string> keys_of(const Task& task) {
  std::vector<std::string> keys;
  for (const Step& step : task.steps) keys.push_back(step.key);
  return keys;
}

std::vector<StepState> states_of(const Task& task) {
  std::vector<StepState> states;
  for (const Step& step : task.steps) states.push_back(step.state);
  return states;
}

TEST(StepKeyForMessage, TheFirstMatchingRowWins) {
  struct Case {
    std::string message;
    std::optional<std::string_view> key;
  };
  const std::vector<Case> cases = {
      {"pulling win11 image", "vm.pulling"},
      {"creating the workspace box", "ws.creating"},
      {"creating the VM", "vm.creating"},
      {"waiting for the VM's address to answer", "vm.wait_address"},
      {"waiting for Windows to answer", "vm.waiting_guest"},
      {"waiting for Windows", std::nullopt},
      {"giving the site's users their passwords", "vm.site_users"},
      {"giving the VM its host-only address", "vm.hostonly_address"},
      {"giving the VM a name", std::nullopt},
      {"removing dev to make it again", "vm.removing"},
      {"removing dev", std::nullopt},
      {"disconnecting the Tavrel VPN", "vpn.down"},
      {"downloading tavrel 2.1", "update.downloading"},
      {"Pulling image", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(step_key_for_message(c.message), c.key);
  }
}

TEST(ApplyTaskLine, MovesTheStepsByKeyAndTimesTheLastOne) {
  Task task = start_task("t", TaskKind::kVmStart, json::object(), 100);
  apply_task_line(task, {{"type", "step"}, {"key", "vm.starting"}}, 110);
  apply_task_line(task, {{"type", "step"}, {"key", "vm.hostonly_address"}, {"args", {{"ip", "10.0.0.2"}}}}, 130);
  EXPECT_EQ(keys_of(task), (std::vector<std::string>{"vm.starting", "vm.waiting_guest", "vm.hostonly_address",
                                                     "vm.wait_address"}));
  EXPECT_EQ(states_of(task),
            (std::vector<StepState>{StepState::kDone, StepState::kDone, StepState::kNow, StepState::kTodo}));
  EXPECT_EQ(task.steps[0].took, 20u);
  EXPECT_EQ(task.steps[2].since, 130u);
  EXPECT_EQ(task.steps[2].args, json({{"ip", "10.0.0.2"}}));
  // An unknown key goes in before the first step still to do, with the phase before it.
  apply_task_line(task, {{"type", "step"}, {"key", "vm.guest_tools"}}, 140);
  EXPECT_EQ(task.steps[3].key, "vm.guest_tools");
  EXPECT_EQ(task.steps[3].phase, "windows");
  EXPECT_EQ(task.steps[2].state, StepState::kDone);
  // The clock going back gives no negative time.
  apply_task_line(task, {{"type", "step"}, {"key", "vm.wait_address"}}, 90);
  EXPECT_EQ(task.steps[3].took, 0u);
}

TEST(ApplyTaskLine, ProgressNeedsAWholeTotalAndIsClearedOffItsStep) {
  Task task = start_task("t", TaskKind::kVmCreate, json::object(), 0);
  apply_task_line(task, {{"type", "progress"}, {"id", "img"}, {"phase", "downloading"}, {"done", 5}, {"total", 10}, {"rate", 2}}, 1);
  ASSERT_TRUE(task.progress);
  EXPECT_EQ(*task.progress, (Progress{5, 10, 2, "downloading"}));
  EXPECT_EQ(task.steps[0].state, StepState::kNow);
  // total 0 sets nothing, and on the same step keeps the bar.
  apply_task_line(task, {{"type", "progress"}, {"id", "img"}, {"phase", "downloading"}, {"done", 5}, {"total", 0}}, 2);
  EXPECT_TRUE(task.progress);
  // On another step the old bar goes.
  apply_task_line(task, {{"type", "progress"}, {"data", {{"id", "vm"}, {"phase", "vm.creating"}, {"done", 1.5}, {"total", 3}}}}, 3);
  EXPECT_FALSE(task.progress);
  EXPECT_EQ(task.steps[1].state, StepState::kNow);
  // A line that names no step changes nothing.
  apply_task_line(task, {{"type", "warning"}, {"message", "slow disk"}}, 4);
  EXPECT_EQ(task.steps[1].state, StepState::kNow);
  EXPECT_EQ(task.detail.back(), "slow disk");
}

TEST(ApplyTaskLine, ComponentProgressMakesOneStepPerId) {
  Task task = start_task("t", TaskKind::kComponentsUpdate, json::object(), 0);
  apply_task_line(task, {{"type", "progress"}, {"id", "cli"}, {"phase", "install"}, {"done", 1}, {"total", 2}}, 1);
  apply_task_line(task, {{"type", "progress"}, {"id", "app"}, {"phase", "install"}, {"done", 1}, {"total", 2}}, 2);
  ASSERT_EQ(task.steps.size(), 2u);
  EXPECT_EQ(task.steps[0].args, json({{"id", "cli"}}));
  EXPECT_EQ(task.steps[0].state, StepState::kDone);
  EXPECT_EQ(task.steps[1].args, json({{"id", "app"}}));
  EXPECT_EQ(task.steps[1].state, StepState::kNow);
  EXPECT_FALSE(task.steps[0].phase) << "only the VM kinds have phases";
}

// The record goes to the page and its file after every line: a program that prints messages of
// many megabytes, steps without end, or a key or args no step of its has, leaves the record small.
TEST(ApplyTaskLine, LongMessagesAndEndlessOrOddStepsAreHeldToTheRecordsBounds) {
  {
    Task task = start_task("t", TaskKind::kComponentsUpdate, json::object(), 0);
    const std::string long_line = "\u00e9" + std::string(std::size_t{1} << 20, 'x');
    for (int i = 0; i < 310; ++i) apply_task_line(task, {{"type", "warning"}, {"message", long_line}}, 1);
    ASSERT_EQ(task.detail.size(), 300u);
    EXPECT_EQ(task.detail.back(), long_line.substr(0, kMaxTaskLogChars + 1)) << "4096 characters, the first of two bytes";
    for (int i = 0; i < 1000; ++i) {
      apply_task_line(task, {{"type", "step"}, {"key", "update.k" + std::to_string(i)}}, 2);
    }
    EXPECT_EQ(task.steps.size(), 128u);
    EXPECT_EQ(task.steps.back().state, StepState::kNow) << "the last step made stays the current one";
  }
  struct Case {
    std::string name;
    json line;
  };
  const std::vector<Case> cases = {
      {"a key past 64 bytes", {{"type", "step"}, {"key", "vm." + std::string(62, 'a')}}},
      {"a key with a line break", {{"type", "step"}, {"key", "vm.a\nb"}}},
      {"args of many kilobytes", {{"type", "step"}, {"key", "vm.starting"}, {"args", {{"ip", std::string(5000, '1')}}}}},
      {"a component id of many kilobytes",
       {{"type", "progress"}, {"id", std::string(5000, 'c')}, {"phase", "install"}, {"done", 1}, {"total", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = start_task("t", TaskKind::kVmStart, json::object(), 100);
    const std::vector<std::string> before = keys_of(task);
    apply_task_line(task, c.line, 110);
    EXPECT_EQ(keys_of(task), before);
    EXPECT_EQ(states_of(task), std::vector<StepState>(before.size(), StepState::kTodo));
  }
}

TEST(ApplyTaskLine, ARenewalKeepsOnlyAnHttpsPage) {
  struct Case {
    std::string name;
    TaskKind kind;
    std::string url;
    json result;
  };
  const std::vector<Case> cases = {
      {"https page", TaskKind::kRenew, "https://login.lab/x", {{"needs_browser", true}, {"url", "https://login.lab/x"}}},
      {"http page", TaskKind::kRenew, "http://login.lab/x", nullptr},
      {"another kind", TaskKind::kVpnOn, "https://login.lab/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = start_task("t", c.kind, json::object(), 0);
    apply_task_line(task, {{"type", "action"}, {"data", {{"kind", "browser"}, {"url", c.url}}}}, 1);
    EXPECT_EQ(task.result, c.result);
  }
}

TEST(ApplyTaskLine, ADevelopmentTaskKeepsEventsNotSteps) {
  Task task = start_task("t", TaskKind::kSiteDev, json::object(), 0);
  apply_task_line(task, {{"type", "step"}, {"key", "dev.clone"}, {"args", {{"state", "done"}}}, {"message", "cloned"}}, 1);
  EXPECT_TRUE(task.steps.empty());
  ASSERT_TRUE(task.dev);
  EXPECT_EQ(task.dev->events.size(), 1u);
  EXPECT_TRUE(task.detail.empty()) << "a step's message is no warning";
}

TEST(TaskResultSummary, KeepsTheKindsMembers) {
  EXPECT_EQ(task_result_summary(TaskKind::kVmRemove, {{"name", "dev"}, {"extra", 1}}),
            json({{"name", "dev"}, {"removed", nullptr}, {"freed_bytes", nullptr}}));
  EXPECT_EQ(task_result_summary(TaskKind::kVpnOn, {{"name", "dev"}}), json());
  const json answer = {{"session", "s"}, {"connect", "ssh"}};
  EXPECT_EQ(task_result_summary(TaskKind::kSupportOpen, answer), answer);
  EXPECT_EQ(task_result_summary(TaskKind::kVmRestoreUndo, {{"ok", false}, {"error", "busy"}})["error"], "busy");
  EXPECT_EQ(task_result_summary(TaskKind::kVmRestore, {{"hint", "free the disk"}})["hint"], "free the disk");
}

}  // namespace
}  // namespace tavrel::desktop
