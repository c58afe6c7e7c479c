#pragma once
// The one door of every task of a session, whichever process of the desktop starts it: the tray,
// a panel on its own, a panel's own kinds. It keeps the tasks of one class apart (the site's VM,
// the VPN client, administrator rights, an update of the programs that has the session to
// itself) across processes, through files in the session's runtime folder. A task let through
// holds a claim there for its life: a file it keeps locked, holding the task's record, which
// every other process reads when it decides. A claim whose process ended, however it ended, is
// let go with its lock. The door itself is one more locked file, held while one request is
// decided, so that two requests never both pass a rule only one of them may pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/files.hpp"
#include "desktop/src/tray/task.hpp"

namespace tavrel::desktop {

/// The page's commands that change a site's VM without a task record of their own (a development
/// task and its undo, the release, the export, the IIS preview, a Windows project's run, the
/// regeneration, an image discarded). Each holds the site's VM in the door for its run, under
/// its own name: a claim that no task list shows.
enum class SiteCommand {
  kDevTask, kDevTaskUndo, kDevRelease, kDevExport, kDevIis, kDevStart, kDevRegenerate, kImageDiscard,
};

/// The command's name, the page's ("site_dev_task").
std::string_view site_command_name(SiteCommand command);

/// A task of the session as its claim tells it.
struct ClaimedTask {
  std::string id;
  /// The kind's name, or a page command's; what the claim's file said when it names neither.
  std::string name;
  /// None for a page command's claim and for a claim that cannot be read.
  std::optional<TaskKind> kind;
  /// A page command's claim: it works beside a development session, as the Develop page has it.
  bool page_command = false;
  /// The arguments a record keeps.
  nlohmann::json args = nlohmann::json::object();
  TaskClasses classes;
  /// An update of the programs that was confirmed or asked for automatically.
  bool confirmed = false;
  bool can_stop = false;
  /// It waits for another elevated task to end.
  bool waits = false;
  /// Its place in the order the claims were made.
  std::uint64_t seq = 0;
  /// {"kind", "args"}: the task as a refused or a waiting record names it.
  nlohmann::json named() const;
};

struct DoorState;

/// A task's hold on its classes, from the door's answer until the object goes: its claim's file,
/// removed as it goes. Held by whoever runs (or keeps waiting) the task.
class TaskClaim {
 public:
  TaskClaim(TaskClaim&& other) noexcept;
  TaskClaim& operator=(TaskClaim&& other) noexcept;
  TaskClaim(const TaskClaim&) = delete;
  TaskClaim& operator=(const TaskClaim&) = delete;
  ~TaskClaim();

  const std::string& id() const { return task_.id; }
  /// Whether it waits for its turn (`TaskDoor::turn`).
  bool waiting() const { return task_.waits; }

 private:
  friend class TaskDoor;
  friend struct DoorState;
  TaskClaim() = default;
  // Removes the claim's file, which lets its classes go.
  void let_go();
  std::shared_ptr<DoorState> door_;
  ClaimedTask task_;
  HeldFile file_;
};

/// What the door answers a request.
struct DoorAnswer {
  enum class Outcome {
    /// Let through: `claim` holds its classes.
    kRuns,
    /// An elevated task waits behind `busy`; `claim` holds its place.
    kWaits,
    /// `busy` holds what it needs.
    kRefused,
    /// Asked only when the session is idle, and a task runs.
    kDropped,
    /// A task with the same id runs already.
    kRepeated,
    /// The door cannot be kept (its folder): `error` says why.
    kFailed,
  };
  Outcome outcome = Outcome::kFailed;
  std::optional<TaskClaim> claim;
  /// {"kind", "args"} of the busy task (`kRefused`) or of the one waited for (`kWaits`).
  nlohmann::json busy;
  std::string error;
};

/// One process's door to the session's tasks. Every start of a task of the process asks it.
class TaskDoor {
 public:
  /// The door of the session whose runtime folder is `runtime`. A decision waits `wait` at most
  /// for another process that holds the door: a holder that hangs refuses the request as busy.
  explicit TaskDoor(std::filesystem::path runtime, std::chrono::milliseconds wait = kDoorWait);
  static constexpr std::chrono::milliseconds kDoorWait{5000};
  ~TaskDoor();
  TaskDoor(const TaskDoor&) = delete;
  TaskDoor& operator=(const TaskDoor&) = delete;

  /// Decides a request against every task of the session: while a confirmed or automatic update
  /// of the programs runs, every request is refused, and an automatic update is refused while any
  /// task runs; an update of the programs that is neither is refused while a task other than a
  /// development session runs; the site's VM and the VPN client take one task at a time (an
  /// elevated task of the VPN client waits for the one that runs), and elevated tasks wait for
  /// each other, the one that runs first. With `only_when_idle` a request is dropped while a task
  /// other than a development session runs. `stop` is the task's stop flag, which a stop asked
  /// from another process raises while its claim lives (and it may be stopped).
  DoorAnswer enter(const TaskRequest& request, bool only_when_idle, std::shared_ptr<std::atomic<bool>> stop);

  /// A page command's hold on the site's VM for its run, `args` naming the VM ({"name"}): let
  /// through (`claim`), or refused beside the task that holds the VM (`busy`); a development
  /// session neither refuses it nor is refused by it.
  DoorAnswer enter_command(SiteCommand command, const nlohmann::json& args);

  /// A waiting claim's turn: none once it may start (it no longer waits from then on), else the
  /// task it waits for now ({"kind", "args"}): an elevated task that runs, a task of the VPN
  /// client that runs for one of the client, or an elevated one that waited before it.
  std::optional<nlohmann::json> turn(TaskClaim& claim);

  /// The session's claimed tasks, in the order they were claimed; a claim left by a process that
  /// ended is removed on the way. None when the door cannot be had (within its wait).
  std::optional<std::vector<ClaimedTask>> claimed();

  /// Asks every task of the session but `keep_id` that may be stopped to stop (in whichever
  /// process runs it), then waits until no task but `keep_id` holds a claim, at most `limit`; the
  /// kinds of those left when the wait ends (none: every one ended).
  std::vector<std::string> stop_others(std::string_view keep_id, std::chrono::milliseconds limit);

  /// The task that would refuse a request of each kind, and each page command, now, for the
  /// pages: kind or command name → {"kind", "args"}; those that would be let through or made to
  /// wait are not named. An update of components is asked as one of no program. None when the
  /// door cannot be had. `kAppUpdateRefusal` names what an update of the programs that the person
  /// has not confirmed would meet.
  std::optional<nlohmann::json> refusals();
  static constexpr std::string_view kAppUpdateRefusal = "app_update";

  /// Runs `tick` about twice a second on a thread of the door's while the door lives (empty: no
  /// more); the stops asked of this process's tasks are raised there too. A tick must not hold
  /// what owns the door: the door's end waits for its thread.
  void on_tick(std::function<void()> tick);
  /// Ends the door's thread; no tick runs after it returns.
  void stop_ticking();
  /// The session's runtime folder.
  const std::filesystem::path& runtime() const;

 private:
  std::shared_ptr<DoorState> state_;
};

/// The record a request gets from the door's answer, made at `now`: a new running one when it
/// runs; one that cannot be stopped and says what it waits for when it waits; the refused record
/// naming the busy task; a failed one saying why when the door could not be kept. None for a
/// request dropped or repeating a running task's id, which gets no record (its record would
/// replace the running task's).
std::optional<Task> door_record(const TaskRequest& request, const DoorAnswer& answer, std::uint64_t now);

/// For a run a process makes outside its task records (the setup wizard's own setup and site):
/// the request let through the door of the session whose runtime folder is `runtime`, its claim
/// held while the answer lives; a request made to wait waits here for its turn. The error names
/// the busy task that refuses it ("the site is busy with another task: vm_start"), or why the door
/// could not be kept.
std::expected<std::shared_ptr<void>, std::string> hold_task_classes(const std::filesystem::path& runtime,
                                                                     const TaskRequest& request);

/// Tells of a request the door did not let through, in the log: refused because the site is
/// busy, its id running already, or the door not kept.
void log_door_refusal(const TaskRequest& request, const DoorAnswer& answer);

/// The development sessions an update of the programs stopped, to start again after it:
/// {"at", "sessions": [{"dir", "name", "resumed": true}]} in the runtime folder.
inline constexpr std::string_view kDevResumeFile = "tavrel-dev-resume.json";

/// Before an update of the programs runs, whichever process runs it: the development sessions of
/// every process of the session are written down (`kDevResumeFile`, made at `now`; none: an older
/// file is removed), every other task that may be stopped is asked to stop, and the update waits
/// for every other task to end, at most `limit`; logged with the kinds. Whether sessions were
/// written down.
bool stop_tasks_for_update(TaskDoor& door, std::string_view update_id, std::chrono::milliseconds limit, std::uint64_t now);

}  // namespace tavrel::desktop
