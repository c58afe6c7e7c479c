/*
 * Takes task requests from the panel and the tray itself, and carries each through to its end. A
 * request meets the door under `state.tasks_mutex` and then gets a thread of its own, waits with
 * its claim kept, or is refused; a run's record changes go through `write_task_file` to the
 * registry, the panel and the task's file. When a run ends, its thread marks what must be asked
 * again, lets the claim go, and starts what waited. An update of the programs also stops the other
 * tasks first, and ends in a restart or in the stopped development sessions starting again.
 * Further down are the panel's lines and the main loop's wake signal.
 */
#include "desktop/src/tray/tray.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"

#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/tray/auto_update.hpp"

namespace tavrel::desktop {

bool is_vm_kind(TaskKind kind) { return task_kind_row(kind).classes.site_vm; }

namespace {

// Strict on purpose of type: only a JSON `true` counts, so a missing key, the text "true" or the
// number 1 all give false.
bool arg_is_true(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The pointer looks into `args` and holds only while that value lives and the key stays. A key
// present with a JSON null gives a pointer, not a null one: only a missing key or a value that is
// no object does.
const nlohmann::json* arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// True for a components update that may replace the desktop or the command-line program. No "ids"
// means no limit on the components, so it counts as well; a readable list counts only when it
// holds "desktop" or "cli".
bool updates_programs(const TaskRequest& request) {
  if (request.kind != TaskKind::kComponentsUpdate) return false;
  const nlohmann::json* ids = arg(request.args, "ids");
  if (!ids) return true;
  // Ids it cannot read may name the programs: the update is taken as one of them.
  const auto listed = read_list(*ids, Members::texts());
  if (!listed) return true;
  return std::any_of(listed->begin(), listed->end(), [](const nlohmann::json& id) {
    return id.get<std::string>() == "desktop" || id.get<std::string>() == "cli";
  });
}

// Needs a row such as {"id": "cli", "outcome": "done", "restart": true} in a task that ended as
// done. A missing member reads as null, which equals neither "done" nor true, so an incomplete row
// asks for nothing.
bool restart_requested(const Task& final) {
  if (final.state != TaskState::kDone || !final.result.is_object()) return false;
  const auto results = read_list(records::member_or_null(final.result, "results"), Members::objects());
  if (!results) return false;
  return std::any_of(results->begin(), results->end(), [](const nlohmann::json& r) {
    const auto id = r.find("id");
    return id != r.end() && id->is_string() && (*id == "desktop" || *id == "cli") && r.value("outcome", nlohmann::json()) == "done" &&
           r.value("restart", nlohmann::json()) == true;
  });
}

namespace {

// Holds one line, "SECONDS SECTION", in the runtime folder: `restart_after_update` writes it and
// `take_panel_reopen` of the next start reads and removes it.
constexpr std::string_view kPanelReopenFile = "tavrel-panel-reopen";

// The kind a refused record names as the busy one.
std::optional<TaskKind> busy_kind(const Task& refused) {
  const nlohmann::json& busy = records::member_or_null(refused.result, "busy");
  return task_kind_from_name(member_or(busy, "kind", std::string()));
}

// The pointer goes into the vector itself, so it is good only under `state.tasks_mutex` and until
// a record is added or removed.
Task* find_task(std::vector<Task>& tasks, std::string_view id) {
  const auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  return it == tasks.end() ? nullptr : &*it;
}

// Publishes twice, so that a reader of the records meets the task's start before its failure. The
// reason is put both in the task's log and in the result's "error".
Task failed_without_run(const TaskRequest& request, std::uint64_t now, const PublishTask& publish, const std::string& why) {
  Task task = start_task(request.id, request.kind, request.args, now);
  publish(task);
  push_task_log(task, why);
  task.state = TaskState::kFailed;
  task.result = {{"error", why}};
  task.ended = now;
  publish(task);
  return task;
}

}  // namespace

Task run_unavailable_task(const TaskRequest& request, std::uint64_t now, const PublishTask& publish) {
  return failed_without_run(request, now, publish, "this task is not available in this build yet");
}

std::string task_line(const Task& task) {
  std::string line;
  task_line_into(task, line);
  return line;
}

// A record that cannot be turned into text becomes the line "task {}". `write_task_file` knows
// that exact text and leaves the task's file as it was, so the two must change together.
void task_line_into(const Task& task, std::string& out) {
  try {
    direct_text_into(task, "task ", out);
  } catch (const std::exception&) {
    out = "task {}";
  }
}

// Reduces a text from the panel or from the marker file to a plain word: " components " gives
// "components", while an empty text, one over 32 characters or one with a slash gives "overview".
// Callers need no error path, as there is a section to open in each case.
std::string check_section_name(std::string_view section) {
  section = trim_ascii_space(section);
  const bool ok = !section.empty() && section.size() <= 32 && std::all_of(section.begin(), section.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  return ok ? std::string(section) : std::string("overview");
}

// The door is built from `hooks_`, not from the parameter, which has been moved from by then.
// Members are set up in the order the class declares them, so `hooks_` must stay declared before
// `door_`.
Tray::Tray(TrayPlatform& platform, TrayHooks hooks)
    : platform_(platform), hooks_(std::move(hooks)), door_(hooks_.runtime) {
  state.now = unix_now_secs;
  // A task another process ran may have been what a waiting one waited for, and an update of the
  // programs another process ran may have written down sessions to start again.
  door_.on_tick([this] {
    start_waiting_tasks();
    resume_after_another_update();
  });
}

// The ticks stop first, since a tick can start task threads; only then is the wait for the threads
// final. Those threads are detached and use this object, so it must outlive them.
Tray::~Tray() {
  door_.stop_ticking();
  wait_for_task_threads();
}

Language Tray::tray_language() {
  std::lock_guard lock(state.view_mutex);
  return state.view.language;
}

// The counter keeps two requests of the same second apart: "tray-1700000000-1" and
// "tray-1700000000-2".
TaskRequest Tray::new_task_request(TaskKind kind, nlohmann::json args) {
  const std::uint64_t counter = ++request_counter_;
  return {fmt::format("tray-{}-{}", state.now(), counter), std::move(args), kind};
}

// True when the task was started or now waits for its turn, false when it did neither. The door's
// decision and the registry's entries are made under one lock, so `start_waiting_tasks` on another
// thread never sees one without the other.
bool Tray::handle_run_request(TaskRequest request, bool only_when_idle) {
  DoorAnswer answer;
  std::optional<Task> record;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state.tasks_mutex);
    TaskRegistry& registry = state.tasks;
    // A development request may give only the site's name: the folder last used under that name is
    // filled in. After a run with name "shop" and dir "/src/shop", a request {"name": "shop"} gets
    // that dir. It must happen before the door and the record read the arguments.
    if (request.kind == TaskKind::kSiteDev && request.args.is_object()) {
      const nlohmann::json* dir = arg(request.args, "dir");
      const nlohmann::json* name = arg(request.args, "name");
      if ((!dir || !dir->is_string()) && name && name->is_string()) {
        if (const auto known = registry.dev_dirs.find(name->get<std::string>()); known != registry.dev_dirs.end()) {
          request.args["dir"] = known->second;
        }
      }
    }
    answer = door_.enter(request, only_when_idle, stop);
    record = door_record(request, answer, state.now());
    if (answer.claim) {
      // Kept by id before any thread exists, so the flag the run will look at is the one the
      // registry holds from the start. A waiting task gets its flag here too.
      registry.stop_flags.insert_or_assign(request.id, stop);
      const nlohmann::json* name = arg(request.args, "name");
      const nlohmann::json* dir = arg(request.args, "dir");
      if (request.kind == TaskKind::kSiteDev && name && name->is_string() && dir && dir->is_string()) {
        registry.dev_dirs[name->get<std::string>()] = dir->get<std::string>();
      }
      record_task(registry, *record);
      if (answer.outcome == DoorAnswer::Outcome::kWaits) {
        registry.waiting.push_back(request);
        waiting_claims_.insert_or_assign(request.id, std::move(*answer.claim));
        // Moving the claim out leaves the optional still filled. Without this reset the check
        // after the lock would start a thread for a task that has to wait.
        answer.claim.reset();
      }
    }
  }
  log_door_refusal(request, answer);
  // Relies on `door_record` giving a record for a refusal, as the record is read here without a
  // check.
  if (answer.outcome == DoorAnswer::Outcome::kRefused) tell_refused(*record);
  if (answer.claim) {
    spawn_task_thread(std::move(request), std::move(stop), std::move(*answer.claim));
    return true;
  }
  // Publishes a task that waits or was refused; a started one has returned above and is published
  // by its own run. It stands outside the block because `write_task_file` takes
  // `state.tasks_mutex` itself.
  if (record) write_task_file(*record);
  return answer.outcome == DoorAnswer::Outcome::kWaits;
}

// Silent while the panel has the focus. A focus that was not reported counts as none, so the
// notice is shown then; when the busy kind cannot be read, its word in the text is empty.
void Tray::tell_refused(const Task& refused) {
  if (panel_view().focused.value_or(false)) return;
  const Language language = tray_language();
  std::string word;
  if (const auto kind = busy_kind(refused)) word = tray_text(task_running_key(*kind), language);
  show_tray_notice({tray_text(Key::kNoteSiteBusy, language), tray_text(Key::kNoteSiteBusyBody, language, {{"task", word}}),
                    std::nullopt});
}

// The publish step of a run: it updates the registry, tells the panel, wakes `stop_running_tasks`,
// rewrites the task's file and refreshes the tray. It takes `state.tasks_mutex`, so a caller must
// have let that lock go.
void Tray::write_task_file(const Task& task) {
  // One text serves the panel's line and the .task file; each task thread keeps its room, as
  // a development record is rewritten on every line it gets.
  thread_local std::string line;
  task_line_into(task, line);
  {
    // Sent under the lock that orders the records: a panel that is being seeded gets every
    // task's line in the order the records changed, never an end before the start it follows.
    std::lock_guard lock(state.tasks_mutex);
    record_task(state.tasks, task);
    if (hooks_.send_panel_line) hooks_.send_panel_line(line);
  }
  // `stop_running_tasks` sleeps on this until no other task is left running. The record was
  // changed under the mutex it waits with, so no wake-up is lost.
  tasks_changed_.notify_all();
  if (line != "task {}" && !hooks_.runtime.empty()) {
    const auto file = task_file_name(hooks_.runtime, task.id);
    std::error_code ec;
    // Only a regular file that is already there is rewritten; this step never makes one. The five
    // characters cut off are "task ", so the file holds the JSON alone.
    if (std::filesystem::is_regular_file(link_status(file, ec))) {
      (void)write_file_atomically(file, std::string_view(line).substr(5), Durability::kVolatile);
    }
  }
  refresh_tray(platform_, state);
}

// Starts the detached thread that runs the task and hands it the claim. The portal is settled
// before the thread starts, and the context's lock is let go before the settings folder is
// touched.
void Tray::spawn_task_thread(TaskRequest request, std::shared_ptr<std::atomic<bool>> stop, TaskClaim claim) {
  std::optional<std::string> reported;
  {
    std::lock_guard lock(context_mutex);
    reported = context_portal;
  }
  // The address the context reports is kept; the kept one is the task's portal.
  std::optional<std::string> portal =
      hooks_.settings.empty() ? reported : remember_portal_address(hooks_.settings, reported);
  {
    std::lock_guard lock(threads_mutex_);
    // Counted before the thread exists. A task thread that starts a waiting task at its end thus
    // raises the count before it lowers its own, and the count cannot touch zero in between.
    ++threads_running_;
  }
  // One claim shared by the thread's steps: `run_task_thread` frees it as soon as the task is
  // over, and the thread frees what is left when that function threw on the way.
  auto held = std::make_shared<std::optional<TaskClaim>>(std::move(claim));
  detach_guarded_thread("a tray's task", [this, request = std::move(request), stop = std::move(stop), portal = std::move(portal),
                                          held] {
    // A task that threw is counted out all the same, so the tray's end does not wait for it.
    (void)run_guarded_unit("the end of a tray's task", [&] { run_task_thread(request, stop, portal, *held); });
    // Comes before the count goes down, so that no claim is still held once the destructor's wait
    // is over. After a normal end the claim is already gone and this does nothing.
    held->reset();
    std::lock_guard lock(threads_mutex_);
    --threads_running_;
    // Called with the lock still held: the destructor's wait cannot return, and the signal cannot
    // be destroyed, before this call is through.
    threads_done_.notify_all();
  });
}

// The thread's body, in an order that matters: stop the others for an update, run, keep the
// update's record, tell the user, set the marks, free the claim, wake the loop, then start what
// waited. `claim` is reset here and not by the caller on the normal path.
void Tray::run_task_thread(const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>& stop,
                           const std::optional<std::string>& portal, std::optional<TaskClaim>& claim) {
  // The other tasks are stopped before the run, as it replaces the programs they use. The value
  // tells whether development sessions were written down, which decides at the end if they must be
  // started again here.
  const bool had_sessions = updates_programs(request) && prepare_programs_update(request);
  const PublishTask publish = [this](const Task& task) { write_task_file(task); };
  std::optional<Task> ran;
  // A run that threw ends its task as failed: a record left running would hold its kind's door.
  if (!run_guarded_unit("a tray's task", [&] {
        ran = hooks_.run_task ? hooks_.run_task(request, stop, publish, portal)
                              : run_unavailable_task(request, state.now(), publish);
      }))
    ran = failed_without_run(request, state.now(), publish, "the task ended on an error inside the tray");
  const Task final = std::move(*ran);
  bool handled = false;
  if (!hooks_.settings.empty()) {
    const AutoUpdateEnd end = keep_auto_update_record(final, auto_update_path(hooks_.settings), state.now());
    // A run the auto-update record took care of gets no ordinary end notice below; what there is
    // to tell comes from `end.tell` and `end.warning`.
    handled = end.handled;
    if (end.warning && hooks_.report_warning) hooks_.report_warning(*end.warning, "auto_update");
    if (end.tell) {
      const Language language = tray_language();
      show_tray_notice({tray_text(Key::kNoteAutoUpdateFails, language),
                        tray_text(Key::kNoteAutoUpdateFailsBody, language),
                        TrayNotice::Button{"components", tray_text(Key::kButtonOpen, language)}});
    }
  }
  // A notice is for long tasks that have ended while nobody looks at the panel.
  if (!handled && !panel_view().focused.value_or(false) && final.long_ && final.state != TaskState::kRunning) {
    end_notice(final);
  }
  // The program may be another one now: its version, skew and capabilities are asked again.
  if (final.kind == TaskKind::kUpdate) context_outdated = true;
  {
    std::lock_guard lock(marks_mutex_);
    switch (final.kind) {
      case TaskKind::kUpdate: case TaskKind::kVmCreate: case TaskKind::kComponentsUpdate: case TaskKind::kSiteRepair: {
        marks_.components = true;
        // Taken inside `marks_mutex_`. Code that needs both locks must take them in this order, or
        // two threads can block each other.
        std::lock_guard components(components_mutex);
        components_answer.reset();
        break;
      }
      default:
        break;
    }
    if (is_vm_kind(final.kind)) marks_.site = true;
    if (final.kind == TaskKind::kSupportOpen || final.kind == TaskKind::kSupportClose) marks_.support = true;
  }
  if (final.kind == TaskKind::kVpnOn || final.kind == TaskKind::kVpnOff) forget_built_menu(state);
  // Settled before the claim is freed. From that moment a door tick on another thread no longer
  // sees the update, and without `restarting_` its `resume_after_another_update` would start the
  // sessions in a tray about to quit.
  const bool restart = updates_programs(request) && restart_requested(final);
  // The sessions it wrote down are the next tray's: none starts here between its end and the quit.
  if (restart) restarting_ = true;
  // The task has ended, its programs with it: what it held is free for the next.
  claim.reset();
  // Comes after the marks are set, so the loop finds them when it wakes. With a restart nothing
  // more is started here; otherwise the stopped sessions go to the door ahead of the waiting
  // tasks.
  wake_loop();
  if (restart) return restart_after_update();
  if (had_sessions) resume_dev_sessions();
  start_waiting_tasks();
}

// The folder comes from the registry's last known one for the name, not from the task's own
// arguments. None when the name is no text or has no known folder. The registry is read without
// locking, so the caller must hold its lock.
std::optional<nlohmann::json> resume_entry(const TaskRegistry& registry, const Task& task) {
  const nlohmann::json* name = arg(task.args, "name");
  if (!name || !name->is_string()) return std::nullopt;
  const auto dir = registry.dev_dirs.find(name->get_ref<const std::string&>());
  if (dir == registry.dev_dirs.end()) return std::nullopt;
  return nlohmann::json{{"dir", dir->second}, {"name", *name}, {"resumed", true}};
}

// The result of the write is dropped on purpose of order: the restart that calls this goes on
// either way.
void tell_wizard_to_quit(const std::filesystem::path& runtime) {
  (void)write_file_atomically(runtime / kWizardShowFile, "quit\n", Durability::kVolatile);
}

bool Tray::prepare_programs_update(const TaskRequest& request) {
  // Every task of the session drives the programs the update replaces, whichever process runs it;
  // every development session it stops is written down to start again after it.
  return stop_tasks_for_update(door_, request.id, hooks_.tasks_end_limit, state.now());
}

// Asks every running task but `keep_id` to stop, then waits up to `tasks_end_limit`. It does not
// fail when some go on: it logs their kinds and returns, so a caller cannot take the return as
// proof that all have ended.
void Tray::stop_running_tasks(std::string_view keep_id, std::string_view why) {
  std::unique_lock lock(state.tasks_mutex);
  std::vector<std::string> asked;
  for (const Task& task : state.tasks.tasks) {
    if (task.state == TaskState::kRunning && task.id != keep_id && stop_task(state.tasks, task.id)) {
      asked.emplace_back(task_kind_name(task.kind));
    }
  }
  if (!asked.empty()) log_line(fmt::format("stopping the running tasks {}: {}", why, fmt::join(asked, ", ")));
  // Checked again after each published record. The wait gives up `state.tasks_mutex` while it
  // sleeps, which the task threads need to record their end.
  auto none_left = [&] {
    return std::none_of(state.tasks.tasks.begin(), state.tasks.tasks.end(),
                        [&](const Task& t) { return t.state == TaskState::kRunning && t.id != keep_id; });
  };
  // A development run's cleanup has its bound, after which its group is ended: the wait ends
  // soon after it.
  if (tasks_changed_.wait_for(lock, hooks_.tasks_end_limit, none_left)) return;
  std::vector<std::string> left;
  for (const Task& task : state.tasks.tasks) {
    if (task.state == TaskState::kRunning && task.id != keep_id) left.emplace_back(task_kind_name(task.kind));
  }
  log_line(fmt::format("tasks still running {}: {}", why, fmt::join(left, ", ")));
}

// Reached from the end of an update run by this tray and from the panel's "restart" line, which is
// why `restarting_` is set here as well. The marker must be on disk before `quit`, since the next
// start reads it.
void Tray::restart_after_update() {
  restarting_ = true;
  log_line("the app was updated: starting again");
  if (hooks_.panel_running && hooks_.panel_running()) {
    // The section the panel last reported, so the window returns to where the user was. The line
    // written looks like "1700000000 components".
    const std::string section = panel_view().tab.value_or("overview");
    if (write_file_atomically(hooks_.runtime / kPanelReopenFile, fmt::format("{} {}\n", state.now(), section),
                              Durability::kVolatile)) {
      log_line("the window opens again on " + section + " after the restart");
    }
  }
  tell_wizard_to_quit(hooks_.runtime);
  if (hooks_.quit) hooks_.quit();
}

// Runs on every door tick, so the cheap tests come first: without the resume file it ends before
// the door is asked for its tasks.
void Tray::resume_after_another_update() {
  if (restarting_ || hooks_.runtime.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(link_status(hooks_.runtime / kDevResumeFile, ec))) return;
  // Written down by an update that still runs: its sessions start once it has ended.
  const auto claimed = door_.claimed();
  // When the door cannot tell what is claimed, an update may still be running: the file is left
  // for a later tick. A claimed task of unreadable kind does not hold the sessions back.
  if (!claimed || std::any_of(claimed->begin(), claimed->end(), [](const ClaimedTask& task) {
        return task.kind && updates_programs(TaskRequest{task.id, task.args, *task.kind});
      })) {
    return;
  }
  resume_dev_sessions();
}

void Tray::resume_dev_sessions() {
  // Read, removed and acted on by one caller at a time: a file starts its sessions once.
  std::lock_guard once(resume_mutex_);
  if (restarting_) return;
  const auto file = hooks_.runtime / kDevResumeFile;
  const auto text = read_own_file(file);
  if (!text) return;
  std::error_code ec;
  // Removed before its content is judged. An old or invalid file is thus dropped once and not met
  // again on each tick.
  std::filesystem::remove(file, ec);
  const nlohmann::json value = read_file_value(*text);
  const std::uint64_t now = state.now();
  // Starting from `now` makes a file with no readable "at" look as old as the clock itself, so the
  // limit below drops it. With now 1700000000, an "at" of 1699999000 gives 1000 and passes,
  // 1699998000 gives 2000 and is dropped. A time ahead of the clock counts as 0, as the unsigned
  // subtraction would wrap.
  std::uint64_t age = now;
  if (value.is_object() && value.contains("at") && value.at("at").is_number_unsigned()) {
    const std::uint64_t at = value.at("at").get<std::uint64_t>();
    age = at > now ? 0 : now - at;
  }
  if (age > 1800) {
    log_line("a development session written down by an old update is not started again");
    return;
  }
  const auto sessions = read_list(records::member_or_null(value, "sessions"), Members::objects());
  if (!sessions || sessions->empty()) return;
  const Language language = tray_language();
  const nlohmann::json& first = sessions->front();
  // One notice stands for all the sessions and names the first one's site; the name is empty when
  // that entry has no text for it.
  const std::string vm = first.contains("name") && first.at("name").is_string() ? first.at("name").get<std::string>() : "";
  show_tray_notice({tray_text(Key::kNoteDevResumes, language), tray_text(Key::kNoteDevResumesBody, language, {{"vm", vm}}),
                    std::nullopt});
  for (const nlohmann::json& entry : *sessions) {
    // The file lives in the runtime folder: what it names is checked as a page's value would be.
    const nlohmann::json* name = arg(entry, "name");
    const nlohmann::json* dir = arg(entry, "dir");
    if (!name || !name->is_string() || !dir || !dir->is_string() || !check_name_arg(name->get<std::string>()) ||
        !check_folder_path(dir->get<std::string>())) {
      log_line("a development session written down for the update is not valid: it is not started again");
      // Only this entry is left out; the ones after it still start. Each valid one goes through
      // the door like any other request, so it may wait or be refused there.
      continue;
    }
    log_line("starting the development session again after the update");
    (void)handle_run_request(new_task_request(TaskKind::kSiteDev, {{"dir", *dir}, {"name", *name}, {"resumed", true}}),
                             false);
  }
}

// The two parts do not depend on each other: the window can open again with no session to resume,
// and the other way round.
void Tray::come_back_after_update() {
  resume_dev_sessions();
  if (const auto section = take_panel_reopen(); section && hooks_.open_panel) hooks_.open_panel(*section);
}

namespace {

// Digits only, as the marker's writer puts them; none when the text is anything else.
std::optional<std::uint64_t> marker_seconds(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits is refused, not cut: "99999999999999999999" gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Gives the section to open, at most once per marker: the file is removed as soon as it is read,
// whatever it holds. None when it is missing, has no time, or is 1800 seconds old or more.
std::optional<std::string> Tray::take_panel_reopen() {
  const auto file = hooks_.runtime / kPanelReopenFile;
  const auto text = read_own_file(file);
  if (!text) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  const std::string_view line = trim_ascii_space(*text);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> at = marker_seconds(line.substr(0, space));
  std::string_view section = line.substr(space + 1);
  // The update that writes the marker is the old program: one that wrote the section first is
  // still read.
  if (!at) {
    // "1700000000 components" is read by the lines above. With "components 1700000000" the first
    // word is no number and the second is, so the two change places.
    if (auto older = marker_seconds(section)) {
      at = older;
      section = line.substr(0, space);
    }
  }
  if (!at) return std::nullopt;
  const std::uint64_t now = state.now();
  // A marker time ahead of the clock counts as age 0; subtracting it would wrap to a huge number
  // and drop a fresh marker.
  const std::uint64_t age = *at > now ? 0 : now - *at;
  if (age >= 1800) return std::nullopt;
  const std::string checked = check_section_name(std::string(section));
  log_line("opening the window again on " + checked + " after the update");
  return checked;
}

// Done gives the plain end text without a button; needs-you and failed offer "open". A stopped
// task gets no notice, nor does one still running.
void Tray::end_notice(const Task& task) {
  const Language language = tray_language();
  const std::string running = tray_text(task_running_key(task.kind), language);
  const TrayNotice::Button open{"open", tray_text(Key::kButtonOpen, language)};
  std::optional<TrayNotice> notice;
  switch (task.state) {
    case TaskState::kDone:
      notice = TrayNotice{tray_text(task_done_key(task.kind), language), "", std::nullopt};
      break;
    case TaskState::kNeedsYou:
      if (task.result.is_object() && arg_is_true(task.result, "needs_browser")) {
        notice = TrayNotice{tray_text(Key::kNoteConfirmBrowser, language),
                            tray_text(Key::kNoteConfirmBrowserBody, language), open};
      } else {
        notice = TrayNotice{tray_text(Key::kNoteNeedsYou, language, {{"task", running}}),
                            tray_text(Key::kNoteDetails, language), open};
      }
      break;
    case TaskState::kFailed:
      notice = TrayNotice{tray_text(Key::kNoteTaskFailed, language, {{"task", running}}),
                          tray_text(Key::kNoteDetails, language), open};
      break;
    case TaskState::kStopped: case TaskState::kRunning:
      break;
  }
  if (notice) show_tray_notice(*notice);
}

// Called from the door's tick and at the end of a task thread. Under the lock it sorts the waiting
// tasks into those that start, those that wait on and those to forget; publishing and starting
// come after, as both take locks or touch files.
void Tray::start_waiting_tasks() {
  std::vector<Task> publish;
  struct Start {
    TaskRequest request;
    std::shared_ptr<std::atomic<bool>> stop;
    TaskClaim claim;
  };
  std::vector<Start> starts;
  {
    std::lock_guard lock(state.tasks_mutex);
    TaskRegistry& registry = state.tasks;
    std::vector<TaskRequest> taken = std::move(registry.waiting);
    // A moved-from vector has no promised content, so it is emptied before tasks are put back.
    // They go back in their old order, so the one that came first is asked about first again.
    registry.waiting.clear();
    for (TaskRequest& request : taken) {
      Task* record = find_task(registry.tasks, request.id);
      const auto held = waiting_claims_.find(request.id);
      // The record is gone or waits no more, or there is no claim: the request is dropped, and
      // erasing its claim frees what that held.
      if (!record || !record->waits_for || held == waiting_claims_.end()) {
        if (held != waiting_claims_.end()) waiting_claims_.erase(held);
        continue;
      }
      // The door answers with what the task still waits for, or with nothing when its turn has
      // come.
      if (std::optional<nlohmann::json> waits = door_.turn(held->second)) {
        // Published only when the reason changed; otherwise each tick would rewrite the task's
        // file and send its line again.
        if (*record->waits_for != *waits) {
          record->waits_for = std::move(*waits);
          publish.push_back(*record);
        }
        registry.waiting.push_back(std::move(request));
      } else {
        record->waits_for.reset();
        // Looked up before the next line moves the request, and its id with it.
        auto stop = stop_flag_for(registry, request.id);
        starts.push_back({std::move(request), std::move(stop), std::move(held->second)});
        waiting_claims_.erase(held);
      }
    }
  }
  for (const Task& task : publish) write_task_file(task);
  for (Start& start : starts) {
    log_line(fmt::format("{} starts: what it waited for ended", task_kind_name(start.request.kind)));
    spawn_task_thread(std::move(start.request), std::move(start.stop), std::move(start.claim));
  }
}

// Development sessions are passed over, and the first other claimed task decides. One whose kind
// cannot be read makes the site busy without a name. The setup is asked about only when nothing
// else was found.
Tray::SiteBusy Tray::site_busy() {
  SiteBusy busy;
  // Any process's task keeps the site busy, and so does a door another process does not let go.
  const auto claimed = door_.claimed();
  busy.other = !claimed;
  for (const ClaimedTask& task : claimed.value_or(std::vector<ClaimedTask>{})) {
    if (task.kind == TaskKind::kSiteDev) continue;
    if (task.kind) busy.task = task.kind;
    else busy.other = true;
    break;
  }
  if (!busy.task && !busy.other) busy.setup = !hooks_.runtime.empty() && setup_running(hooks_.runtime);
  return busy;
}

// A busy site opens the components page and queues nothing. The site may become busy between this
// test and the request; the door then decides again.
void Tray::update_app_or_show_components() {
  if (!site_busy().free()) {
    if (hooks_.open_panel) hooks_.open_panel("components");
    return;
  }
  (void)handle_run_request(new_task_request(TaskKind::kComponentsUpdate, {{"ids", {"desktop"}}}), false);
}

// Without the hook nothing happens, and a failure is only logged: a notice never changes how a
// task goes on.
void Tray::show_tray_notice(const TrayNotice& notice) {
  if (!hooks_.show_notice) return;
  if (auto shown = hooks_.show_notice(notice); !shown) log_line("notification failed: " + shown.error());
}

// The verb ends at the first blank and all after it is the argument, blanks included: "open
// components" opens that section. A line without a blank is a verb with an empty argument, and an
// unknown verb is ignored.
void Tray::handle_tray_line(std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  const std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (verb == "run") {
    std::string error;
    auto request = read_task_request(argument, &error);
    if (!request) {
      log_line("a task the panel asked for was refused: " + error);
      return;
    }
    (void)handle_run_request(std::move(*request), false);
  } else if (verb == "tab") {
    std::lock_guard lock(panel_mutex_);
    panel_view_.tab = check_section_name(argument);
  } else if (verb == "stop") {
    std::lock_guard lock(state.tasks_mutex);
    (void)stop_task(state.tasks, argument);
  } else if (verb == "open") {
    if (hooks_.open_panel) hooks_.open_panel(check_section_name(argument));
  } else if (verb == "site") {
    // A request file's line: its nesting is bounded before anything walks it.
    std::optional<nlohmann::json> site = read_line_value(argument);
    // A value that does not pass is dropped, and the site state kept before stays in use.
    if (!site || !check_kept_answer(*site)) return;
    std::lock_guard lock(panel_mutex_);
    site_state_ = std::move(*site);
  } else if (verb == "focus") {
    const bool focused = argument == "true";
    std::lock_guard lock(panel_mutex_);
    // The time moves only when the focus really changes or has no time yet, so a repeated "focus
    // true" keeps the moment the panel got it. Any argument but "true" means not focused.
    if (panel_view_.focused != focused || panel_view_.focus_changed == 0) panel_view_.focus_changed = state.now();
    panel_view_.focused = focused;
  } else if (verb == "restart") {
    // An update of the programs that another process of the session ran asks for a new start.
    log_line("another window updated the app: the tray starts again");
    restart_after_update();
  } else if (verb == "settings") {
    {
      // Set before the wake, so that the loop finds it on the pass this line causes.
      std::lock_guard lock(panel_mutex_);
      settings_changed_ = true;
    }
    wake_loop();
  }
}

// Clears the focus too: a panel that ended while focused would otherwise keep the notices silent.
void Tray::panel_output_ended() {
  std::lock_guard lock(panel_mutex_);
  panel_view_ = PanelView{};
}

void Tray::panel_started(std::string section) {
  std::lock_guard lock(panel_mutex_);
  panel_view_.tab = std::move(section);
  panel_view_.focus_changed = state.now();
}

// Reads and clears in one step under the lock, so a mark set during a pass is kept for the next
// one.
Tray::RefreshMarks Tray::take_refresh_marks() {
  std::lock_guard lock(marks_mutex_);
  return std::exchange(marks_, RefreshMarks{});
}

// The flag, not the signal, carries the wake: one that comes while the loop is busy makes its next
// wait return at once. Several before that wait count as one.
void Tray::wake_loop() {
  {
    std::lock_guard lock(marks_mutex_);
    wake_ = true;
  }
  wake_signal_.notify_all();
}

// Without `seconds` it waits until a wake, however long. The caller is not told whether a wake or
// the time ended the wait, and the flag is cleared in both cases.
void Tray::wait_for_wake(std::optional<std::uint64_t> seconds) {
  std::unique_lock lock(marks_mutex_);
  if (seconds) {
    wake_signal_.wait_for(lock, std::chrono::seconds(*seconds), [this] { return wake_; });
  } else {
    wake_signal_.wait(lock, [this] { return wake_; });
  }
  wake_ = false;
}

bool Tray::take_wake() {
  std::lock_guard lock(marks_mutex_);
  return std::exchange(wake_, false);
}

Tray::PanelView Tray::panel_view() {
  std::lock_guard lock(panel_mutex_);
  return panel_view_;
}

nlohmann::json Tray::site_state() {
  std::lock_guard lock(panel_mutex_);
  return site_state_;
}

// The full state for a panel that starts, or none while there is no context yet. The three locks
// are taken one after another, never inside each other; `seed_panel` already holds
// `state.tasks_mutex` around them.
std::optional<std::string> Tray::seed_line() {
  nlohmann::json site = site_state();
  // The time of the loop's last pass, which a failed doctor run moves on too.
  std::uint64_t pass_time = 0;
  {
    std::lock_guard lock(state.view_mutex);
    pass_time = state.view.reference_time;
  }
  std::lock_guard lock(seed_mutex);
  if (seed.context.is_null()) return std::nullopt;
  const nlohmann::ordered_json body = {{"context", seed.context},
                               {"status", seed.status},
                               {"at", pass_time},
                               {"components", seed.components},
                               {"site", std::move(site)}};
  return "seed " + body.dump();
}

// Sends the seed first, then a line for each task, all under the lock `write_task_file` sends
// with, so no newer record slips in between. The send hook runs with that lock held here and
// there, and so must not call back into anything that takes it.
void Tray::seed_panel() {
  if (!hooks_.send_panel_line) return;
  std::lock_guard lock(state.tasks_mutex);
  if (const auto seed = seed_line()) hooks_.send_panel_line(*seed);
  for (const Task& task : state.tasks.tasks) hooks_.send_panel_line(task_line(task));
}

bool Tray::take_settings_changed() {
  std::lock_guard lock(panel_mutex_);
  return std::exchange(settings_changed_, false);
}

// Has no time limit: the tray's end waits until every task thread has counted itself out.
void Tray::wait_for_task_threads() {
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return threads_running_ == 0; });
}

}  // namespace tavrel::desktop
