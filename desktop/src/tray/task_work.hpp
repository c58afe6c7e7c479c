#pragma once
// The works of the long-task kinds and the operations they share: each checks every value it
// puts on a command line first (a refusal runs nothing), runs the command-line program with the
// task's call context, and shapes its answer into the value the task's end reads, or an error
// text. Every value is an argument of its own; nothing goes through a shell.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/tray/task_run.hpp"

namespace tavrel::desktop {

/// The argument `key` when it is a text, else the error "KEY is missing".
std::expected<std::string, std::string> required_text_arg(const nlohmann::json& args, std::string_view key);
/// The texts of a list of texts; anything else is an empty list.
std::vector<std::string> string_list_arg(const nlohmann::json& value);
/// The text at most its first 500 characters, each control character a blank, trimmed.
std::string one_line_text(std::string_view text);

// The connection kinds.
/// An exit-13 answer's https page opened (the browser sign-in outcome), an ok answer's data, or
/// the CLI error text.
TaskOutcome read_vpn_answer(const TaskHost& host, const ResultEnvelope& envelope);
/// The rows a `doctor --fix` answer adds to a repair: the fixed ones, then the failed checks
/// that the fix run mends ("needs_you": they still fail after it).
std::vector<nlohmann::json> repair_rows(const nlohmann::json& data);
TaskOutcome run_repair(const TaskCall& call);
TaskOutcome run_renew(const TaskCall& call);
TaskOutcome run_sign_in(const TaskCall& call);

// Setup and update.
TaskOutcome run_setup(const TaskCall& call);
TaskOutcome run_update(const TaskCall& call);

// The site VM.
TaskOutcome start_or_stop_site(const TaskCall& call, const std::optional<std::string>& name, bool start);
/// {"name", "running", "site": {url, sign_in, resolves, warning, enrolled, trusted}}.
nlohmann::json site_started_outcome(const ResultEnvelope& envelope, bool running);
/// The refusal the page can act on (restart, sign out, membership), else the CLI error text.
TaskOutcome site_start_refusal(const ResultEnvelope& envelope);
TaskOutcome remove_site(const TaskCall& call, const std::string& name, bool image, const std::optional<std::string>& variant);
TaskOutcome run_vm_create(const TaskCall& call, const nlohmann::json& args);
TaskOutcome run_vm_restore(const TaskCall& call, const nlohmann::json& args, bool plan_only);
/// `path` when it passes the free-text check and is a whole path of this system
/// (`is_whole_path`), else "PATH is not a valid backup path".
std::expected<std::string, std::string> check_backup_path(std::string_view path);

/// The "APP=VALUE" texts of a list of pairs of texts (none for anything else), both parts
/// checked as names.
std::expected<std::vector<std::string>, std::string> choice_texts(const nlohmann::json& choices);
TaskOutcome update_site(const TaskCall& call, const std::string& name, const nlohmann::json& choices,
                        const std::vector<std::string>& apps, bool all);
TaskOutcome continue_site_update(const TaskCall& call, const std::string& name);
TaskOutcome rollback_site(const TaskCall& call, const std::string& name);
TaskOutcome apply_site_plan(const TaskCall& call, const std::string& name, const nlohmann::json& choices);
/// The update outcome of an update, resume or rollback answer (`key` "updated" or
/// "rolled_back"), or the failure text.
TaskOutcome shape_update_outcome(const ResultEnvelope& envelope, std::string_view key);

/// The site check of `doctor --no-workspace` (six looks at most, 10 s apart while nothing
/// answers): its outcome and the applications to install again, or the run failure text.
struct SiteCheck {
  TaskOutcome outcome;
  std::vector<std::string> reinstall;
};
std::expected<SiteCheck, std::string> run_site_check(const TaskCall& call);
/// The text of a failed site check: SUMMARY, or SUMMARY ": " NEXT when the hint is no command.
std::string site_check_text(std::string_view summary, const nlohmann::json& next);
TaskOutcome ensure_host_network(const TaskCall& call);
TaskOutcome repair_site(const TaskCall& call, const std::string& name);
TaskOutcome recreate_site(const TaskCall& call, const std::string& name);
TaskOutcome undo_restore(const TaskCall& call, const std::string& name, const std::vector<std::string>& databases);

// Databases and kept passwords.
/// For DBeaver, whose connection text joins fields with "|" and "=": the database and the user
/// refused when they hold either or a control character.
std::expected<void, std::string> check_dbeaver_fields(std::string_view database, std::string_view user);
TaskOutcome site_db_task(TaskKind kind, const nlohmann::json& args, const TaskCall& call);
TaskOutcome copy_site_user_password(const TaskCall& call, const std::string& name, const std::string& login);

// Sessions, workspaces and support.
TaskOutcome open_vm_session(const TaskCall& call, const std::string& name, bool powershell);
TaskOutcome start_workspace(const TaskCall& call, const std::string& name);
TaskOutcome open_support_session(const TaskCall& call, bool unlimited, std::uint64_t minutes);
TaskOutcome close_support_session(const TaskCall& call);

// Components and the database browser.
/// Runs `components update` (ids absent: `--all`); the envelope, or the refusal or run failure.
std::expected<ResultEnvelope, std::string> run_components_update(const TaskCall& call,
                                                                 const std::optional<std::vector<std::string>>& ids,
                                                                 bool rollback, const std::optional<std::string>& channel);
/// The CLI's error with the refused or failed components in brackets and its hint.
std::string components_failure_text(const ResultEnvelope& envelope);
TaskOutcome components_update_outcome(const TaskCall& call, const std::optional<std::vector<std::string>>& ids,
                                      bool rollback, const std::optional<std::string>& channel);
TaskOutcome open_db_browser(const TaskCall& call);

// Development work.
/// Runs a fix's command line: a "tavrel" line through the runner, any other program directly.
std::expected<void, std::string> run_fix_command(const TaskCall& call, const std::vector<std::string>& line);
TaskOutcome run_dev_fix(const TaskCall& call, const std::string& app, const std::string& action);
/// The supervised development run: one child until the task stops, then its cleanup; the result
/// object, or the folder's refusal.
TaskOutcome run_dev_site(const TaskCall& call, const std::string& dir, bool reinstall);

}  // namespace tavrel::desktop
