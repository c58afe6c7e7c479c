#include "desktop/src/tray/task.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/src/core/files.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

std::vector<std::string> step_keys(const Task& task) {
  std::vector<std::string> keys;
  for (const Step& step : task.steps) keys.push_back(step.key);
  return keys;
}

std::string phases(const Task& task) {
  std::string out;
  for (const Step& step : task.steps) out += (out.empty() ? "" : " ") + step.phase.value_or("-");
  return out;
}

TEST(Task, RecordsAreMadeFromTheRequest) {
  struct Case {
    TaskKind kind;
    nlohmann::json args;
    bool long_;
    bool can_stop;
    bool confirmed;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {TaskKind::kVmRemove, {{"image", true}}, true, false, false, {"vm.remove_vm", "vm.free_image"}},
      {TaskKind::kVmRemove, {{"image", false}}, true, false, false, {"vm.remove_vm"}},
      {TaskKind::kVmRemove, {{"image", "yes"}}, true, false, false, {"vm.remove_vm"}},
      {TaskKind::kVmStart, {}, true, true, false,
       {"vm.starting", "vm.waiting_guest", "vm.hostonly_address", "vm.wait_address"}},
      {TaskKind::kSiteCopy, {}, false, false, false, {}},
      {TaskKind::kSiteDbAccess, {}, false, false, false, {}},
      {TaskKind::kVmRestoreRead, {}, true, true, false, {"vm.restore_copy", "vm.restore_read"}},
      {TaskKind::kComponentsUpdate, {{"auto_update", true}}, true, false, true, {}},
      {TaskKind::kComponentsUpdate, {{"confirmed", true}}, true, false, true, {}},
      {TaskKind::kComponentsUpdate, {{"confirmed", "true"}}, true, false, false, {}},
      {TaskKind::kRepair, {{"confirmed", true}}, true, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(task_kind_name(c.kind)) + " " + c.args.dump());
    const Task task = start_task("t1", c.kind, c.args, 77);
    EXPECT_EQ(task.long_, c.long_);
    EXPECT_EQ(task.can_stop, c.can_stop);
    EXPECT_EQ(task.confirmed, c.confirmed);
    EXPECT_EQ(step_keys(task), c.steps);
    EXPECT_EQ(task.state, TaskState::kRunning);
    EXPECT_EQ(task.started, 77u);
  }
  const Task recreate = start_task("t", TaskKind::kVmRecreate, {}, 0);
  ASSERT_EQ(recreate.steps.size(), 14u);
  EXPECT_EQ(recreate.steps[0].key, "vm.pulling");
  EXPECT_EQ(recreate.steps[1].key, "vm.removing");
}

TEST(Task, OnlyKeptArgumentsReachTheRecordAndItsJson) {
  const nlohmann::json args = {{"name", "devbox"},  {"password", "hunter2"}, {"file", "/etc/shadow"},
                               {"ids", {"cli"}},    {"login", nullptr},      {"resumed", true}};
  const Task task = start_task("t", TaskKind::kVmStart, args, 1);
  EXPECT_EQ(task.args, (nlohmann::json{{"name", "devbox"}, {"ids", {"cli"}}, {"resumed", true}}));
  const std::string direct = task_direct_text(task);
  EXPECT_EQ(direct.find("hunter2"), std::string::npos);
  EXPECT_EQ(direct.find("shadow"), std::string::npos);
  // The pages find a development fix by its application and action, an exclusion by its folder.
  EXPECT_EQ(start_task("t", TaskKind::kDevFix, {{"app", "shop"}, {"action", "install_mise"}, {"token", "s3cret"}}, 1).args,
            (nlohmann::json{{"app", "shop"}, {"action", "install_mise"}}));
  EXPECT_EQ(start_task("t", TaskKind::kDevDefender, {{"dir", "C:\\src\\shop"}}, 1).args, (nlohmann::json{{"dir", "C:\\src\\shop"}}));
  EXPECT_EQ(start_task("t", TaskKind::kVmStart, "not an object", 1).args, nlohmann::json::object());
}

TEST(Task, JsonFormsKeepTheirKeysAndNulls) {
  Task task = start_task("t1", TaskKind::kSiteDev, {{"name", "a"}}, 5);
  EXPECT_EQ(task_direct_text(task),
            R"({"id":"t1","kind":"site_dev","args":{"name":"a"},"long":true,"can_stop":true,"state":"running",)"
            R"("partial":false,"steps":[],"progress":null,"detail":[],"dev":{"events":[],"logs":[]},)"
            R"("result":null,"started":5,"ended":null})");

  task.steps.push_back(Step{.key = "vm.x", .state = StepState::kNow, .since = 9, .took = 3});
  task.steps.push_back(Step{.key = "vm.y", .phase = "install", .estimate = 20});
  task.progress = Progress{.done = 1, .total = 4, .bytes = "downloading"};
  task.waits_for = nlohmann::json{{"kind", "vm_start"}};
  task.ended = 8;
  task.state = TaskState::kNeedsYou;
  const nlohmann::json value = task_to_json(task);
  EXPECT_EQ(value["steps"][0], (nlohmann::json{{"key", "vm.x"}, {"args", nlohmann::json::object()}, {"state", "now"}, {"since", 9}}));
  EXPECT_EQ(value["steps"][1], (nlohmann::json{{"key", "vm.y"}, {"args", nlohmann::json::object()}, {"state", "todo"},
                                               {"phase", "install"}, {"estimate", 20}}));
  EXPECT_EQ(value["progress"], (nlohmann::json{{"done", 1}, {"total", 4}, {"bytes", "downloading"}}));
  EXPECT_EQ(value["state"], "needs_you");
  EXPECT_EQ(value["ended"], 8);
  EXPECT_TRUE(value.contains("waits_for"));
  task.waits_for.reset();
  EXPECT_FALSE(task_to_json(task).contains("waits_for"));
  EXPECT_FALSE(task_to_json(start_task("t", TaskKind::kRepair, {}, 0)).contains("dev"));
}

TEST(Task, DevelopmentListsKeepTheirBoundsAndTheirText) {
  Task task = start_task("t1", TaskKind::kSiteDev, {}, 5);
  for (int i = 0; i < 603; ++i) push_dev_log(task, {{"n", i}});
  for (int i = 0; i < 260; ++i) push_dev_event(task, {{"e", i}});
  ASSERT_EQ(task.dev->logs.size(), 600u);
  ASSERT_EQ(task.dev->events.size(), 256u);
  EXPECT_EQ(task.dev->logs.front(), (nlohmann::json{{"n", 3}}));
  EXPECT_EQ(task.dev->events.front(), (nlohmann::json{{"e", 4}}));
  // The direct text is the same whether it comes from the kept texts or from the entries.
  Task changed = task;
  changed.dev->logs.back() = {{"n", "edited"}};
  const auto direct = nlohmann::json::parse(task_direct_text(task));
  EXPECT_EQ(direct["dev"]["logs"].back(), (nlohmann::json{{"n", 602}}));
  EXPECT_EQ(direct, task_to_json(task));
  changed.dev->log_texts.clear();
  EXPECT_EQ(nlohmann::json::parse(task_direct_text(changed))["dev"]["logs"].back(), (nlohmann::json{{"n", "edited"}}));
  Task plain = start_task("t2", TaskKind::kRepair, {}, 5);
  push_dev_log(plain, {{"n", 1}});
  EXPECT_FALSE(plain.dev);
}

TEST(Task, KindNamesAndRequestsReadBack) {
  for (std::size_t i = 0; i < kTaskKindCount; ++i) {
    const auto kind = static_cast<TaskKind>(i);
    EXPECT_EQ(task_kind_from_name(task_kind_name(kind)), kind);
  }
  EXPECT_NE(task_kind_from_name("vm_restore_read"), task_kind_from_name("vm_restore"));
  EXPECT_EQ(task_kind_from_name("VM_START"), std::nullopt);

  const TaskRequest request{"r1", {{"name", "devbox"}}, TaskKind::kVmStart};
  EXPECT_EQ(task_request_json(request).dump(), R"({"args":{"name":"devbox"},"id":"r1","kind":"vm_start"})");
  const auto back = read_task_request(task_request_json(request).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "r1");
  EXPECT_EQ(back->kind, TaskKind::kVmStart);
  EXPECT_EQ(back->args, request.args);

  // Each refusal says why: the id's check, the kind, or the JSON reader's own words.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"id":"a","kind":"vm_fly"})", "no task vm_fly"},
      {R"({"kind":"vm_start"})", "\"\" is not a plain name"},
      {R"({"id":1,"kind":"vm_start"})", "\"\" is not a plain name"},
      {R"([1])", "\"\" is not a plain name"},
      {"run it", "expected value at line 1 column 1"},
  };
  for (const auto& [bad, why] : refused) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(read_task_request(bad, &error));
    EXPECT_EQ(error, why);
  }
}

TEST(Task, DetailKeepsTheLast300Lines) {
  Task task;
  for (int i = 0; i < 305; ++i) push_task_log(task, std::to_string(i));
  ASSERT_EQ(task.detail.size(), 300u);
  EXPECT_EQ(task.detail.front(), "5");
  EXPECT_EQ(task.detail.back(), "304");
  push_task_log(task, "token: abc");
  EXPECT_EQ(task.detail.back(), "token: [hidden]");
}

TEST(Task, VmStepsArePaced) {
  const Task create = start_task("t", TaskKind::kVmCreate, {}, 0);
  EXPECT_EQ(phases(create),
            "download prepare windows windows windows windows windows fleet fleet fleet fleet install");
  for (const Step& step : create.steps) EXPECT_FALSE(step.estimate);
  EXPECT_EQ(phases(start_task("t", TaskKind::kVmStop, {}, 0)), "");
  EXPECT_EQ(phases(start_task("t", TaskKind::kVmUpdate, {}, 0)), "- - - -");

  const Task defaults = apply_pace(create, StepTimes{});
  EXPECT_EQ(defaults.steps[0].estimate, 0u);
  EXPECT_EQ(defaults.steps[1].estimate, 30u);
  EXPECT_EQ(defaults.steps[2].estimate, 180u);
  EXPECT_EQ(defaults.steps[10].estimate, 300u);

  const StepTimes times = {{"vm_start", {{"vm.waiting_guest", {40, 10, 20}}, {"vm.starting", {40, 11}}}}};
  EXPECT_EQ(estimate_step_seconds(times, TaskKind::kVmStart, "vm.waiting_guest"), 20u);
  EXPECT_EQ(estimate_step_seconds(times, TaskKind::kVmStart, "vm.starting"), 25u);
  EXPECT_EQ(estimate_step_seconds(times, TaskKind::kVmApply, "vm.waiting_guest"), 180u);
  const Task stop = apply_pace(start_task("t", TaskKind::kVmStop, {}, 0), times);
  EXPECT_FALSE(stop.pace);
}

TEST(Task, RefusedAndBusyRecords) {
  const Task busy = start_task("busy", TaskKind::kVmStart, {{"name", "devbox"}}, 1);
  const Task refused = refused_task_record({"r", {{"name", "x"}}, TaskKind::kVmCreate}, busy, 9);
  EXPECT_EQ(refused.state, TaskState::kFailed);
  EXPECT_FALSE(refused.long_);
  EXPECT_FALSE(refused.can_stop);
  EXPECT_TRUE(refused.steps.empty());
  EXPECT_EQ(refused.ended, 9u);
  EXPECT_EQ(refused.result, (nlohmann::json{{"busy", {{"kind", "vm_start"}, {"args", {{"name", "devbox"}}}}}}));

  Task dev = start_task("dev", TaskKind::kSiteDev, {}, 1);
  Task ended = start_task("ended", TaskKind::kRepair, {}, 1);
  ended.state = TaskState::kDone;
  std::vector<Task> tasks = {dev, ended, busy};
  EXPECT_EQ(find_busy_task(tasks, "new"), &tasks[2]);
  EXPECT_EQ(find_busy_task(tasks, "busy"), nullptr);
}

TEST(TaskRegistry, StopFlagsOnlyForRunningStoppableTasks) {
  TaskRegistry registry;
  record_task(registry, start_task("vm", TaskKind::kVmStart, {}, 1));
  record_task(registry, start_task("fix", TaskKind::kRepair, {}, 1));
  EXPECT_FALSE(stop_task(registry, "vm"));  // no runner has asked for a flag yet
  const auto flag = stop_flag_for(registry, "vm");
  const auto fix_flag = stop_flag_for(registry, "fix");
  EXPECT_EQ(stop_flag_for(registry, "vm"), flag);
  EXPECT_FALSE(stop_task(registry, "fix"));
  EXPECT_FALSE(fix_flag->load());
  EXPECT_FALSE(stop_task(registry, "other"));
  EXPECT_TRUE(stop_task(registry, "vm"));
  EXPECT_TRUE(flag->load());

  Task done = registry.tasks[0];
  done.state = TaskState::kStopped;
  record_task(registry, done);
  EXPECT_FALSE(registry.stop_flags.contains("vm"));
  EXPECT_FALSE(stop_task(registry, "vm"));
}

TEST(TaskRegistry, KeepsThirtyRecordsDroppingEndedOnesFirst) {
  TaskRegistry registry;
  for (int i = 0; i < 32; ++i) record_task(registry, start_task(std::to_string(i), TaskKind::kRepair, {}, 1));
  record_task(registry, registry.tasks[5]);
  EXPECT_EQ(registry.tasks.size(), 32u);
  for (const std::string id : {"3", "7", "9"}) {
    Task ended = start_task(id, TaskKind::kRepair, {}, 1);
    ended.state = TaskState::kDone;
    record_task(registry, ended);
  }
  // "3" and "7" went to bring the list back to 30; "9" ended once 30 were left and stays.
  ASSERT_EQ(registry.tasks.size(), 30u);
  EXPECT_EQ(registry.tasks[3].id, "4");
  EXPECT_EQ(registry.tasks[6].id, "8");
  EXPECT_EQ(registry.tasks[7].id, "9");
  EXPECT_EQ(registry.tasks[7].state, TaskState::kDone);
}

TEST(TaskRegistry, HistoryKeepsTheLastEndedRecordsOnDisk) {
  testing::TempDir dir;
  const auto file = dir.path() / "data" / "activity.json";
  TaskRegistry registry;
  registry.history = TaskRegistry::History{file, {}};

  Task first = start_task("first", TaskKind::kRepair, {{"password", "p"}}, 1);
  for (int i = 0; i < 50; ++i) push_task_log(first, "line " + std::to_string(i));
  first.state = TaskState::kNeedsYou;
  record_task(registry, first);
  first.state = TaskState::kFailed;
  record_task(registry, first);
  ASSERT_EQ(registry.history->entries.size(), 1u);
  EXPECT_EQ(registry.history->entries[0]["state"], "failed");
  EXPECT_EQ(registry.history->entries[0]["detail"].size(), 40u);
  EXPECT_EQ(registry.history->entries[0]["detail"][0], "line 10");

  for (int i = 0; i < 25; ++i) {
    Task t = start_task("t" + std::to_string(i), TaskKind::kRepair, {}, 1);
    t.state = TaskState::kDone;
    record_task(registry, t);
  }
  const auto loaded = load_activity_history(file);
  ASSERT_EQ(loaded.size(), 20u);
  EXPECT_EQ(loaded.front()["id"], "t5");
  EXPECT_EQ(loaded.back()["id"], "t24");

  std::ofstream(file) << R"([{"id":"a","state":"done"},{"id":"b","state":"running"},{"id":3,"state":"done"},)"
                         R"({"state":"done"},"text",{"id":"c","state":"failed"}])";
  const auto kept = load_activity_history(file);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], "a");
  EXPECT_EQ(kept[1]["id"], "c");
  std::ofstream(file) << R"({"id":"a"})";
  EXPECT_TRUE(load_activity_history(file).empty());
  EXPECT_TRUE(load_activity_history(dir.path() / "none.json").empty());
}

// A result's words are the program's free texts, as its detail lines are: wherever the record
// goes (its file, the page's line, the Activity's history) they show no secret value.
TEST(TaskRegistry, AResultShowsNoSecretWhereverTheRecordGoes) {
  testing::TempDir dir;
  const auto file = dir.path() / "data" / "activity.json";
  TaskRegistry registry;
  registry.history = TaskRegistry::History{file, {}};
  Task task = start_task("dev", TaskKind::kSiteDev, {}, 1);
  task.state = TaskState::kFailed;
  task.result = {{"failed", true},
                 {"error", "clone of https://ci:s3cret@git.example/x.git failed"},
                 {"reason", "token=abc123"},
                 {"next", "sqlcmd --password hunter2"},
                 {"name", "dev"},
                 // The program's words at any depth: a doctor's check summaries, an update's
                 // outcome of each component, a restore's warnings.
                 {"doctor", {{"checks", {{{"id", "git"}, {"summary", "push as https://ana:pw-deep1@git.example failed"}}}}}},
                 {"results", {{{"id", "cli"}, {"error", "download with token=deep2 refused"}}}},
                 {"warnings", {"login with password: deep3 kept"}},
                 // An address the page opens again keeps its query whole, but not a user-info.
                 {"url", "https://idp.example/authorize?response_type=id_token&state=st1"},
                 {"site", {{"url", "https://ana:deep4@dev.example/"}}}};
  push_task_log(task, "npm failed");
  record_task(registry, task);
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"its JSON", task_to_json(task).dump()},
      {"its page line", task_direct_text(task)},
      {"the history", read_whole_file(file).value_or("")},
  };
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    for (const char* secret : {"s3cret", "abc123", "hunter2", "pw-deep1", "deep2", "deep3", "deep4"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find("https://[hidden]@git.example/x.git failed"), std::string::npos);
    EXPECT_NE(text.find(R"("name":"dev")"), std::string::npos);
    EXPECT_NE(text.find(R"("id":"git")"), std::string::npos);
    EXPECT_NE(text.find("https://idp.example/authorize?response_type=id_token&state=st1"), std::string::npos);
    EXPECT_NE(text.find("https://[hidden]@dev.example/"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::desktop
