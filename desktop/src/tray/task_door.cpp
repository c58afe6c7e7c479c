#include "desktop/src/tray/task_door.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/tray/tray.hpp"

namespace tavrel::desktop {

// What the door's thread keeps of this process's claims: the stop flag of each, while it lives.
struct DoorState {
  std::filesystem::path runtime;
  std::chrono::milliseconds wait{0};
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
  /// The person's mark that this process keeps a door in `runtime`, held while the door lives.
  std::optional<HeldFile> mark;
  /// A claim made new, held by `state`'s process.
  static TaskClaim claim_of(std::shared_ptr<DoorState> state, ClaimedTask task, HeldFile file);
};

namespace {

constexpr std::string_view kDoorLock = "tavrel-tasks.lock";
constexpr std::string_view kClaimPrefix = "tavrel-task-";
constexpr std::string_view kClaimSuffix = ".claim";
constexpr std::string_view kStopSuffix = ".stop";
// What the door reads back of a claim, and so the most it writes: above any request a process may
// be asked (a request file is read up to its own bound), so that every claim it made is read whole.
constexpr std::size_t kClaimMostBytes = 2 * kMaxTrayRequestBytes;
constexpr std::chrono::milliseconds kTickEvery{500};
constexpr std::chrono::milliseconds kLookEvery{300};

struct SiteCommandRow {
  SiteCommand command;
  std::string_view name;
};

constexpr std::array<SiteCommandRow, 8> kSiteCommands = {{
    {SiteCommand::kDevTask, "site_dev_task"},              // dev --task (a restore point of the databases first)
    {SiteCommand::kDevTaskUndo, "site_dev_task_undo"},     // dev --task-undo (the databases restored)
    {SiteCommand::kDevRelease, "site_dev_release"},        // dev --release
    {SiteCommand::kDevExport, "site_dev_export"},          // dev --export-changes
    {SiteCommand::kDevIis, "site_dev_iis"},                // dev --iis preview|restore
    {SiteCommand::kDevStart, "site_dev_start"},            // dev --clone --run
    {SiteCommand::kDevRegenerate, "site_dev_regenerate"},  // regenerate --yes (a checkpoint of the VM)
    {SiteCommand::kImageDiscard, "vm_image_discard"},      // vm prune
}};

std::optional<SiteCommand> site_command_from_name(std::string_view name) {
  for (const SiteCommandRow& row : kSiteCommands) {
    if (row.name == name) return row.command;
  }
  return std::nullopt;
}

constexpr TaskClasses kEveryClass{.site_vm = true, .vpn_client = true, .elevated = true};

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
                                {"id", task.id},               {"kind", task.name},
                                {"seq", task.seq},             {"waits", task.waits}};
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A held claim the door cannot read (cut short, not a claim, a kind it does not know) is a task it
// cannot judge: it holds every class, the session's update among them, until its holder lets go.
ClaimedTask unread_claim(std::string id, std::string name, std::uint64_t seq) {
  ClaimedTask task;
  task.id = std::move(id);
  task.name = std::move(name);
  task.classes = kEveryClass;
  task.confirmed = true;
  task.seq = seq;
  return task;
}

// A claim's record as another process wrote it, `id` being the one its file's name gives.
ClaimedTask read_claim(std::string_view text, std::string id) {
  const std::optional<nlohmann::json> value = read_line_value(text);
  if (!value || !value->is_object()) return unread_claim(std::move(id), "", 0);
  const std::string name = member_or(*value, "kind", std::string());
  const auto seq = value->find("seq");
  const std::uint64_t order = seq != value->end() && seq->is_number_unsigned() ? seq->get<std::uint64_t>() : 0;
  const auto kind = task_kind_from_name(name);
  const auto command = site_command_from_name(name);
  if (member_or(*value, "id", std::string()) != id || (!kind && !command)) return unread_claim(std::move(id), name, order);
  ClaimedTask task;
  task.id = std::move(id);
  task.name = name;
  task.kind = kind;
  task.page_command = command.has_value();
  if (const auto args = value->find("args"); args != value->end() && args->is_object()) task.args = *args;
  task.classes = kind ? task_classes(TaskRequest{task.id, task.args, *kind}) : TaskClasses{.site_vm = true};
  task.confirmed = kind && arg_is_true(*value, "confirmed");
  task.can_stop = kind && arg_is_true(*value, "can_stop");
  task.waits = kind && arg_is_true(*value, "waits");
  task.seq = order;
  return task;
}

// Every claim of the session, oldest first. With the door held (`held`) no claim is made or
// removed by the door meanwhile, so one found left by its process can be removed; without it the
// claims are only read.
std::vector<ClaimedTask> read_claims(const std::filesystem::path& runtime, bool held) {
  std::vector<ClaimedTask> tasks;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kClaimPrefix) || !name.ends_with(kClaimSuffix) ||
        name.size() <= kClaimPrefix.size() + kClaimSuffix.size()) {
      continue;
    }
    const HeldFileLook look = look_at_held_file(it->path(), kClaimMostBytes);
    if (look.state == HeldFileLook::State::kLeft) {
      std::error_code removed;
      if (held) std::filesystem::remove(it->path(), removed);
      continue;
    }
    if (look.state != HeldFileLook::State::kHeld) continue;
    tasks.push_back(read_claim(look.content, name.substr(kClaimPrefix.size(), name.size() - kClaimPrefix.size() - kClaimSuffix.size())));
  }
  std::stable_sort(tasks.begin(), tasks.end(), [](const ClaimedTask& a, const ClaimedTask& b) { return a.seq < b.seq; });
  return tasks;
}

// The door held for one decision; none when another process holds it past `wait`.
std::expected<std::optional<SessionLock>, std::string> hold_door(const std::filesystem::path& runtime,
                                                                  std::chrono::milliseconds wait) {
  if (runtime.empty()) return std::unexpected(std::string("the session has no runtime folder for its tasks"));
  return lock_file_within(runtime / kDoorLock, wait);
}

// What is asked of the door: a task of a kind, or a page command.
struct Asked {
  std::string_view id;
  /// The kind's name, or the page command's.
  std::string_view name;
  std::optional<TaskKind> kind;
  const nlohmann::json& args;
  TaskClasses classes;
  bool page_command = false;
};

Asked asked_of(const TaskRequest& request) {
  return {request.id, task_kind_name(request.kind), request.kind, request.args, task_classes(request), false};
}

struct Decision {
  DoorAnswer::Outcome outcome = DoorAnswer::Outcome::kRuns;
  const ClaimedTask* busy = nullptr;
};

// A development session and a page command of the Develop page share the site's VM: the page
// runs its tasks, its IIS preview and its export beside the session it develops.
bool share_the_vm(const Asked& asked, const ClaimedTask& task) {
  return (asked.page_command && task.kind == TaskKind::kSiteDev) || (asked.kind == TaskKind::kSiteDev && task.page_command);
}

// The rules over the session's claimed tasks, for a request of `classes`.
Decision decide(const Asked& asked, bool only_when_idle, const std::vector<ClaimedTask>& tasks) {
  using Outcome = DoorAnswer::Outcome;
  const TaskClasses& classes = asked.classes;
  const auto first = [&](auto&& holds) -> const ClaimedTask* {
    const auto it = std::find_if(tasks.begin(), tasks.end(), holds);
    return it == tasks.end() ? nullptr : &*it;
  };
  if (first([&](const ClaimedTask& t) { return t.id == asked.id; })) return {Outcome::kRepeated};
  const ClaimedTask* working = first([](const ClaimedTask& t) { return t.kind != TaskKind::kSiteDev; });
  if (only_when_idle && working) return {Outcome::kDropped};
  const bool is_update = asked.kind == TaskKind::kComponentsUpdate;
  const bool automatic = is_update && arg_is_true(asked.args, "auto_update");
  // An automatic update yields to the first task of all; anything else to a confirmed update.
  if (automatic && !tasks.empty()) return {Outcome::kRefused, &tasks.front()};
  if (const ClaimedTask* update = first([](const ClaimedTask& t) { return t.confirmed; })) return {Outcome::kRefused, update};
  if (is_update && updates_programs(TaskRequest{std::string(asked.id), asked.args, *asked.kind}) &&
      !arg_is_true(asked.args, "confirmed") && !automatic && working) {
    return {Outcome::kRefused, working};
  }
  if (classes.site_vm) {
    if (const ClaimedTask* vm = first([&](const ClaimedTask& t) { return t.classes.site_vm && !share_the_vm(asked, t); })) {
      return {Outcome::kRefused, vm};
    }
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

// The busy one a request is refused with when the door itself cannot be had: the first task a
// look without the door finds, else nothing named.
nlohmann::json busy_without_door(const std::filesystem::path& runtime) {
  const std::vector<ClaimedTask> tasks = read_claims(runtime, false);
  if (!tasks.empty()) return tasks.front().named();
  return {{"kind", ""}, {"args", nlohmann::json::object()}};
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

nlohmann::json ClaimedTask::named() const { return {{"kind", name}, {"args", args}}; }

std::string_view site_command_name(SiteCommand command) {
  for (const SiteCommandRow& row : kSiteCommands) {
    if (row.command == command) return row.name;
  }
  return {};
}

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

TaskClaim DoorState::claim_of(std::shared_ptr<DoorState> state, ClaimedTask task, HeldFile file) {
  TaskClaim claim;
  claim.door_ = std::move(state);
  claim.task_ = std::move(task);
  claim.file_ = std::move(file);
  return claim;
}

void TaskClaim::let_go() {
  if (door_) {
    std::lock_guard lock(door_->mutex);
    door_->local.erase(task_.id);
  }
  door_.reset();
  file_ = HeldFile();
}

TaskDoor::TaskDoor(std::filesystem::path runtime, std::chrono::milliseconds wait) : state_(std::make_shared<DoorState>()) {
  state_->runtime = std::move(runtime);
  state_->wait = wait;
  if (!state_->runtime.empty()) state_->mark = mark_session_folder(state_->runtime);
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

namespace {

// Claims `asked` when the rules let it through: its record's flags, its place in the order.
DoorAnswer enter_door(const std::shared_ptr<DoorState>& state, const Asked& asked, bool only_when_idle,
                      std::shared_ptr<std::atomic<bool>> stop) {
  DoorAnswer answer;
  // The id names the claim's file: a plain name, or nothing is let through.
  if (auto id = check_name_arg(asked.id); !id) {
    answer.error = id.error();
    return answer;
  }
  auto door = hold_door(state->runtime, state->wait);
  if (!door) {
    answer.error = "the task cannot be started: " + door.error();
    return answer;
  }
  if (!*door) {
    // Another process holds the door and does not let go: whatever it decides, this one waits no
    // longer and is refused as the site is busy.
    log_line("the session's task door was not free in time");
    answer.outcome = DoorAnswer::Outcome::kRefused;
    answer.busy = busy_without_door(state->runtime);
    return answer;
  }
  // One door per person: beside a door another process keeps in another runtime folder, this
  // one lets nothing through.
  if (auto elsewhere = session_folder_elsewhere(state->runtime)) {
    answer.error = "the task cannot be started: " + held_elsewhere_text(*elsewhere);
    return answer;
  }
  const std::vector<ClaimedTask> tasks = read_claims(state->runtime, true);
  const Decision decision = decide(asked, only_when_idle, tasks);
  answer.outcome = decision.outcome;
  if (decision.busy) answer.busy = decision.busy->named();
  if (decision.outcome != DoorAnswer::Outcome::kRuns && decision.outcome != DoorAnswer::Outcome::kWaits) return answer;
  ClaimedTask own;
  own.id = std::string(asked.id);
  own.kind = asked.kind;
  own.page_command = asked.page_command;
  own.classes = asked.classes;
  own.waits = decision.outcome == DoorAnswer::Outcome::kWaits;
  own.seq = tasks.empty() ? 1 : tasks.back().seq + 1;
  own.name = std::string(asked.name);
  if (asked.kind) {
    const Task record = start_task(own.id, *asked.kind, asked.args, 0);
    own.args = record.args;
    own.confirmed = record.confirmed;
    own.can_stop = record.can_stop;
  } else {
    own.args = asked.args;
  }
  const std::string text = claim_text(own);
  const auto file = claim_file(state->runtime, asked.id);
  // The door reads back every claim it makes: one it could not read would hold nothing.
  if (text.size() > kClaimMostBytes) {
    answer.outcome = DoorAnswer::Outcome::kFailed;
    answer.error = fmt::format("the task cannot be started: its arguments are larger than {} bytes", kClaimMostBytes);
    return answer;
  }
  // A stop asked for this id before it ran is no stop of this task.
  std::error_code ec;
  std::filesystem::remove(stop_file(state->runtime, asked.id), ec);
  auto held = make_held_file(file, text);
  if (!held) {
    answer.outcome = DoorAnswer::Outcome::kFailed;
    answer.error = "the task cannot be started: " + file.string() + ": " + held.error();
    return answer;
  }
  {
    std::lock_guard lock(state->mutex);
    state->local[own.id] = DoorState::Local{std::move(stop), own.can_stop && !own.waits};
    start_keeping(state);
  }
  answer.claim = DoorState::claim_of(state, std::move(own), std::move(*held));
  return answer;
}

}  // namespace

DoorAnswer TaskDoor::enter(const TaskRequest& request, bool only_when_idle, std::shared_ptr<std::atomic<bool>> stop) {
  return enter_door(state_, asked_of(request), only_when_idle, std::move(stop));
}

DoorAnswer TaskDoor::enter_command(SiteCommand command, const nlohmann::json& args) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string id = fmt::format("{}-{}-{}-{}", site_command_name(command), current_process_id(), unix_now_secs(), ++counter);
  const nlohmann::json kept = args.is_object() ? args : nlohmann::json::object();
  return enter_door(state_, Asked{id, site_command_name(command), std::nullopt, kept, TaskClasses{.site_vm = true}, true}, false,
                    nullptr);
}

std::optional<nlohmann::json> TaskDoor::turn(TaskClaim& claim) {
  if (!claim.task_.waits) return std::nullopt;
  auto door = hold_door(state_->runtime, state_->wait);
  // A door it cannot hold lets nothing start: the claim waits on.
  if (!door || !*door) return claim.task_.named();
  const std::vector<ClaimedTask> tasks = read_claims(state_->runtime, true);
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

const std::filesystem::path& TaskDoor::runtime() const { return state_->runtime; }

std::optional<std::vector<ClaimedTask>> TaskDoor::claimed() {
  auto door = hold_door(state_->runtime, state_->wait);
  if (!door) return std::vector<ClaimedTask>{};
  if (!*door) return std::nullopt;
  return read_claims(state_->runtime, true);
}

std::vector<std::string> TaskDoor::stop_others(std::string_view keep_id, std::chrono::milliseconds limit) {
  // The others as the door sees them; none known while the door cannot be had.
  const auto others = [&]() -> std::optional<std::vector<ClaimedTask>> {
    std::optional<std::vector<ClaimedTask>> left = claimed();
    if (left) std::erase_if(*left, [&](const ClaimedTask& t) { return t.id == keep_id; });
    return left;
  };
  for (const ClaimedTask& task : others().value_or(std::vector<ClaimedTask>{})) {
    if (task.can_stop && !task.waits) {
      (void)write_file_atomically(stop_file(state_->runtime, task.id), "stop\n", Durability::kVolatile);
    }
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::optional<std::vector<ClaimedTask>> left = others();
    if (left && left->empty()) return {};
    if (std::chrono::steady_clock::now() >= until) {
      std::vector<std::string> kinds;
      for (const ClaimedTask& task : left.value_or(read_claims(state_->runtime, false))) {
        if (task.id != keep_id) kinds.push_back(task.name);
      }
      return kinds;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
}

std::optional<nlohmann::json> TaskDoor::refusals() {
  nlohmann::json out = nlohmann::json::object();
  const std::optional<std::vector<ClaimedTask>> tasks = claimed();
  if (!tasks) return std::nullopt;
  if (tasks->empty()) return out;
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json no_program = {{"ids", nlohmann::json::array()}};
  for (std::size_t i = 0; i < kTaskKindCount; ++i) {
    const auto kind = static_cast<TaskKind>(i);
    const TaskRequest asked{"", kind == TaskKind::kComponentsUpdate ? no_program : none, kind};
    const Decision decision = decide(asked_of(asked), false, *tasks);
    if (decision.outcome == DoorAnswer::Outcome::kRefused && decision.busy) {
      out[std::string(task_kind_name(kind))] = decision.busy->named();
    }
  }
  // An update of the programs the person has not confirmed: the page asks first beside what it meets.
  const TaskRequest programs{"", {{"ids", {"desktop", "cli"}}}, TaskKind::kComponentsUpdate};
  if (const Decision decision = decide(asked_of(programs), false, *tasks); decision.outcome == DoorAnswer::Outcome::kRefused && decision.busy) {
    out[std::string(kAppUpdateRefusal)] = decision.busy->named();
  }
  for (const SiteCommandRow& row : kSiteCommands) {
    const Decision decision = decide(Asked{"", row.name, std::nullopt, none, TaskClasses{.site_vm = true}, true}, false, *tasks);
    if (decision.outcome == DoorAnswer::Outcome::kRefused && decision.busy) out[std::string(row.name)] = decision.busy->named();
  }
  return out;
}

std::optional<Task> door_record(const TaskRequest& request, const DoorAnswer& answer, std::uint64_t now) {
  switch (answer.outcome) {
    case DoorAnswer::Outcome::kDropped: case DoorAnswer::Outcome::kRepeated:
      return std::nullopt;
    case DoorAnswer::Outcome::kRefused: {
      Task record = refused_task_record(request, Task{}, now);
      // The busy one as the door named it: a task of any kind, a page command, or one it could not read.
      record.result = {{"busy", answer.busy}};
      return record;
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
    return std::unexpected(site_busy_text(member_or(answer.busy, "kind", std::string())));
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

bool stop_tasks_for_update(TaskDoor& door, std::string_view update_id, std::chrono::milliseconds limit, std::uint64_t now) {
  const std::vector<ClaimedTask> tasks = door.claimed().value_or(std::vector<ClaimedTask>{});
  // Every development session it stops, whichever process runs it, is written down to start again.
  nlohmann::json sessions = nlohmann::json::array();
  std::vector<std::string> asked;
  for (const ClaimedTask& task : tasks) {
    if (task.id == update_id) continue;
    if (task.can_stop && !task.waits) asked.push_back(task.name);
    if (task.kind != TaskKind::kSiteDev) continue;
    const nlohmann::json& name = records::member_or_null(task.args, "name");
    const nlohmann::json& dir = records::member_or_null(task.args, "dir");
    if (name.is_string() && dir.is_string()) sessions.push_back({{"dir", dir}, {"name", name}, {"resumed", true}});
  }
  const auto file = door.runtime() / kDevResumeFile;
  if (sessions.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  } else if (write_file_atomically(file, nlohmann::json{{"at", now}, {"sessions", sessions}}.dump(), Durability::kVolatile)) {
    log_line("the development session stops for the update and starts again after it");
  } else {
    log_line("the development session could not be written down: it is not started again");
  }
  if (!asked.empty()) log_line(fmt::format("stopping the running tasks for the update: {}", fmt::join(asked, ", ")));
  if (const auto left = door.stop_others(update_id, limit); !left.empty()) {
    log_line(fmt::format("tasks still running for the update: {}", fmt::join(left, ", ")));
  }
  return !sessions.empty();
}

}  // namespace tavrel::desktop
