#pragma once
// `dev <service> --target site` with `--exec`, `--task`, `--task-undo` or `--migrations`: one
// command or catalogue task in the service's folder with the environment a start gives it (no
// route, no Windows service stopped), its output masked and kept in a ring, a database snapshot
// before a task that writes, and the run's report with the command's own exit code.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/site/site.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::dev_site {

/// How many output lines the record of a run keeps (the oldest go first).
inline constexpr std::size_t kExecOutputRing = 200;
/// The largest task file source read, in bytes.
inline constexpr std::uintmax_t kTaskFileSourceLimit = std::uintmax_t{1} << 20;

/// What a run executes: the argv and, for a catalogue task, its name and database mode.
struct ExecCommand {
  std::vector<std::string> argv;
  std::optional<std::string> task;
  std::optional<devkit::DbAccess> db;
};

/// The task of that exact name, or "<service> has no task <name> (it has: ...)" / "<service>
/// has no tasks in the catalog" (exit 2).
std::expected<const devkit::Task*, CommandError> find_catalog_task(std::string_view service_name,
                                                                   const devkit::Service& service,
                                                                   std::string_view task);

/// The command `--exec` or `--task` (with its `--param` values) asks for; refusals exit 2.
std::expected<ExecCommand, CommandError> choose_exec_command(std::string_view service_name,
                                                             const devkit::Service& service,
                                                             const DevExecArgs& options);

/// The commands of the tasks "history" and "current", in that order, made with no params.
std::expected<std::vector<ExecCommand>, CommandError> migration_tasks(std::string_view service_name,
                                                                      const devkit::Service& service);

/// The checkout-relative path (with "/") a "Generating <path> ..." line announces; none for
/// other lines. A path outside the checkout is kept as it stands.
std::optional<std::string> generated_file(std::string_view line, const std::filesystem::path& root);

/// How a command ended.
struct ExecOutcome {
  std::vector<std::string> argv;
  std::filesystem::path dir;
  std::string status = "ended";
  std::optional<std::int32_t> exit_code;
  bool stopped = false;
  /// {stream, line} objects, masked, oldest first.
  nlohmann::json output = nlohmann::json::array();
};

/// The final answer of a run: a result (0), or a failure carrying `data` whose code is the
/// command's when it is 1..255, else 1; a restore point's undo command is the next hint.
Outcome report_exec_run(Output& out, std::string_view service_name, std::string_view command_line,
                        const ExecOutcome& outcome, const nlohmann::json& data,
                        const std::optional<std::string>& restore_point_id);

/// The restore point id of a time: "YYYYMMDDTHHMMSSZ" in UTC.
std::string restore_point_id(std::uint64_t unix_seconds);

/// Whether a text has the form of a restore point id (digits, "T", digits, "Z"; 16 characters).
bool restore_point_id_shape(std::string_view id);

/// The first problem of a database list: none, or one name that is not 1..100 characters of
/// ASCII letters, digits, "_", "-" and "." (exit 2).
std::optional<CommandError> check_database_names(const std::vector<std::string>& databases);

/// One restore point: a snapshot of each database, taken at `id`.
struct RestorePoint {
  std::string id;
  std::vector<std::string> databases;
  std::vector<std::string> snapshots;
};

/// {id, kind: "database_snapshot", databases, snapshots}.
nlohmann::json restore_point_json(const RestorePoint& point);

/// The guest scripts that take and revert the snapshots (input on standard input).
std::string take_snapshots_script();
std::string revert_snapshots_script();

/// What the guest said of each database: for a take, its new snapshots; for an undo, the
/// snapshots reverted from, or none when a database has no wanted snapshot of ours. A "failed"
/// line fails with "<noun> of <db> in local VM <vm>: <detail>" (exit 1).
std::expected<std::optional<std::vector<std::string>>, CommandError> read_restore_point_answer(
    const GuestAnswer& output, const std::vector<std::string>& databases, std::string_view status,
    std::string_view noun, std::string_view vm);

/// The generated task files of the service: each source checked (present, a plain file, at
/// most 1 MiB, text) and its rendered copy written through the one writer of checkouts, unless
/// git tracks the target or the file there is not the runs' own (kept with a warning); gives the
/// targets left alone. Failures exit 6.
std::expected<std::vector<std::string>, CommandError> write_task_files(Output& out, CommandRunner& runner,
                                                                       const std::filesystem::path& config_dir,
                                                                       const std::filesystem::path& root,
                                                                       const devkit::Service& service);

/// How to install an ODBC driver this PC lacks.
struct OdbcInstall {
  std::vector<std::string> commands;
  std::string url;
  std::optional<std::string> package;
  /// The desktop app's Components offer it (ODBC Driver 18 for SQL Server).
  bool component = false;
};

/// The record for a driver's name: Microsoft's download page, no package, no commands.
OdbcInstall odbc_install_instructions(std::string_view driver);
/// {commands, url, package, component}.
nlohmann::json odbc_install_json(const OdbcInstall& install);
/// The sentence that says how to install the driver.
std::string odbc_install_sentence(const OdbcInstall& install);
/// The ODBC driver a line names ("+" and "%20" read as blanks), from "ODBC Driver" (any case)
/// to the first quote, "&", ")", ",", ";" or "}"; none without one.
std::optional<std::string> odbc_driver_in_line(std::string_view line);

/// The one cause of a failed database read from its {stream, line} output: current_reason
/// ("odbc_driver_missing", "login_failed", "database_unreachable" or "unknown"),
/// current_driver, current_cause (the last meaningful line), current_next, current_install.
nlohmann::json explain_sql_failure(const nlohmann::json& output, std::string_view service);

/// One revision of a migration history.
struct MigrationEntry {
  std::string rev;
  std::vector<std::string> parents;
  std::string message;
  std::optional<std::string> date;
  bool head = false;
};

/// The "line" texts of the output's "stdout" entries, in order.
std::vector<std::string> read_stdout_lines(const nlohmann::json& output);
/// The revisions of an Alembic verbose history ("Rev:", "Parent:"/"Merges:", the description).
std::vector<MigrationEntry> parse_migration_history(const std::vector<std::string>& lines);
/// The revisions `alembic current` prints that the history knows, each once, in order.
std::vector<std::string> parse_current_revisions(const std::vector<std::string>& lines,
                                                 const std::vector<MigrationEntry>& entries);
/// current, current_known, heads, pending and up_to_date (null when `current` is unknown), and
/// the history with each revision's parents and marks.
nlohmann::json migrations_data(const std::vector<MigrationEntry>& entries,
                               const std::optional<std::vector<std::string>>& current);
/// The human text of the migrations report.
std::string report_migrations(const nlohmann::json& data);

/// Whether a text is a Windows review ID: 16 characters of "0"-"9" and "a"-"f".
bool is_review_id(std::string_view id);

/// The VM folder of a Windows project's checkout: "Tavrel-<app>" without a review ID, else the
/// app's two-letter prefix and the ID's value in 13 characters (one hex digit, then twelve of
/// five bits each). "Invalid Windows review" / "Unsupported Windows project" (exit 1).
std::expected<std::string, CommandError> windows_checkout_folder(std::string_view app,
                                                                 const std::optional<std::string>& review_id);

/// The connection of an app developed inside the VM over SSH: the host-only adapter checked,
/// the editor's SSH host block written, the SSH and editor connection printed.
Outcome connect_remote_ssh_app(const DevArgs& args, RunContext& ctx, SiteRunWorld& world, const DevVm& vm,
                               const devkit::AppManifest& app);

/// The exec, task, undo or migrations run of one service.
Outcome run_dev_exec(const DevArgs& args, RunContext& ctx, SiteRunWorld& world);

}  // namespace tavrel::dev_site
