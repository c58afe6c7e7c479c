#pragma once
// The long-task runner: one task of any kind carried from its record's creation to its end on
// the caller's thread. Every line of the command-line program moves the record (under its lock,
// published while held); the kind's work gives a value or an error text, from which the end
// decides the state, the detail, the result and the steps; the VM kinds learn their steps'
// durations. The kinds' works are declared in task_work.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/db_tools.hpp"
#include "desktop/src/tray/task.hpp"
#include "desktop/src/tray/task_helpers.hpp"
#include "desktop/src/tray/tray.hpp"

namespace tavrel::desktop {

/// How long a development run may take to clean up after "stop" unless its host says otherwise.
inline constexpr std::chrono::milliseconds kDevCleanupBound{std::chrono::seconds(60)};

/// What the tasks ask of the process they run in. An empty member makes the work that needs it
/// fail with "not available in this build yet".
struct TaskHost {
  /// Opens a checked https address with the person's handler.
  AddressOpener open_address;
  /// Puts a secret on the clipboard and takes it off again after the delay.
  std::function<std::expected<void, std::string>(std::string_view text, std::chrono::milliseconds delay)> copy_text;
  /// Opens a workspace in an editor (`how`).
  std::function<std::expected<nlohmann::json, std::string>(const std::string& name, const std::string& how)>
      open_workspace_editor;
  /// Opens a terminal window running the program line.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& line)> open_in_terminal;
  /// The database tools found on this computer.
  std::function<std::vector<FoundDbTool>()> find_db_tools;
  /// Starts a program of the person's with its arguments, detached.
  std::function<std::expected<void, std::string>(const PersonProgram& program, const std::vector<std::string>& args)>
      start_program;
  /// Unix seconds; empty: the system clock.
  std::function<std::uint64_t()> now;
  /// Waits between two looks at the site; empty: sleeps on this thread.
  std::function<void(std::chrono::seconds)> pause;
  /// How long a development run may take to clean up after "stop".
  std::chrono::milliseconds dev_cleanup_bound{kDevCleanupBound};
};

/// The cleanup bound of the tasks' development runs in this process: `kDevCleanupBound`, or, for
/// a test of the built program that must not wait a whole minute for it, the milliseconds that
/// TAVREL_DESKTOP_TEST_DEV_CLEANUP_MS gives, from 1 to that minute (anything else is the minute).
std::chrono::milliseconds dev_cleanup_bound_setting(const Env& env);

/// The call context of one task: the handle whose copies share the task's stop flag (`cancel`)
/// and line observer (`on_line`), and the host.
struct TaskCall {
  Cli cli;
  const TaskHost* host = nullptr;
  /// The person's portal address; `setup` falls back to it when the lab's is unknown.
  std::optional<std::string> portal;
  /// Whether the task's stop flag is raised, or the tray stops every run.
  bool stopped() const { return runs_stopped(cli); }
  std::uint64_t now() const;
};

/// A work's outcome: the value the end reads, or the reason it failed.
using TaskOutcome = std::expected<nlohmann::json, std::string>;

/// Runs one task to its end and gives the final record; never fails (every failure is the
/// record's state). `cli`'s copies used here get `stop` as their cancel flag; `publish` sees the
/// record after creation, after every line (the record's lock held) and at the end;
/// `step_times` is the VM kinds' durations file; `portal` the task's portal address.
Task run_task(const TaskRequest& request, const Cli& cli, const TaskHost& host,
              const std::shared_ptr<std::atomic<bool>>& stop, const PublishTask& publish,
              const std::filesystem::path& step_times, const std::optional<std::string>& portal);

/// The kind's work over its arguments.
TaskOutcome run_task_work(TaskKind kind, const nlohmann::json& args, const TaskCall& call);

/// The end of a task (on a copy of its record taken under the lock): the running step's time,
/// `ended`, the state, detail, result and steps the outcome gives, and the log line of a task
/// that needs the person or failed.
Task end_task(Task task, const TaskOutcome& outcome, bool stop_raised, std::uint64_t now);

/// Appends the text to the task's log and makes it the newest detail.
void note_task_detail(Task& task, std::string_view text);

/// The durations record in `path`; an empty one when it is missing, unreadable or misshapen.
StepTimes read_step_times(const std::filesystem::path& path);

/// The record with a done VM task's step durations added (every list its last 5 values).
StepTimes add_step_durations(StepTimes times, const Task& task);

/// The record as its file's text ("{}" when empty).
std::string step_times_text(const StepTimes& times);

/// Adds a done VM task's step durations to the record in `path`: read, added to and written back
/// while `step-times.lock` beside it is held, so that a task ending meanwhile in this process or
/// another (the tray's and a panel's) keeps what it added. A lock not had within a few seconds,
/// or a write that fails, is one log line and the record stays as it was.
void keep_step_durations(const std::filesystem::path& path, const Task& task);

}  // namespace tavrel::desktop
