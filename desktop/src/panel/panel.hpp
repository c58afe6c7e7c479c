#pragma once
// The panel process's side of the page: its state, the router of the page's commands (each
// command's arguments checked before anything runs, every command that runs the command-line
// program on a thread of its own), the answers kept for the page to draw at once, the lines the
// tray sends and those the panel sends back, and the tasks that run here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/context.hpp"
#include "desktop/src/tray/tray.hpp"

namespace tavrel::desktop {

/// An answer kept for the page: `at` in Unix milliseconds; a stale one is drawn but asked again.
struct KeptAnswer {
  nlohmann::json data;
  std::uint64_t at = 0;
  bool stale = false;
};

/// What the panel asks of its window and of the world; every member may be left empty, which
/// makes its call do nothing (or fail with "not available in this build yet" where an answer is
/// due).
struct PanelHooks {
  /// Sends an event to the page.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  /// Writes one line (without its line feed) to standard output and flushes it; the default
  /// writes to the process's standard output.
  std::function<void(const std::string& line)> write_line;
  /// Opens a checked address with the person's handler (on the window's thread).
  std::function<std::expected<void, std::string>(std::string_view address)> open_address;
  /// Puts a text on the clipboard, where it stays (on the window's thread). Secrets are copied by
  /// the tasks, which take them off again.
  /// Places `text` on the clipboard and empties it `clears` later when it still holds it.
  std::function<std::expected<void, std::string>(std::string_view text, std::chrono::milliseconds clears)> copy_text;
  /// Shows the system's chooser of backup files (several) or of one folder and waits for the
  /// person: the chosen paths in order, none when cancelled, the error when none can be shown.
  std::function<std::expected<std::vector<std::string>, std::string>(bool folder)> pick_paths;
  /// Opens a folder in the file browser.
  std::function<std::expected<void, std::string>(const std::filesystem::path& folder)> open_folder;
  /// Reveals the main window (a "show" line once the page has loaded).
  std::function<void()> reveal;
  /// Ends the application with exit code 0 (the tray is gone).
  std::function<void()> quit;
  /// Runs a task inside the panel; empty: `run_unavailable_task`.
  TaskRunner run_task;
  /// Starts the setup wizard.
  std::function<void()> open_setup_wizard;
  /// The current time in Unix milliseconds; empty: the system clock.
  std::function<std::uint64_t()> now_ms;
};

/// The panel process's state, shared by every command and thread for the life of the process.
/// Each guarded member has a lock of its own, held only for one copy in or out; no code holds
/// two at once.
struct Panel {
  Cli cli;
  Env env;
  /// The section the window opened at (after `normalize_panel_tab`).
  std::string tab = "overview";
  /// Whether the tray started this panel: its input is the pipe the tray gave it, its output
  /// the tray's, and its tasks are handed to the tray.
  bool tray_child = false;
  PanelHooks hooks;

  std::mutex context_mutex;
  std::optional<Context> context;
  /// The latest record of each task id.
  std::mutex tasks_mutex;
  nlohmann::json tasks = nlohmann::json::object();
  /// The stop flags of the tasks that run inside the panel.
  std::mutex stop_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> stop_flags;
  std::mutex answers_mutex;
  std::map<std::string, KeptAnswer, std::less<>> answers;
  /// The stop flag of the fleet change being followed.
  std::mutex follow_mutex;
  std::shared_ptr<std::atomic<bool>> follow_slot;
  /// Set once the page has loaded or the reveal fallback fired.
  std::atomic<bool> window_revealed{false};
  /// Counts the tasks this process started.
  std::atomic<std::uint64_t> task_counter{0};
  /// Serialises the lines written to standard output.
  std::mutex output_mutex;
  /// The session's task door, which every task run here enters; last, so that it goes first.
  TaskDoor door;

  Panel(Cli cli_handle, Env environment);
  std::uint64_t now_ms() const;
};

/// Tells the page, as the event "refusals", what the session's running tasks would refuse each
/// time that changes (a task of any process started or ended): kind name → {"kind", "args"} of
/// the busy task, as the command `task_refusals` answers it.
void watch_refusals(const std::shared_ptr<Panel>& panel);

/// Answers a page command exactly once, with its value or its failure text.
using PanelReply = std::function<void(std::expected<nlohmann::json, std::string>)>;

/// The router of the page's commands: handles exactly the names of the command table (compared
/// whole and case-sensitively) and gives false for any other. An argument that is missing or
/// of the wrong type answers "invalid args `KEY` for command `NAME`: ..." before anything runs.
/// Immediate commands answer before it returns; every other command runs on a thread of its
/// own and answers when it ends, so no call waits for another. A command that throws answers
/// with the exception's text.
bool dispatch_panel_command(const std::shared_ptr<Panel>& panel, std::string_view name, const nlohmann::json& args,
                            PanelReply reply);

/// The names of the command table, in its order.
std::vector<std::string_view> panel_command_names();

/// Replaces the kept answer under `key`.
void keep_answer_at(Panel& panel, std::string_view key, nlohmann::json data, std::uint64_t at_ms, bool stale);

/// Keeps a command's answer under `key` (now, not stale); for "site" it also hands the answer to
/// the tray (`answer_handover_line`).
void keep_answer(Panel& panel, std::string_view key, const nlohmann::json& answer);

/// "site " and {"data", "at"} for the key "site" when `check_kept_answer` takes it; none
/// otherwise.
std::optional<std::string> answer_handover_line(std::string_view key, const nlohmann::json& answer,
                                                std::uint64_t at_secs);

/// The kept answer under `name` as the page reads it: {"data", "age" (whole seconds, 0 for a
/// future `at`), "stale" only when true}; null when nothing is kept.
nlohmann::json cached_answer(Panel& panel, std::string_view name);

/// Writes `line` to the tray when the tray started the panel (`tray_child`). A line
/// whose JSON holds a member named "password" (any case, any depth) is refused: it is logged by
/// its word and dropped.
void tell_tray(Panel& panel, const std::string& line);

/// Writes `line` to standard output whoever started the panel (the "settings" line).
void write_panel_line(Panel& panel, const std::string& line);

/// Keeps a task record under its text `id` and sends it to the page as the "task" event; a
/// record without a text id is dropped.
void emit_task_event(Panel& panel, const nlohmann::json& record);

/// Handles one line from the tray: "seed ", "task ", "components " and "show " lines; any other
/// is ignored.
void handle_tray_line_in_panel(Panel& panel, std::string_view line);

/// Reads the tray's lines from `in` until it ends (a CR before the LF is dropped); then, when
/// the tray started the panel, logs "the tray is gone: closing the panel" and quits.
void read_tray_lines(Panel& panel, std::istream& in);

/// A fleet command that the command-line program may refuse with a known code: runs `args`
/// (120 seconds). A success answers its `data` with `ok` true (null data: {"ok": true}; data
/// that is not an object: "tavrel gave an unexpected answer"); a refusal whose `data.code` is
/// one of `codes` (exactly) answers {"ok": false, "code", "error", "detail" when an object};
/// any other failure fails with its text.
std::expected<nlohmann::json, std::string> map_cli_refusal(const Cli& cli, const std::vector<std::string>& args,
                                                           const std::vector<std::string>& codes);

/// Moves a change that has not started to `when` (the page's value: null or "now",
/// "next_window", {"at": an RFC 3339 time}); the start and the names are checked first, and a
/// fleet schedule refusal is an answer.
std::expected<nlohmann::json, std::string> move_fleet_change(const Cli& cli, const std::string& env, const std::string& id,
                                                             const nlohmann::json& when);

/// Replaces the environment's weekly windows (the page's {days, start, end} each, none for
/// `--none`), with its time zone when given; the windows are checked first, then the
/// environment, then the zone.
std::expected<nlohmann::json, std::string> set_fleet_windows(const Cli& cli, const std::string& env,
                                                             const std::optional<std::string>& time_zone,
                                                             const nlohmann::json& windows);

/// The panel's nine tabs, in their order.
const std::vector<std::string_view>& panel_tabs();

/// The tray's tab names for a page's tab: "workspaces" and "status" give "overview"; the
/// panel's sections give themselves; none for anything else.
std::optional<std::string> normalize_panel_tab(std::string_view tab);

}  // namespace tavrel::desktop
