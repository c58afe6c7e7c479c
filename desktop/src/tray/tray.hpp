#pragma once
// The tray's task handling: the one door through which every long task enters (accepted,
// made to wait behind another elevated task, or refused because the site or the programs are
// busy), the task threads and what a task's end does, the publication of a changed record, and
// the request lines of panels and request files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/tray/task.hpp"
#include "desktop/src/tray/task_door.hpp"
#include "desktop/src/tray/tray_refresh.hpp"

namespace tavrel::desktop {

/// A system notification: title, body and an optional button (action id, label).
/// How long the tray waits for the running tasks it stopped (before it ends, before an update):
/// past a development run's cleanup bound, at which its group is ended.
inline constexpr std::chrono::seconds kTasksEndLimit{75};

struct TrayNotice {
  std::string title;
  std::string body;
  struct Button {
    std::string action;
    std::string label;
    bool operator==(const Button&) const = default;
  };
  std::optional<Button> button;
  bool operator==(const TrayNotice&) const = default;
};

/// Publishes each change of a running task's record.
using PublishTask = std::function<void(const Task&)>;
/// Runs one task to its end and gives the final record (not `running`); `portal` is the person's
/// portal address as the settings keep it, or none.
using TaskRunner = std::function<Task(const TaskRequest&, const std::shared_ptr<std::atomic<bool>>& stop,
                                      const PublishTask& publish, const std::optional<std::string>& portal)>;

/// The runner of a build without the task kinds: each task ends `failed`, saying so.
Task run_unavailable_task(const TaskRequest& request, std::uint64_t now, const PublishTask& publish);

/// What the tray asks of the world beside its icon.
struct TrayHooks {
  /// Shows a notice; empty when the platform has no notifications. The error is logged.
  std::function<std::expected<void, std::string>(const TrayNotice&)> show_notice;
  /// Writes one line to the panel child, when one runs.
  std::function<void(const std::string&)> send_panel_line;
  /// Runs a task; empty: `run_unavailable_task`.
  TaskRunner run_task;
  /// Opens the panel (or shows it) at a section.
  std::function<void(const std::string&)> open_panel;
  /// The runtime folder of the session (where ".task" files live).
  std::filesystem::path runtime;
  /// settings.json (auto-update.json lives beside it); empty: no automatic update record.
  std::filesystem::path settings;
  /// Hands a warning to error tracking (when error reports are on).
  std::function<void(const std::string& message, const std::string& problem)> report_warning;
  /// Whether a panel child runs.
  std::function<bool()> panel_running;
  /// The person's language as the system names it (for the "system" setting).
  std::string system_language;
  /// Ends the application with exit code 0 (the restart after an update of the programs).
  std::function<void()> quit;
  /// How long the tray waits for the tasks it stopped (`stop_running_tasks`).
  std::chrono::milliseconds tasks_end_limit = kTasksEndLimit;
};

/// The kinds that use the site VM (their row's class): at most one of them runs at a time.
bool is_vm_kind(TaskKind kind);

/// The request updates the desktop program or the command-line program (no ids: every one).
bool updates_programs(const TaskRequest& request);

/// The update's final record asks for the programs to start again.
bool restart_requested(const Task& final);

/// "task " and the record's direct JSON on one line.
std::string task_line(const Task& task);
/// The same line made in `out`, reusing its room.
void task_line_into(const Task& task, std::string& out);

/// The session to start again after an update of the programs for a development task:
/// {"dir", "name", "resumed": true} when its text `name` has a recorded folder; none otherwise.
std::optional<nlohmann::json> resume_entry(const TaskRegistry& registry, const Task& task);

/// Leaves "quit" for a setup wizard of this session (its request file, written whole); a
/// failure leaves the wizard running.
void tell_wizard_to_quit(const std::filesystem::path& runtime);

/// `section` when it is 1 to 32 letters, digits or "-", else "overview".
std::string check_section_name(std::string_view section);

/// The tray's knowledge, its tasks and their threads.
class Tray {
 public:
  Tray(TrayPlatform& platform, TrayHooks hooks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  /// The state the refresh reads (view, tasks, remote help, last level and menu, the clock).
  TrayState state;

  /// The panel's section, its focus and when the focus last changed.
  struct PanelView {
    std::optional<std::string> tab;
    std::optional<bool> focused;
    std::uint64_t focus_changed = 0;
  };
  /// What ended tasks ask the loop to fetch again.
  struct RefreshMarks {
    bool components = false;
    bool site = false;
    bool support = false;
  };

  /// Accepts (to run now or to wait), or refuses, a request through the session's task door;
  /// true when accepted.
  bool handle_run_request(TaskRequest request, bool only_when_idle);
  /// A request with the id "tray-SECONDS-COUNTER".
  TaskRequest new_task_request(TaskKind kind, nlohmann::json args);
  /// Records a changed record and publishes it: panel line, its ".task" file when that exists,
  /// the tray icon.
  void write_task_file(const Task& task);
  /// Handles one request line of a panel or a request file.
  void handle_tray_line(std::string_view line);
  /// The panel's output ended: it shows no section and holds no focus any more, however it
  /// ended (a panel killed while focused says nothing before it goes).
  void panel_output_ended();
  /// A new panel started on `section`: it shows that section and counts as just used.
  void panel_started(std::string section);
  /// The app-update button: updates the desktop program when the site is free (no running task
  /// but a development session, no setup holding its lock), else opens the components page.
  void update_app_or_show_components();
  /// What keeps the site busy: the kind of the first running task that is not a development
  /// session (`other`: a page's command, a claim the door cannot read, or the door not had), else
  /// a setup run holding its lock; free when none.
  struct SiteBusy {
    std::optional<TaskKind> task;
    bool other = false;
    bool setup = false;
    bool free() const { return !task && !other && !setup; }
  };
  SiteBusy site_busy();
  /// Shows a notice when the platform has notifications; a failure is logged.
  void show_tray_notice(const TrayNotice& notice);
  /// The tray's language (English when the view cannot be read).
  Language tray_language();

  /// Takes the refresh marks, clearing them.
  RefreshMarks take_refresh_marks();
  /// Whether a wake message arrived since the last call (taken).
  bool take_wake();
  /// Sends one wake message to the loop.
  void wake_loop();
  /// The panel's view as last reported.
  PanelView panel_view();
  /// The site state a panel last reported (JSON), or null.
  nlohmann::json site_state();
  /// Whether a "settings" line arrived since the last call.
  bool take_settings_changed();

  /// Blocks until no task thread runs (tests and the quit path).
  void wait_for_task_threads();
  /// Asks every running task of the tray but `keep_id` that may be stopped to stop, logging their
  /// kinds and `why` ("before the app ends"), and waits until none of them runs, within the hooks'
  /// `tasks_end_limit`.
  void stop_running_tasks(std::string_view keep_id, std::string_view why);
  /// Starts the waiting tasks whose turn came (a task they waited for ended, in this process or
  /// another); the others' records say what they wait for now.
  void start_waiting_tasks();
  /// Starts again the development sessions that an update of the programs wrote down, once.
  void resume_dev_sessions();
  /// The same for an update another process ran, once no update of the programs holds a claim.
  void resume_after_another_update();
  /// The section a restart left to reopen (the marker is taken), when it is at most 1799 s old.
  std::optional<std::string> take_panel_reopen();
  /// After an update of the programs: the development sessions it stopped start again first, then
  /// the window it closed opens again on its section.
  void come_back_after_update();
  /// Waits for a wake message, at most `seconds` when given; takes the message.
  void wait_for_wake(std::optional<std::uint64_t> seconds);

  /// The session is locked (1): the loop runs no pass. Kept by the session lock watch.
  std::atomic<std::uint8_t> locked{0};
  /// The first automatic-update pass has looked at the components.
  std::atomic<bool> first_auto_pass_done{false};
  /// The session was resumed: the loop checks for updates at once.
  std::atomic<bool> resumed{false};
  /// The person's portal address in the overview context the loop keeps; the task threads read
  /// it. An ended update of the programs sets `context_outdated`, and the loop's next pass
  /// forgets its context and asks the program again.
  std::mutex context_mutex;
  std::optional<std::string> context_portal;
  std::atomic<bool> context_outdated{false};
  /// The last components answer's data, emptied when a task may have changed them.
  std::mutex components_mutex;
  std::optional<nlohmann::json> components_answer;
  /// What the loop last learnt for a newly opened panel (null where nothing yet).
  struct SeedParts {
    nlohmann::ordered_json context;
    nlohmann::json status;
    /// The last components line's object {"data": listing, "at": seconds}.
    nlohmann::json components;
  };
  std::mutex seed_mutex;
  SeedParts seed;
  /// The "seed " line a newly opened panel is sent first: the context, the last status and
  /// when it was taken, the last components line and the site state a panel reported. None
  /// while the tray has no overview context: the panel then asks for what it shows itself.
  std::optional<std::string> seed_line();
  /// A newly opened panel's first lines: the seed line, then every task's line, all sent under
  /// the lock of the task list, which `write_task_file` also sends under, so that no change of a
  /// task reaches the panel before the line it replaces.
  void seed_panel();
  /// The hooks (read-only after start).
  const TrayHooks& hooks() const { return hooks_; }

 private:
  void spawn_task_thread(TaskRequest request, std::shared_ptr<std::atomic<bool>> stop, TaskClaim claim);
  void run_task_thread(const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>& stop,
                       const std::optional<std::string>& portal, std::optional<TaskClaim>& claim);
  void end_notice(const Task& task);
  void tell_refused(const Task& refused);
  bool prepare_programs_update(const TaskRequest& request);
  void restart_after_update();

  TrayPlatform& platform_;
  TrayHooks hooks_;
  std::atomic<std::uint64_t> request_counter_{0};

  std::mutex panel_mutex_;
  PanelView panel_view_;
  nlohmann::json site_state_;
  bool settings_changed_ = false;

  std::mutex marks_mutex_;
  RefreshMarks marks_;
  bool wake_ = false;
  std::condition_variable wake_signal_;

  std::condition_variable tasks_changed_;

  /// Held while written-down sessions are read and started.
  std::mutex resume_mutex_;
  /// The tray ends for a new start: no written-down session starts here any more.
  std::atomic<bool> restarting_{false};

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::size_t threads_running_ = 0;

  /// The claims of the waiting requests, by id (under the task list's lock).
  std::map<std::string, TaskClaim, std::less<>> waiting_claims_;
  /// Every task of the tray enters here; last, so that it goes first.
  TaskDoor door_;
};

}  // namespace tavrel::desktop
