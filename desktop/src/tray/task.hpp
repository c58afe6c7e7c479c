#pragma once
// A long piece of work the desktop program does for the person: its record, the record's JSON
// (the pages' "task" event, the Activity history, the runtime folder's ".task" files), the
// request that asks for one, the pace of the VM kinds' steps and the registry that keeps them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::desktop {

/// What a task does, in the order of the names' table.
enum class TaskKind {
  kVpnOn, kVpnOff, kRepair, kSignIn, kRenew, kSetup, kUpdate, kVmStart, kVmStop, kVmCreate, kVmApply,
  kComponentsUpdate, kWsStart, kWsOpen, kSiteCopy, kDbOpen, kVmRdp, kVmPowershell, kVmUpdate, kVmRollback,
  kSiteRepair, kSupportOpen, kSupportClose, kVmRestore, kSiteDev, kDevFix, kDevDefender, kVmRecreate,
  kSiteDbCopy, kSiteDbOpen, kSiteDbRepair, kSiteDbAccess, kVmRestoreRead, kVmRestoreUndo, kVmRemove,
};

/// How many kinds there are.
inline constexpr std::size_t kTaskKindCount = 35;

/// Where a task stands; `running` is the only state in which it still works.
enum class TaskState { kRunning, kDone, kNeedsYou, kFailed, kStopped };

/// Where one step stands.
enum class StepState { kTodo, kNow, kDone, kFailed };

/// What a task's command drives that another task's command may drive too. Tasks that share a
/// class are kept apart, whichever process of the session started them.
struct TaskClasses {
  /// The site's VM: one such task at a time.
  bool site_vm = false;
  /// The VPN client: one such task at a time; an elevated one waits for the one that runs.
  bool vpn_client = false;
  /// Administrator rights: such tasks run one after the other.
  bool elevated = false;
};

/// A kind's row of the one table of kinds (task.cpp): its name, what its command drives, and
/// its record's flags. A kind has no name, class or flags but its row's.
struct TaskKindRow {
  TaskKind kind;
  std::string_view name;
  TaskClasses classes;
  /// Its record is not `long` (a copy, an opened window).
  bool quick = false;
  /// The person may stop it.
  bool can_stop = false;
};

/// The kind's row.
const TaskKindRow& task_kind_row(TaskKind kind);

/// The kind's name ("vm_restore_read").
std::string_view task_kind_name(TaskKind kind);
/// The kind a name gives; none for any other text.
std::optional<TaskKind> task_kind_from_name(std::string_view name);
/// The state's name ("needs_you").
std::string_view task_state_name(TaskState state);

/// One named stage of a task.
struct Step {
  std::string key;
  nlohmann::json args = nlohmann::json::object();
  StepState state = StepState::kTodo;
  std::optional<std::string> phase;
  std::optional<std::uint64_t> estimate;
  std::optional<std::uint64_t> since;
  /// Seconds the step lasted; never written out.
  std::optional<std::uint64_t> took;
  bool operator==(const Step&) const = default;
};

/// The byte or item counter of the current work.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> rate;
  std::optional<std::string> bytes;
  bool operator==(const Progress&) const = default;
};

/// What a development-site task collects, at most 256 events and 600 log entries. Entries
/// added through `push_dev_event`/`push_dev_log` keep their JSON text too, so that rewriting the
/// record on every line does not write every entry again.
struct DevEvents {
  std::vector<nlohmann::json> events;
  std::vector<nlohmann::json> logs;
  /// The entries' texts, kept beside them while the lists are changed only by the push calls.
  std::vector<std::string> event_texts;
  std::vector<std::string> log_texts;
  /// How many log entries each service has ("" for entries naming none), kept the same way;
  /// `log_counted` is their sum.
  std::map<std::string, std::size_t, std::less<>> log_counts;
  std::size_t log_counted = 0;
  bool operator==(const DevEvents& other) const { return events == other.events && logs == other.logs; }
};

/// Most events and log entries a development-site record keeps.
inline constexpr std::size_t kDevEventLimit = 256;
inline constexpr std::size_t kDevLogLimit = 600;

struct Task;

/// Appends an event to a `site_dev` record, dropping the oldest beyond the limit.
void push_dev_event(Task& task, nlohmann::json event);
/// Appends a log entry to a `site_dev` record, dropping the oldest beyond the limit.
void push_dev_log(Task& task, nlohmann::json entry);

/// Recorded step durations in seconds: kind name → step key → durations.
using StepTimes = std::map<std::string, std::map<std::string, std::vector<std::uint64_t>>, std::less<>>;

/// One task's record.
struct Task {
  std::string id;
  TaskKind kind = TaskKind::kVpnOn;
  nlohmann::json args = nlohmann::json::object();
  bool long_ = true;
  bool can_stop = false;
  TaskState state = TaskState::kRunning;
  bool partial = false;
  std::vector<Step> steps;
  std::optional<Progress> progress;
  std::vector<std::string> detail;
  std::optional<DevEvents> dev;
  std::optional<nlohmann::json> waits_for;
  nlohmann::json result;
  std::uint64_t started = 0;
  std::optional<std::uint64_t> ended;
  /// components_update only: asked for automatically or confirmed by the person.
  bool confirmed = false;
  /// The step times the estimates came from; never written out.
  std::optional<StepTimes> pace;
  bool operator==(const Task&) const = default;
};

/// A request to start a task.
struct TaskRequest {
  std::string id;
  nlohmann::json args = nlohmann::json::object();
  TaskKind kind = TaskKind::kVpnOn;
};

/// The classes of a request: its kind's, except that an update of components drives the VPN
/// client only when it may update the client (no ids, ids it cannot read, or "netbird" among them).
TaskClasses task_classes(const TaskRequest& request);

/// The record as a JSON value (keys sorted, as every value of the program).
nlohmann::json task_to_json(const Task& task);
/// The record written straight to text, keys in the record's order, without spaces.
std::string task_direct_text(const Task& task);
/// `prefix` followed by the record's direct text, made in one piece.
std::string direct_text(const Task& task, std::string_view prefix);
/// The same text made in `out`, whose room is kept from one call to the next (a record rewritten
/// on every line then takes no new memory).
void direct_text_into(const Task& task, std::string_view prefix, std::string& out);
/// {"args", "id", "kind"} of a request.
nlohmann::json task_request_json(const TaskRequest& request);
/// Reads a request line's JSON: a plain-name `id` (`check_name_arg`), a known `kind` ("no task
/// KIND" otherwise) and `args` (an empty object unless it is an object); the error says what is
/// wrong.
std::optional<TaskRequest> read_task_request(std::string_view text, std::string* error = nullptr);

/// How many characters of a log line a task keeps, as a development run keeps of its services'.
inline constexpr std::size_t kMaxTaskLogChars = 4096;

/// Appends a log line, its secret values masked, then its first `kMaxTaskLogChars` characters
/// kept, to the record, dropping the oldest when 300 are held already.
void push_task_log(Task& task, std::string_view line);

/// The phase of a step key, or none.
std::optional<std::string_view> step_phase(std::string_view key);
/// The median of the recorded durations of the kind's step, else the key's default.
std::uint64_t estimate_step_seconds(const StepTimes& times, TaskKind kind, std::string_view key);
/// Gives the VM kinds' steps their phases, and estimates when step times are given; other kinds
/// are left as they are.
Task apply_pace(Task task, std::optional<StepTimes> times);

/// A new running record for the request, started at `now`; not recorded.
Task start_task(std::string id, TaskKind kind, const nlohmann::json& args, std::uint64_t now);
/// The record that tells the person a request was refused because `busy` runs.
Task refused_task_record(const TaskRequest& request, const Task& busy, std::uint64_t now);
/// The first running record with another id that is not a `site_dev`, or none.
const Task* find_busy_task(const std::vector<Task>& tasks, std::string_view id);

/// One process's task records, their stop flags and (in the tray) the Activity history.
struct TaskRegistry {
  std::vector<Task> tasks;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> stop_flags;
  /// The history file and its entries, oldest first; kept by the tray only.
  struct History {
    std::filesystem::path file;
    std::vector<nlohmann::json> entries;
  };
  std::optional<History> history;
  /// The tray's requests of elevated kinds that wait for another elevated task, oldest first.
  std::vector<TaskRequest> waiting;
  /// The folder of the last accepted development session of each name.
  std::map<std::string, std::string, std::less<>> dev_dirs;
};

/// The id's stop flag, made cleared when there is none.
std::shared_ptr<std::atomic<bool>> stop_flag_for(TaskRegistry& registry, std::string_view id);
/// Sets the stop flag of a running record that may be stopped; false when nothing was asked.
bool stop_task(TaskRegistry& registry, std::string_view id);
/// Stores a copy of the record (in place of one with the same id), files an ended record in the
/// history and keeps at most 30 records, dropping ended ones oldest first.
void record_task(TaskRegistry& registry, const Task& task);
/// The Activity history at start: the ended entries with a string id and state, the last 20.
std::vector<nlohmann::json> load_activity_history(const std::filesystem::path& file);

}  // namespace tavrel::desktop
