#include "desktop/src/tray/task_run.hpp"

#include <mutex>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/mask.hpp"
#include "desktop/src/tray/task_lines.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::size_t kKeptDurations = 5;
constexpr std::size_t kEndLogChars = 400;

const nlohmann::json kNull;

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_paced(TaskKind kind) {
  return kind == TaskKind::kVmStart || kind == TaskKind::kVmCreate || kind == TaskKind::kVmApply ||
         kind == TaskKind::kVmRecreate;
}

// Steps of the fleet enrolment that a site without one skips: a skipped one counts as taking no
// time, so the estimate of the next run is not inflated by a step that never comes.
bool counts_when_skipped(std::string_view key) {
  return key == "vm.eph_identity" || key == "vm.eph_enrolling" || key == "vm.renaming" ||
         key == "vm.eph_registering" || key == "vm.eph_install";
}

bool is_true(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

// The first `limit` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < limit) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

void end_dev_task(Task& task, const TaskOutcome& outcome) {
  if (!outcome) {
    task.result = {{"failed", true}, {"error", outcome.error()}};
    note_task_detail(task, outcome.error());
    task.state = TaskState::kFailed;
    return;
  }
  nlohmann::json result = outcome->is_object() ? *outcome : nlohmann::json::object();
  if (is_true(member(result, "stopped"))) {
    result = {{"stopped", true}};
    task.state = TaskState::kStopped;
  } else if (is_true(member(result, "failed"))) {
    task.state = TaskState::kFailed;
  } else {
    result = {{"failed", true}};
    task.state = TaskState::kFailed;
  }
  if (const auto details = read_list(member(*outcome, "details"), Members::values())) {
    for (const nlohmann::json& line : *details) {
      if (line.is_string()) push_task_log(task, line.get_ref<const std::string&>());
    }
  }
  result.erase("details");
  if (task.state == TaskState::kFailed) {
    std::string said;
    for (const char* key : {"error", "reason"}) {
      const nlohmann::json& text = member(result, key);
      if (!text.is_string() || text.get_ref<const std::string&>().empty()) continue;
      if (!said.empty()) said += " \u2014 ";
      said += text.get_ref<const std::string&>();
    }
    if (!said.empty()) push_task_log(task, said);
  }
  task.result = std::move(result);
}

bool outcome_refused_or_failed(const nlohmann::json& item) {
  const nlohmann::json& outcome = member(item, "outcome");
  return outcome == "refused" || outcome == "failed";
}

void end_value_task(Task& task, const nlohmann::json& value) {
  auto note_error = [&] {
    if (const nlohmann::json& error = member(value, "error"); error.is_string()) {
      note_task_detail(task, error.get_ref<const std::string&>());
    }
  };
  if (is_true(member(value, "needs_browser"))) {
    task.result = {{"needs_browser", true}, {"url", member(value, "url")}, {"opened", member(value, "opened")}};
    task.state = TaskState::kNeedsYou;
    return;
  }
  if (task.kind == TaskKind::kComponentsUpdate && is_true(member(value, "failed"))) {
    note_error();
    // Results it cannot read mark no component: the task failed as a whole.
    if (const auto results = read_list(member(value, "results"), Members::objects())) {
      for (const nlohmann::json& item : *results) {
        if (member(item, "outcome") == "done") task.partial = true;
      }
      for (Step& step : task.steps) {
        if (step.key != "component") continue;
        for (const nlohmann::json& item : *results) {
          if (member(item, "id") != member(step.args, "id")) continue;
          step.state = outcome_refused_or_failed(item) ? StepState::kFailed : StepState::kDone;
          break;
        }
      }
    }
    task.result = task_result_summary(task.kind, value);
    task.state = TaskState::kFailed;
    return;
  }
  if (member(value, "ok") == false) {
    note_error();
    if (task.kind == TaskKind::kVmUpdate || task.kind == TaskKind::kVmRollback) {
      if (const auto apps = read_list(member(value, "apps"), Members::objects())) {
        for (const nlohmann::json& app : *apps) {
          const nlohmann::json& outcome = member(app, "outcome");
          if (outcome == "updated" || outcome == "replaced" || outcome == "restored") task.partial = true;
        }
      }
    }
    task.result = task_result_summary(task.kind, value);
    task.state = TaskState::kNeedsYou;
    return;
  }
  task.result = task_result_summary(task.kind, value);
  task.state = TaskState::kDone;
}

std::optional<std::uint64_t> whole(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::uint64_t TaskCall::now() const { return host && host->now ? host->now() : unix_now_secs(); }

std::chrono::milliseconds dev_cleanup_bound_setting(const Env& env) {
  const auto whole = static_cast<std::uint64_t>(kDevCleanupBound.count());
  return std::chrono::milliseconds(number_setting_or(env, "TAVREL_DESKTOP_TEST_DEV_CLEANUP_MS", whole, {1, whole}));
}

void note_task_detail(Task& task, std::string_view text) { push_task_log(task, text); }

StepTimes read_step_times(const std::filesystem::path& path) {
  const auto text = read_own_file(path);
  if (!text) return {};
  const auto parsed = records::parse_json_value(*text);
  if (!parsed || !parsed->is_object()) return {};
  StepTimes times;
  for (const auto& [kind, steps] : parsed->items()) {
    if (!steps.is_object()) return {};
    auto& of_kind = times[kind];
    for (const auto& [key, list] : steps.items()) {
      const auto listed = read_list(list, Members::values());
      if (!listed) return {};
      auto& durations = of_kind[key];
      for (const nlohmann::json& seconds : *listed) {
        const auto value = whole(seconds);
        if (!value) return {};
        durations.push_back(*value);
      }
      if (durations.size() > kKeptDurations) durations.erase(durations.begin(), durations.end() - kKeptDurations);
    }
  }
  return times;
}

StepTimes add_step_durations(StepTimes times, const Task& task) {
  auto& of_kind = times[std::string(task_kind_name(task.kind))];
  for (const Step& step : task.steps) {
    if (step.key == "vm.pulling") continue;
    std::optional<std::uint64_t> took = step.took;
    if (!took && !step.since && counts_when_skipped(step.key)) took = 0;
    if (!took) continue;
    auto& durations = of_kind[step.key];
    durations.push_back(*took);
    if (durations.size() > kKeptDurations) durations.erase(durations.begin(), durations.end() - kKeptDurations);
  }
  if (of_kind.empty()) times.erase(std::string(task_kind_name(task.kind)));
  return times;
}

std::string step_times_text(const StepTimes& times) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [kind, steps] : times) {
    for (const auto& [key, durations] : steps) out[kind][key] = durations;
  }
  return out.dump();
}

void keep_step_durations(const std::filesystem::path& path, const Task& task) {
  constexpr std::string_view kNotKept = "the steps' durations were not kept: ";
  if (path.has_parent_path()) {
    if (auto made = make_private_dirs(path.parent_path()); !made) {
      log_line(std::string(kNotKept) + made.error());
      return;
    }
  }
  // The record is replaced by a rename, so the lock is a file of its own.
  auto held = lock_file_within(path.parent_path() / "step-times.lock", std::chrono::seconds(5));
  if (!held) {
    log_line(std::string(kNotKept) + held.error());
    return;
  }
  if (!*held) {
    log_line(std::string(kNotKept) + "another task holds their file");
    return;
  }
  const std::string text = step_times_text(add_step_durations(read_step_times(path), task));
  if (auto written = write_file_atomically(path, text, Durability::kSynced); !written) {
    log_line(std::string(kNotKept) + written.error());
  }
}

Task end_task(Task task, const TaskOutcome& outcome, bool stop_raised, std::uint64_t now) {
  for (Step& step : task.steps) {
    if (step.state != StepState::kNow) continue;
    if (step.since) step.took = now >= *step.since ? now - *step.since : 0;
    break;
  }
  task.ended = now;
  task.progress.reset();
  if (task.kind == TaskKind::kSiteDev) {
    end_dev_task(task, outcome);
  } else if (!outcome) {
    task.result = nullptr;
    if (stop_raised) {
      task.state = TaskState::kStopped;
    } else {
      note_task_detail(task, outcome.error());
      task.state = TaskState::kFailed;
    }
  } else {
    end_value_task(task, *outcome);
  }
  if (task.state == TaskState::kDone) {
    for (Step& step : task.steps) step.state = StepState::kDone;
  } else {
    const bool browser = task.state == TaskState::kNeedsYou && is_true(member(task.result, "needs_browser"));
    for (Step& step : task.steps) {
      if (step.state != StepState::kNow) continue;
      if (!browser) step.state = StepState::kFailed;
      break;
    }
  }
  if (task.state == TaskState::kNeedsYou || task.state == TaskState::kFailed) {
    const std::string detail = task.detail.empty() ? std::string("no reason given")
                                             : mask_secret_values(first_chars(task.detail.back(), kEndLogChars));
    log_line("task " + std::string(task_kind_name(task.kind)) + " " + std::string(task_state_name(task.state)) +
             ": " + detail);
  }
  return task;
}

Task run_task(const TaskRequest& request, const Cli& cli, const TaskHost& host,
              const std::shared_ptr<std::atomic<bool>>& stop, const PublishTask& publish,
              const std::filesystem::path& step_times, const std::optional<std::string>& portal) {
  TaskCall call{cli, &host, portal};
  const bool paced = is_paced(request.kind);
  std::optional<StepTimes> times;
  if (paced) times = read_step_times(step_times);
  Task first = start_task(request.id, request.kind, request.args, call.now());
  if (paced) first = apply_pace(std::move(first), times);

  struct Shared {
    std::mutex mutex;
    Task task;
  };
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard lock(shared->mutex);
    shared->task = std::move(first);
    if (publish) publish(shared->task);
  }
  call.cli.cancel = stop ? stop : std::make_shared<std::atomic<bool>>(false);
  const TaskClock clock = host.now ? host.now : TaskClock(unix_now_secs);
  call.cli.on_line = std::make_shared<LineObserver>([shared, publish, clock](const nlohmann::json& line) {
    std::lock_guard lock(shared->mutex);
    apply_task_line(shared->task, line, clock);
    if (publish) publish(shared->task);
  });

  TaskOutcome outcome;
  try {
    outcome = run_task_work(request.kind, request.args, call);
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string(error.what()));
  }

  Task copy;
  {
    std::lock_guard lock(shared->mutex);
    copy = shared->task;
  }
  Task final = end_task(std::move(copy), outcome, call.stopped(), call.now());
  if (paced && final.state == TaskState::kDone) keep_step_durations(step_times, final);
  if (publish) publish(final);
  return final;
}

}  // namespace tavrel::desktop
