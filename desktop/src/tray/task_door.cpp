#include "desktop/src/tray/task_door.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/tray/tray.hpp"

namespace tavrel::desktop {

// What the door's thread keeps of this process's claims: the stop flag of each, while it lives.
struct DoorState {
  std::filesystem::path runtime;
  std::mutex mutex;
  struct Local {
    std::shared_ptr<std::atomic<bool>> stop;
    bool can_stop = false;
  };
  std::map<std::string, Local, std::less<>> local;
  std::function<void()> tick;
  std::condition_variable woken;
  bool ending = false;
  bool ticking = false;
  std::thread keeper;
};

namespace {

constexpr std::string_view kDoorLock = "tavrel-tasks.lock";
constexpr std::string_view kClaimPrefix = "tavrel-task-";
constexpr std::string_view kClaimSuffix = ".claim";
constexpr std::string_view kStopSuffix = ".stop";
// Far more than a claim's record; a larger file is none of the door's.
constexpr std::size_t kClaimMostBytes = 64 * 1024;
constexpr std::chrono::milliseconds kTickEvery{500};
constexpr std::chrono::milliseconds kLookEvery{300};

std::filesystem::path claim_file(const std::filesystem::path& runtime, std::string_view id) {
  return runtime / (std::string(kClaimPrefix) + std::string(id) + std::string(kClaimSuffix));
}

std::filesystem::path stop_file(const std::filesystem::path& runtime, std::string_view id) {
  return runtime / (std::string(kClaimPrefix) + std::string(id) + std::string(kStopSuffix));
}

bool arg_is_true(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string claim_text(const ClaimedTask& task) {
  const nlohmann::json value = {{"args", task.args},           {"can_stop", task.can_stop}, {"confirmed", task.confirmed},
                                {"id", task.id},               {"kind", task_kind_name(task.kind)},
                                {"seq", task.seq},             {"waits", task.waits}};
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A claim's record as another process wrote it; none when it is not one.
std::optional<ClaimedTask> read_claim(std::string_view text) {
  const std::optional<nlohmann::json> value = read_line_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto id = value->find("id");
  const auto kind = value->find("kind");
  const auto seq = value->find("seq");
  if (id == value->end() || !id->is_string() || kind == value->end() || !kind->is_string() || seq == value->end() ||
      !seq->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto known = task_kind_from_name(kind->get<std::string>());
  if (!known) return std::nullopt;
  ClaimedTask task;
  task.id = id->get<std::string>();
  task.kind = *known;
  if (const auto args = value->find("args"); args != value->end() && args->is_object()) task.args = *args;
  task.classes = task_classes(TaskRequest{task.id, task.args, task.kind});
  task.confirmed = arg_is_true(*value, "confirmed");
  task.can_stop = arg_is_true(*value, "can_stop");
  task.waits = arg_is_true(*value, "waits");
  task.seq = seq->get<std::uint64_t>();
  return task;
}

// Every claim of the session, oldest first. Called with the door held: no claim is made or
// removed by the door meanwhile, so one found left by its process can be removed.
std::vector<ClaimedTask> read_claims(const std::filesystem::path& runtime) {
  std::vector<ClaimedTask> tasks;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kClaimPrefix) || !name.ends_with(kClaimSuffix)) continue;
    const HeldFileLook look = look_at_held_file(it->path(), kClaimMostBytes);
    if (look.state == HeldFileLook::State::kLeft) {
      std::error_code removed;
      std::filesystem::remove(it->path(), removed);
      continue;
    }
    if (look.state != HeldFileLook::State::kHeld) continue;
    if (auto task = read_claim(look.content)) tasks.push_back(std::move(*task));
  }
  std::sort(tasks.begin(), tasks.end(), [](const ClaimedTask& a, const ClaimedTask& b) { return a.seq < b.seq; });
  return tasks;
}

// The door held for one decision.
std::expected<SessionLock, std::string> hold_door(const std::filesystem::path& runtime) {
  if (runtime.empty()) return std::unexpected(std::string("the session has no runtime folder for its tasks"));
  return wait_lock_file(runtime / kDoorLock);
}

struct Decision {
  DoorAnswer::Outcome outcome = DoorAnswer::Outcome::kRuns;
  const ClaimedTask* busy = nullptr;
};

// The rules over the session's claimed tasks, for a request of `classes`.
Decision decide(const TaskRequest& request, const TaskClasses& classes, bool only_when_idle,
                const std::vector<ClaimedTask>& tasks) {
  using Outcome = DoorAnswer::Outcome;
  const auto first = [&](auto&& holds) -> const ClaimedTask* {
    const auto it = std::find_if(tasks.begin(), tasks.end(), holds);
    return it == tasks.end() ? nullptr : &*it;
  };
  if (first([&](const ClaimedTask& t) { return t.id == request.id; })) return {Outcome::kRepeated};
  const ClaimedTask* working = first([](const ClaimedTask& t) { return t.kind != TaskKind::kSiteDev; });
  if (only_when_idle && working) return {Outcome::kDropped};
  const bool automatic = request.kind == TaskKind::kComponentsUpdate && arg_is_true(request.args, "auto_update");
  // An automatic update yields to the first task of all; anything else to a confirmed update.
  if (automatic && !tasks.empty()) return {Outcome::kRefused, &tasks.front()};
  if (const ClaimedTask* update = first([](const ClaimedTask& t) { return t.confirmed; })) return {Outcome::kRefused, update};
  if (updates_programs(request) && !arg_is_true(request.args, "confirmed") && !automatic && working) {
    return {Outcome::kRefused, working};
  }
  if (classes.site_vm) {
    if (const ClaimedTask* vm = first([](const ClaimedTask& t) { return t.classes.site_vm; })) return {Outcome::kRefused, vm};
  }
  if (classes.vpn_client) {
    if (const ClaimedTask* vpn = first([](const ClaimedTask& t) { return t.classes.vpn_client; })) {
      return {classes.elevated ? Outcome::kWaits : Outcome::kRefused, vpn};
    }
  }
  if (classes.elevated) {
    const ClaimedTask* blocker = first([](const ClaimedTask& t) { return t.classes.elevated && !t.waits; });
    if (!blocker) blocker = first([](const ClaimedTask& t) { return t.classes.elevated; });
    if (blocker) return {Outcome::kWaits, blocker};
  }
  return {Outcome::kRuns};
}

void keep_ticking(const std::shared_ptr<DoorState>& state) {
  for (;;) {
    std::function<void()> tick;
    std::vector<std::pair<std::string, DoorState::Local>> local;
    {
      std::unique_lock lock(state->mutex);
      state->woken.wait_for(lock, kTickEvery, [&] { return state->ending; });
      if (state->ending) return;
      tick = state->tick;
      local.assign(state->local.begin(), state->local.end());
    }
    // A stop another process asked of a task of this one.
    for (const auto& [id, held] : local) {
      const auto asked = stop_file(state->runtime, id);
      std::error_code ec;
      if (!std::filesystem::remove(asked, ec)) continue;
      if (held.can_stop && held.stop) held.stop->store(true);
    }
    if (tick) (void)run_guarded_unit("a tick of the task door", tick);
  }
}

}  // namespace

nlohmann::json ClaimedTask::named() const { return {{"kind", task_kind_name(kind)}, {"args", args}}; }

TaskClaim::TaskClaim(TaskClaim&& other) noexcept
    : door_(std::move(other.door_)), task_(std::move(other.task_)), file_(std::move(other.file_)) {}

TaskClaim& TaskClaim::operator=(TaskClaim&& other) noexcept {
  if (this != &other) {
    let_go();
    door_ = std::move(other.door_);
    task_ = std::move(other.task_);
    file_ = std::move(other.file_);
  }
  return *this;
}

TaskClaim::~TaskClaim() { let_go(); }

void TaskClaim::let_go() {
  if (door_) {
    std::lock_guard lock(door_->mutex);
    door_->local.erase(task_.id);
  }
  door_.reset();
  file_ = HeldFile();
}

TaskDoor::TaskDoor(std::filesystem::path runtime) : state_(std::make_shared<DoorState>()) {
  state_->runtime = std::move(runtime);
}

TaskDoor::~TaskDoor() { stop_ticking(); }

void TaskDoor::stop_ticking() {
  std::thread keeper;
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    state_->tick = nullptr;
    keeper = std::move(state_->keeper);
  }
  state_->woken.notify_all();
  if (keeper.joinable()) keeper.join();
}

namespace {

// The door's thread, started once something is to be kept: a claim, or a tick.
void start_keeping(const std::shared_ptr<DoorState>& state) {
  if (state->ticking || state->ending) return;
  state->ticking = true;
  state->keeper = guarded_thread("the task door", [state] { keep_ticking(state); });
}

}  // namespace

void TaskDoor::on_tick(std::function<void()> tick) {
  std::lock_guard lock(state_->mutex);
  state_->tick = std::move(tick);
  if (state_->tick) start_keeping(state_);
}

DoorAnswer TaskDoor::enter(const TaskRequest& request, bool only_when_idle, std::shared_ptr<std::atomic<bool>> stop) {
  DoorAnswer answer;
  // The id names the claim's file: a plain name, or nothing is let through.
  if (auto id = check_name_arg(request.id); !id) {
    answer.error = id.error();
    return answer;
  }
  auto door = hold_door(state_->runtime);
  if (!door) {
    answer.error = "the task cannot be started: " + door.error();
    return answer;
  }
  const std::vector<ClaimedTask> tasks = read_claims(state_->runtime);
  const TaskClasses classes = task_classes(request);
  const Decision decision = decide(request, classes, only_when_idle, tasks);
  answer.outcome = decision.outcome;
  if (decision.busy) answer.busy = decision.busy->named();
  if (decision.outcome != DoorAnswer::Outcome::kRuns && decision.outcome != DoorAnswer::Outcome::kWaits) return answer;
  const Task record = start_task(request.id, request.kind, request.args, 0);
  TaskClaim claim;
  claim.task_ = ClaimedTask{request.id, request.kind, record.args, classes, record.confirmed, record.can_stop,
                            decision.outcome == DoorAnswer::Outcome::kWaits, tasks.empty() ? 1 : tasks.back().seq + 1};
  // A stop asked for this id before it ran is no stop of this task.
  std::error_code ec;
  std::filesystem::remove(stop_file(state_->runtime, request.id), ec);
  auto held = make_held_file(claim_file(state_->runtime, request.id), claim_text(claim.task_));
  if (!held) {
    answer.outcome = DoorAnswer::Outcome::kFailed;
    answer.error = "the task cannot be started: " + claim_file(state_->runtime, request.id).string() + ": " + held.error();
    return answer;
  }
  claim.file_ = std::move(*held);
  claim.door_ = state_;
  {
    std::lock_guard lock(state_->mutex);
    state_->local[request.id] = DoorState::Local{std::move(stop), claim.task_.can_stop && !claim.task_.waits};
    start_keeping(state_);
  }
  answer.claim = std::move(claim);
  return answer;
}

std::optional<nlohmann::json> TaskDoor::turn(TaskClaim& claim) {
  if (!claim.task_.waits) return std::nullopt;
  auto door = hold_door(state_->runtime);
  // A door it cannot hold lets nothing start: the claim waits on.
  if (!door) return claim.task_.named();
  const std::vector<ClaimedTask> tasks = read_claims(state_->runtime);
  const ClaimedTask& own = claim.task_;
  const auto first = [&](auto&& holds) -> const ClaimedTask* {
    const auto it = std::find_if(tasks.begin(), tasks.end(), [&](const ClaimedTask& t) { return t.id != own.id && holds(t); });
    return it == tasks.end() ? nullptr : &*it;
  };
  const ClaimedTask* blocker = first([](const ClaimedTask& t) { return t.classes.elevated && !t.waits; });
  if (!blocker && own.classes.vpn_client) blocker = first([](const ClaimedTask& t) { return t.classes.vpn_client && !t.waits; });
  // The elevated tasks that waited before it start before it.
  if (!blocker) blocker = first([&](const ClaimedTask& t) { return t.classes.elevated && t.waits && t.seq < own.seq; });
  if (blocker) return blocker->named();
  claim.task_.waits = false;
  if (auto written = claim.file_.rewrite(claim_text(claim.task_)); !written) {
    log_line("a task's claim was not rewritten: " + written.error());
  }
  std::lock_guard lock(state_->mutex);
  if (const auto local = state_->local.find(claim.task_.id); local != state_->local.end()) {
    local->second.can_stop = claim.task_.can_stop;
  }
  return std::nullopt;
}

std::vector<ClaimedTask> TaskDoor::claimed() {
  auto door = hold_door(state_->runtime);
  if (!door) return {};
  return read_claims(state_->runtime);
}

std::vector<std::string> TaskDoor::stop_others(std::string_view keep_id, std::chrono::milliseconds limit) {
  const auto others = [&] {
    std::vector<ClaimedTask> left = claimed();
    std::erase_if(left, [&](const ClaimedTask& t) { return t.id == keep_id; });
    return left;
  };
  for (const ClaimedTask& task : others()) {
    if (task.can_stop && !task.waits) {
      (void)write_file_atomically(stop_file(state_->runtime, task.id), "stop\n", Durability::kVolatile);
    }
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<ClaimedTask> left = others();
    if (left.empty()) return {};
    if (std::chrono::steady_clock::now() >= until) {
      std::vector<std::string> kinds;
      for (const ClaimedTask& task : left) kinds.emplace_back(task_kind_name(task.kind));
      return kinds;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
}

nlohmann::json TaskDoor::refusals() {
  nlohmann::json out = nlohmann::json::object();
  const std::vector<ClaimedTask> tasks = claimed();
  if (tasks.empty()) return out;
  for (std::size_t i = 0; i < kTaskKindCount; ++i) {
    const auto kind = static_cast<TaskKind>(i);
    TaskRequest asked{"", nlohmann::json::object(), kind};
    if (kind == TaskKind::kComponentsUpdate) asked.args = {{"ids", nlohmann::json::array()}};
    const Decision decision = decide(asked, task_classes(asked), false, tasks);
    if (decision.outcome == DoorAnswer::Outcome::kRefused && decision.busy) {
      out[std::string(task_kind_name(kind))] = decision.busy->named();
    }
  }
  return out;
}

std::optional<Task> door_record(const TaskRequest& request, const DoorAnswer& answer, std::uint64_t now) {
  switch (answer.outcome) {
    case DoorAnswer::Outcome::kDropped: case DoorAnswer::Outcome::kRepeated:
      return std::nullopt;
    case DoorAnswer::Outcome::kRefused: {
      Task busy;
      if (const auto kind = task_kind_from_name(member_or(answer.busy, "kind", std::string()))) busy.kind = *kind;
      if (const nlohmann::json& args = records::member_or_null(answer.busy, "args"); args.is_object()) busy.args = args;
      return refused_task_record(request, busy, now);
    }
    case DoorAnswer::Outcome::kFailed: {
      Task record = start_task(request.id, request.kind, request.args, now);
      push_task_log(record, answer.error);
      record.long_ = false;
      record.steps.clear();
      record.state = TaskState::kFailed;
      record.result = {{"error", answer.error}};
      record.ended = now;
      return record;
    }
    case DoorAnswer::Outcome::kWaits: {
      Task record = start_task(request.id, request.kind, request.args, now);
      record.can_stop = false;
      record.waits_for = answer.busy;
      return record;
    }
    case DoorAnswer::Outcome::kRuns:
      break;
  }
  return start_task(request.id, request.kind, request.args, now);
}

std::expected<std::shared_ptr<void>, std::string> hold_task_classes(const std::filesystem::path& runtime,
                                                                     const TaskRequest& request) {
  struct Held {
    explicit Held(const std::filesystem::path& folder) : door(folder) {}
    TaskDoor door;
    std::optional<TaskClaim> claim;
  };
  auto held = std::make_shared<Held>(runtime);
  DoorAnswer answer = held->door.enter(request, false, nullptr);
  log_door_refusal(request, answer);
  if (answer.outcome == DoorAnswer::Outcome::kRefused) {
    return std::unexpected("the site is busy with another task: " + member_or(answer.busy, "kind", std::string()));
  }
  if (!answer.claim) return std::unexpected(answer.error.empty() ? std::string("a task with its id runs already") : answer.error);
  held->claim = std::move(answer.claim);
  while (held->door.turn(*held->claim)) std::this_thread::sleep_for(kLookEvery);
  return held;
}

void log_door_refusal(const TaskRequest& request, const DoorAnswer& answer) {
  const std::string_view kind = task_kind_name(request.kind);
  switch (answer.outcome) {
    case DoorAnswer::Outcome::kRefused:
      log_line(fmt::format("refusing {}: the site is busy with another task", kind));
      break;
    case DoorAnswer::Outcome::kRepeated:
      log_line(fmt::format("refusing {}: a task with its id runs already", kind));
      break;
    case DoorAnswer::Outcome::kFailed:
      log_line(fmt::format("{} could not be started: {}", kind, answer.error));
      break;
    case DoorAnswer::Outcome::kWaits:
      log_line(fmt::format("{} waits for another elevated task to end", kind));
      break;
    case DoorAnswer::Outcome::kRuns: case DoorAnswer::Outcome::kDropped:
      break;
  }
}

void stop_tasks_for_update(TaskDoor& door, std::string_view update_id, std::chrono::milliseconds limit) {
  std::vector<std::string> asked;
  for (const ClaimedTask& task : door.claimed()) {
    if (task.id != update_id && task.can_stop && !task.waits) asked.emplace_back(task_kind_name(task.kind));
  }
  if (!asked.empty()) log_line(fmt::format("stopping the running tasks for the update: {}", fmt::join(asked, ", ")));
  if (const auto left = door.stop_others(update_id, limit); !left.empty()) {
    log_line(fmt::format("tasks still running for the update: {}", fmt::join(left, ", ")));
  }
}

}  // namespace tavrel::desktop
