// `dev <service> --target site --exec/--task/--task-undo`: the command chosen, the service's
// environment prepared without a route, a database snapshot before a writing task, the command
// supervised with its lines masked and kept in a ring, and its report.

#include "cli/src/dev/site/site_exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/dev/run/editor_configs.hpp"
#include "cli/src/dev/run/service_command.hpp"
#include "cli/src/dev/run/supervisor.hpp"
#include "cli/src/dev/site/site_run_setup.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/dev_run/written_files.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/db/vm_db.hpp"
#include "cli/src/vm/update/vm_update.hpp"
#include "devkit/src/devfile/devfile_tasks.hpp"

namespace tavrel::dev_site {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// How long a command that was asked to stop may take to end by itself before it is killed.
constexpr milliseconds kStopGrace{10'000};
// How long output is still read once the process has ended. A grandchild that inherited the pipes
// can hold them open, and without this limit the run would wait for it.
constexpr milliseconds kDrainLimit{1'000};
constexpr milliseconds kTick{50};
// Both script bodies spell this same text when they build and look up snapshot names, and the undo
// cuts the id out of a name after it. Change it in all three places or older restore points are no
// longer found.
constexpr std::string_view kSnapshotMarker = "_tavrel_rp_";
// Handed to the rendering of a task file and to the look at the file already in the checkout. Both
// need the same text.
constexpr std::string_view kTaskFileHeader = "tavrel: generated from the application catalog by `tavrel dev`";

CommandError usage(std::string message) { return new_command_error(exit_code::kUsage, std::move(message)); }

// The step that puts the VM back to the restore point taken before a task.
std::string task_undo_command(std::string_view service_name, std::string_view restore_point) {
  // The id is spelled out because an undo without one takes the newest snapshot, which may by then
  // belong to a later task.
  return shown_dev_command(service_name, {"--target", "site", "--task-undo", "--restore-point", restore_point});
}

std::string task_names(const devkit::Service& service) {
  std::vector<std::string> names;
  for (const auto& [name, task] : service.tasks) names.push_back(name);
  return join_texts(names, ", ");
}

// Turns a catalog task and its parameters into the argument list to run. A refusal from the
// resolver comes back as a usage error with the task's name in front.
std::expected<std::vector<std::string>, CommandError> task_argv(std::string_view task_name, const devkit::Task& task,
                                                                const std::map<std::string, std::string>& params) {
  auto argv = devkit::resolve_task_argv(task, params);
  if (!argv) return fail(usage(fmt::format("task {}: {}", task_name, argv.error())));
  return *argv;
}

// Builds a command from a task with an empty parameter map. The command keeps the task's name and
// database access, as one chosen with --task does.
std::expected<ExecCommand, CommandError> make_task_command(std::string_view service_name,
                                                           const devkit::Service& service, std::string_view name) {
  const devkit::Task* task = TAVREL_TRY(find_catalog_task(service_name, service, name));
  return ExecCommand{TAVREL_TRY(task_argv(name, *task, {})), std::string(name), task->db};
}

// A Windows or POSIX path split at either separator, empty parts dropped.
std::vector<std::string> path_parts(std::string_view path) {
  // `C:\work\app/migrations` gives C:, work, app, migrations. A leading or doubled separator
  // leaves no part behind, so two spellings of one path compare equal part by part.
  std::vector<std::string> parts;
  for (std::string_view part : split_at_any(path, "/\\"))
    if (!part.empty()) parts.emplace_back(part);
  return parts;
}

std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

}  // namespace

// ---- the command and its report ------------------------------------------------------------

std::expected<const devkit::Task*, CommandError> find_catalog_task(std::string_view service_name,
                                                                   const devkit::Service& service,
                                                                   std::string_view task) {
  // The pointer returned points into the service's own task map, so it is valid only as long as
  // that service object lives and its tasks stay unchanged.
  if (auto found = service.tasks.find(std::string(task)); found != service.tasks.end()) return &found->second;
  // Tested before the general refusal, which would otherwise end in an empty list of names.
  if (service.tasks.empty()) return fail(usage(fmt::format("{} has no tasks in the catalog", service_name)));
  return fail(usage(fmt::format("{} has no task {} (it has: {})", service_name, task, task_names(service))));
}

// Gives the command for --task or --exec. A task is looked up in the catalog and its parameters
// filled in; without a task the words after `--` are taken as they stand.
std::expected<ExecCommand, CommandError> choose_exec_command(std::string_view service_name,
                                                             const devkit::Service& service,
                                                             const DevExecArgs& options) {
  if (!options.task) {
    // An empty first word is refused like no words at all, since it names no program.
    if (options.command.empty() || options.command.front().empty())
      return fail(with_next_hint(usage("--exec needs the command after `--`"),
                                 shown_dev_command(service_name,
                                                   {"--target", "site", "--exec", "--", "alembic", "current"})));
    // With no task name and no database access, the later steps take no restore point for this
    // command and hold no VM lock while it runs.
    return ExecCommand{options.command, std::nullopt, std::nullopt};
  }
  const devkit::Task* task = TAVREL_TRY(find_catalog_task(service_name, service, *options.task));
  std::map<std::string, std::string> params;
  for (const std::string& given : options.params) {
    // The split is at the first equals sign, so `message=a=b` gives the key message and the value
    // a=b. An empty value is accepted.
    const std::size_t eq = given.find('=');
    if (eq == std::string::npos) return fail(usage(fmt::format("--param {} is not key=value", given)));
    // emplace leaves the first value in place and returns false for a repeated key. Testing that
    // makes a repeat an error instead of a value silently dropped.
    if (!params.emplace(given.substr(0, eq), given.substr(eq + 1)).second)
      return fail(usage(fmt::format("--param {} is given twice", given)));
  }
  return ExecCommand{TAVREL_TRY(task_argv(*options.task, *task, params)), *options.task,
                     task->db};
}

std::expected<std::vector<ExecCommand>, CommandError> migration_tasks(std::string_view service_name,
                                                                      const devkit::Service& service) {
  // The order is relied on: run_dev_exec runs entry 0 as the history and entry 1 as the current
  // revision. A service that lacks either task is refused here, before the VM is looked up.
  std::vector<ExecCommand> commands;
  for (std::string_view name : {"history", "current"})
    commands.push_back(TAVREL_TRY(make_task_command(service_name, service, name)));
  return commands;
}

// Finds the path in a line such as `Generating C:\work\app\migrations\versions\a1.py ...  done`.
// With the root `C:\work\app` the answer is migrations/versions/a1.py. A line without the prefix
// or without the dots after the path gives nothing.
std::optional<std::string> generated_file(std::string_view line, const fs::path& root) {
  constexpr std::string_view kPrefix = "Generating ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kPrefix.size());
  const std::size_t end = rest.find(" ...");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string path(rest.substr(0, end));
  const std::vector<std::string> parts = path_parts(path);
  const std::vector<std::string> base = path_parts(root.string());
  // Whole parts are compared, so `C:\work\app2\x.py` is not taken to lie under `C:\work\app`. The
  // path must have more parts than the root, otherwise nothing would be left to name. The
  // comparison is case-sensitive.
  if (!base.empty() && parts.size() > base.size() && std::equal(base.begin(), base.end(), parts.begin()))
    return join_texts(std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end()),
                      "/");
  // A file outside the checkout keeps its full path, with forward slashes only.
  return slashed(path);
}

// Turns the end of a command into the result of this program. With a restore point, the undo
// command is added to the text on success and on failure alike, because a task that failed halfway
// may have written too.
Outcome report_exec_run(Output& out, std::string_view service_name, std::string_view command_line,
                        const ExecOutcome& outcome, const json& data,
                        const std::optional<std::string>& restore_point_id) {
  std::string undo;
  std::string suffix;
  if (restore_point_id) {
    undo = task_undo_command(service_name, *restore_point_id);
    suffix = fmt::format("\nrestore point {}: {}", *restore_point_id, undo);
  }
  // The exit code is optional, and an absent one does not equal 0, so a process that ended without
  // a code counts as failed. A stopped command counts as failed even when it exited with 0.
  if (outcome.exit_code == 0 && !outcome.stopped)
    return out.emit_result(data, fmt::format("{} ended ({}){}", command_line, outcome.status, suffix));
  // A code from 1 to 255 is passed on unchanged, so 3 stays 3. An absent code, a negative one,
  // 300, or the 0 of a stopped command becomes 1, so a failure cannot be reported with a success
  // code.
  const int code = outcome.exit_code && *outcome.exit_code >= 1 && *outcome.exit_code <= 255 ? *outcome.exit_code : 1;
  std::string message;
  if (outcome.stopped) {
    message = fmt::format("{} was stopped", command_line);
  } else {
    message = fmt::format("{} exited with {} ({})", command_line,
                          outcome.exit_code ? std::to_string(*outcome.exit_code) : std::string("no code"), outcome.status);
  }
  CommandError error = new_command_error(code, message + suffix);
  if (restore_point_id) error = with_next_hint(std::move(error), undo);
  // The data goes along with the error, so a caller still gets the output lines and the restore
  // point of a failed run.
  return fail(with_error_data(std::move(error), data));
}

// ---- restore points ------------------------------------------------------------------------

std::string restore_point_id(std::uint64_t unix_seconds) {
  // Dropping the dashes and colons turns 2026-12-01T10:15:00Z into 20261201T101500Z. The id has a
  // resolution of one second, and it becomes the tail of the snapshot names.
  std::string id;
  for (char c : format_unix_time(unix_seconds))
    if (c != '-' && c != ':') id += c;
  return id;
}

bool restore_point_id_shape(std::string_view id) {
  // The length is tested first, which keeps the indexes 8 and 15 and the loop below within the
  // text.
  if (id.size() != 16 || id[8] != 'T' || id[15] != 'Z') return false;
  // Only digits are required, not a real date: 20269999T999999Z passes here and simply matches no
  // snapshot.
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !(id[i] >= '0' && id[i] <= '9')) return false;
  return true;
}

// Returns the refusal, or nothing when the list can be used. Both the take and the revert pass
// through it before the guest is called.
std::optional<CommandError> check_database_names(const std::vector<std::string>& databases) {
  if (databases.empty())
    return new_command_error(exit_code::kRefused,
                             "the service's configuration names no database: there is nothing to take a restore point of");
  for (const std::string& name : databases) {
    // The limit of 100 leaves room for the snapshot name: 100 characters, 11 for the marker and 16
    // for the id make 127, and a SQL Server name holds 128. The allowed characters also leave out
    // the bar that separates the fields of the scripts' answer lines.
    const bool plain = !name.empty() && name.size() <= 100 && std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    });
    if (!plain) return usage(fmt::format("{} is not a plain database name", name));
  }
  return std::nullopt;
}

// The form a restore point has in the report of a task and in that of an undo, so a reader of
// either finds the same keys.
json restore_point_json(const RestorePoint& point) {
  return json{{"id", point.id}, {"kind", "database_snapshot"}, {"databases", point.databases},
              {"snapshots", point.snapshots}};
}

namespace {

// The shared start of both scripts: the input, one SQL batch per call of Q (a file of its own,
// removed whatever happens) and the error text on one line.
constexpr std::string_view kRestorePointPrelude = R"ps($ErrorActionPreference = 'Stop'
$in = $stdin | ConvertFrom-Json
function Q([string]$sql) {
  $f = Join-Path $env:TEMP ('tavrel-rp-' + [guid]::NewGuid().ToString() + '.sql')
  try {
    Set-Content -LiteralPath $f -Value ('SET NOCOUNT ON; ' + $sql) -Encoding UTF8
    Invoke-Native 'sqlcmd failed' { & sqlcmd.exe -S localhost -E -b -h -1 -W -d master -i $f }
  } finally {
    Remove-Item -LiteralPath $f -Force -ErrorAction SilentlyContinue
  }
}
function Said([string]$text) { ($text -replace '\s+', ' ').Trim() }
function Lit([string]$text) { $text -replace "'", "''" }
)ps";

// Takes one snapshot per database, with one sparse file beside each data file; log files (type 1)
// have no place in a snapshot. Older restore points of that database are dropped only after the
// new one exists, so a failed take leaves the old one usable. They must go, because SQL Server
// reverts only a database that has a single snapshot. LEFT compares the prefix because in LIKE its
// underscores would be wildcards. The first failure ends the loop, and databases already done keep
// their new snapshot.
constexpr std::string_view kTakeBody = R"ps(foreach ($d in @($in.databases)) {
  $snap = $d + '_tavrel_rp_' + $in.id
  $prefix = $d + '_tavrel_rp_'
  try {
    Q @"
DECLARE @db sysname = N'$(Lit $d)', @snap sysname = N'$(Lit $snap)', @prefix sysname = N'$(Lit $prefix)';
DECLARE @files nvarchar(max), @sql nvarchar(max), @old sysname;
IF DB_ID(@db) IS NULL THROW 50001, N'the database does not exist', 1;
SELECT @files = STRING_AGG(CONVERT(nvarchar(max), N'(NAME = ' + QUOTENAME(name) + N', FILENAME = N'''
  + REPLACE(physical_name + N'.' + @snap + N'.ss', N'''', N'''''') + N''')'), N', ')
  FROM sys.master_files WHERE database_id = DB_ID(@db) AND type = 0;
SET @sql = N'CREATE DATABASE ' + QUOTENAME(@snap) + N' ON ' + @files + N' AS SNAPSHOT OF ' + QUOTENAME(@db);
EXEC (@sql);
WHILE 1 = 1
BEGIN
  SET @old = NULL;
  SELECT TOP 1 @old = name FROM sys.databases
    WHERE source_database_id = DB_ID(@db) AND name <> @snap AND LEFT(name, LEN(@prefix)) = @prefix;
  IF @old IS NULL BREAK;
  SET @sql = N'DROP DATABASE ' + QUOTENAME(@old);
  EXEC (@sql);
END
"@ | Out-Null
    Write-Output ('tavrel-rp|taken|' + $d + '|' + $snap)
  } catch {
    Write-Output ('tavrel-rp|failed|' + $d + '|' + (Said $_.Exception.Message))
    break
  }
}
)ps";

// Every database is looked at first; none is reverted unless each has the wanted snapshot.
constexpr std::string_view kRevertBody = R"ps($chosen = @{}
$missing = @()
foreach ($d in @($in.databases)) {
  $prefix = $d + '_tavrel_rp_'
  try {
    $lines = @(Q @"
DECLARE @db sysname = N'$(Lit $d)', @prefix sysname = N'$(Lit $prefix)', @want nvarchar(32) = N'$(Lit $in.id)';
DECLARE @snap sysname;
IF DB_ID(@db) IS NULL THROW 50001, N'the database does not exist', 1;
SELECT TOP 1 @snap = name FROM sys.databases
  WHERE source_database_id = DB_ID(@db) AND LEFT(name, LEN(@prefix)) = @prefix AND (@want = N'' OR name = @prefix + @want)
  ORDER BY create_date DESC;
IF @snap IS NULL SELECT N'none|' ELSE SELECT N'found|' + @snap;
"@ | ForEach-Object { "$_".Trim() })
    $last = $lines | Where-Object { $_ -like 'none|*' -or $_ -like 'found|*' } | Select-Object -Last 1
    if (-not $last) { throw 'SQL Server did not say what it did' }
    if ($last -like 'none|*') { $missing += $d } else { $chosen[$d] = $last.Substring(6) }
  } catch {
    Write-Output ('tavrel-rp|failed|' + $d + '|' + (Said $_.Exception.Message))
    return
  }
}
if ($missing.Count -gt 0) {
  foreach ($d in $missing) { Write-Output ('tavrel-rp|none|' + $d + '|') }
  return
}
foreach ($d in @($in.databases)) {
  try {
    $lines = @(Q @"
DECLARE @db sysname = N'$(Lit $d)', @snap sysname = N'$(Lit $chosen[$d])', @sql nvarchar(max);
IF DB_ID(@db) IS NULL THROW 50001, N'the database does not exist', 1;
IF DB_ID(@snap) IS NULL BEGIN SELECT N'none|'; RETURN; END;
IF EXISTS (SELECT 1 FROM sys.databases WHERE source_database_id = DB_ID(@db) AND name <> @snap)
  THROW 50002, N'the database has other snapshots: SQL Server reverts a database only from its one snapshot', 1;
SET @sql = N'ALTER DATABASE ' + QUOTENAME(@db) + N' SET SINGLE_USER WITH ROLLBACK IMMEDIATE';
EXEC (@sql);
BEGIN TRY
  SET @sql = N'RESTORE DATABASE ' + QUOTENAME(@db) + N' FROM DATABASE_SNAPSHOT = N''' + REPLACE(@snap, N'''', N'''''') + N'''';
  EXEC (@sql);
END TRY
BEGIN CATCH
  SET @sql = N'ALTER DATABASE ' + QUOTENAME(@db) + N' SET MULTI_USER';
  EXEC (@sql);
  THROW;
END CATCH;
SET @sql = N'ALTER DATABASE ' + QUOTENAME(@db) + N' SET MULTI_USER';
EXEC (@sql);
SELECT N'restored|' + @snap;
"@ | ForEach-Object { "$_".Trim() })
    $last = $lines | Where-Object { $_ -like 'none|*' -or $_ -like 'restored|*' } | Select-Object -Last 1
    if (-not $last) { throw 'SQL Server did not say what it did' }
    $parts = $last.Split('|', 2)
    Write-Output ('tavrel-rp|' + $parts[0] + '|' + $d + '|' + $parts[1])
  } catch {
    Write-Output ('tavrel-rp|failed|' + $d + '|' + (Said $_.Exception.Message))
    break
  }
}
)ps";

}  // namespace

// The prelude has to come first: the body uses its $in, Q, Said and Lit.
std::string take_snapshots_script() { return std::string(kRestorePointPrelude) + std::string(kTakeBody); }
// The first pass picks a snapshot per database, the newest if the id is empty. The second checks
// that no other snapshot exists, then sets SINGLE_USER with ROLLBACK IMMEDIATE, which ends other
// sessions' open transactions, because a restore needs the database to itself. MULTI_USER is set
// again after a failed restore too; otherwise the database would stay closed to the service. A
// failure in the second pass stops there, with earlier databases already reverted.
std::string revert_snapshots_script() { return std::string(kRestorePointPrelude) + std::string(kRevertBody); }

std::expected<std::optional<std::vector<std::string>>, CommandError> read_restore_point_answer(
    const GuestAnswer& output, const std::vector<std::string>& databases, std::string_view status,
    std::string_view noun, std::string_view vm) {
  // There are three answers: an error if a row says failed, an empty optional if a row says none,
  // and otherwise the snapshot names. Failures are looked for first, so one is not hidden by a
  // none row printed before it.
  const std::vector<SnapshotConfirmation> rows = read_snapshot_confirmations(output);
  // In a failed row the field that otherwise holds the snapshot's name holds the error text, which
  // the script has put on one line.
  for (const SnapshotConfirmation& row : rows)
    if (row.kind == "failed")
      return fail(exit_code::kUnexpected, fmt::format("{} of {} in local VM {}: {}", noun, quote_guest_line(row.database), vm,
                                                      quote_guest_line(row.snapshot)));
  for (const SnapshotConfirmation& row : rows)
    if (row.kind == "none") return std::optional<std::vector<std::string>>();
  // What remains is matched against the databases asked for, with the status word the caller
  // expects: "taken" or "restored".
  return std::optional(TAVREL_TRY(collect_confirmed_snapshots(databases, rows, status, vm)));
}

namespace {

// The take or the revert in the guest, timed as the run's guest call "restore_point".
std::expected<std::optional<std::vector<std::string>>, CommandError> run_restore_point_script(
    Output& out, Clock& clock, Hypervisor& hypervisor, const DevVm& vm, std::string_view service, std::string script,
    const std::vector<std::string>& databases, std::string_view id, std::string_view status, std::string_view noun) {
  // Checked before the guest is called, since the names end up inside SQL statements and file
  // names there.
  if (auto refused = check_database_names(databases)) return fail(std::move(*refused));
  // The names and the id travel as JSON on standard input, so the script text stays the same for
  // every service.
  const StandardInput input = StandardInput().data(json{{"databases", databases}, {"id", id}}.dump());
  GuestTimingPhase timings(out, "restore_point", std::string(service));
  TimedGuest guest(hypervisor, vm.name, vm.credential, clock, timings.log());
  const GuestAnswer answer = TAVREL_TRY(guest.run("restore_point", script, input));
  return read_restore_point_answer(answer, databases, status, noun, vm.name);
}

// The service's database names in the order of its configuration, each once. With a repeated name
// the take would try to create the same snapshot twice, and the second attempt would fail.
std::vector<std::string> configured_databases(const devkit::Service& service, std::string_view vm) {
  std::vector<std::string> names;
  for (const std::string& db : plan_service_config(service, vm, "local").databases)
    if (std::ranges::find(names, db) == names.end()) names.push_back(db);
  return names;
}

// Has three outcomes. A restore point means the task can be undone, an empty optional means none
// was needed or wanted and the task goes on, and an error means the task must not run.
std::expected<std::optional<RestorePoint>, CommandError> take_restore_point(Output& out, Clock& clock,
                                                                            Hypervisor& hypervisor, const DevVm& vm,
                                                                            const ChosenService& chosen,
                                                                            const DevExecArgs& options,
                                                                            const ExecCommand& command) {
  // A command given with --exec has no task, so it gets no restore point even if it writes. A task
  // that is not marked as writing gets none either.
  if (!command.task || command.db != devkit::DbAccess::kWrite) return std::nullopt;
  const std::string& task = *command.task;
  if (options.no_restore_point) {
    out.emit_warning(
        fmt::format("task {} writes to the databases and no restore point was taken (--no-restore-point)", task));
    return std::nullopt;
  }
  // One id serves all the databases of this take, so a single --restore-point value undoes the
  // whole task.
  const std::string id = restore_point_id(clock.unix_seconds());
  const std::vector<std::string> databases = configured_databases(chosen.service, vm.name);
  auto taken = run_restore_point_script(out, clock, hypervisor, vm, chosen.name, take_snapshots_script(), databases, id,
                                        "taken", "no snapshot");
  // The outer value says whether the script's answer could be read, the inner one whether it names
  // snapshots. Either failing is the same refusal here: a writing task does not start without its
  // restore point unless the user gives up on one explicitly.
  if (!taken || !*taken) {
    const std::string reason = taken ? "the VM took no snapshot" : taken.error().message;
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kRefused,
                                         fmt::format("task {} was not run: no restore point could be taken ({})", task,
                                                     reason)),
                       shown_dev_command(chosen.name, {"--target", "site", "--task", task, "--no-restore-point"}) +
                           " (only if losing what it writes is acceptable)"),
        json{{"reason", reason}, {"state", "restore_point_unavailable"}}));
  }
  RestorePoint point{id, databases, **taken};
  out.emit_step(fmt::format("restore point {} taken: a snapshot of {}", id, join_texts(databases, ", ")));
  return point;
}

// Puts the databases back and reports which restore point was used. It needs only the catalog and
// the VM, so no dependency is installed and no task file is written for it.
Outcome undo_to_restore_point(Output& out, Clock& clock, Hypervisor& hypervisor, const DevVm& vm,
                              const ChosenService& chosen, const std::optional<std::string>& id) {
  const std::vector<std::string> databases = configured_databases(chosen.service, vm.name);
  // An absent id is sent as an empty text, which the revert script reads as a request for the
  // newest restore point.
  auto reverted = TAVREL_TRY(run_restore_point_script(out, clock, hypervisor, vm, chosen.name, revert_snapshots_script(),
                                                      databases, id.value_or(""), "restored", "no restore"));
  // The script looks at every database before it reverts one, so a missing snapshot found in that
  // first pass leaves all of them as they were.
  if (!reverted)
    return fail(with_error_data(
        new_command_error(exit_code::kRefused, fmt::format("{} has no restore point{} in local VM {}: nothing was changed",
                                                           chosen.name, id ? " " + *id : std::string(), vm.name)),
        json{{"state", "no_restore_point"}}));
  RestorePoint point{"", databases, *reverted};
  // The id may not have been given, so it is read back from the first snapshot's name:
  // orders_tavrel_rp_20261201T101500Z gives 20261201T101500Z. Searching from the end keeps this
  // right for a database whose own name contains the marker.
  if (!point.snapshots.empty()) {
    const std::string& first = point.snapshots.front();
    const std::size_t at = first.rfind(kSnapshotMarker);
    if (at != std::string::npos) point.id = first.substr(at + kSnapshotMarker.size());
  }
  json data{{"restored", restore_point_json(point)}, {"service", chosen.name}, {"target", "site"}, {"vm", vm.name}};
  return out.emit_result(data, fmt::format("{} restored to restore point {} in local VM {}", join_texts(databases, ", "),
                                           point.id, vm.name));
}

}  // namespace

// ---- task files ------------------------------------------------------------------------------

std::expected<std::vector<std::string>, CommandError> write_task_files(Output& out, CommandRunner& runner,
                                                                       const fs::path& config_dir, const fs::path& root,
                                                                       const devkit::Service& service) {
  // Paths of task files that were left as they are, either because git tracks them or because the
  // existing file may not be replaced. The report lists them as task_files_kept.
  std::vector<std::string> kept;
  for (const devkit::TaskFile& file : service.task_files) {
    // Shared by three cases: no source path can be worked out, the source cannot be read, or it is
    // not text. For the user all three have one remedy, a newer checkout.
    auto missing = [&] {
      return fail(with_next_hint(
          new_command_error(exit_code::kIncomplete,
                            fmt::format("{} is not in this checkout: {} cannot be made from it", file.copy, file.path)),
          "update the checkout to the repository's current branch and run it again"));
    };
    const std::optional<std::string> source = devkit::resolve_copy_path(file, service.dir);
    if (!source) return missing();
    // Read through the checkout's own folders: a link on the way (put there by whoever works in
    // the checkout) never copies a file from elsewhere into the task file.
    const auto text = read_checkout_file(root, *source, kTaskFileSourceLimit);
    if (!text) return missing();
    const std::string& model = *text;
    // A zero byte is valid UTF-8, so it needs a test of its own to keep a binary file from being
    // used as a model.
    if (!is_valid_utf8(model) || model.find('\0') != std::string::npos) return missing();

    auto rendered = devkit::render_task_file(file, model, kTaskFileHeader);
    if (!rendered) return fail(exit_code::kIncomplete, fmt::format("{}: {}", file.path, rendered.error()));
    // A tracked file belongs to the repository, so it is left alone without a warning. The
    // rendering comes before this test, so a source that cannot be rendered is an error even when
    // the target is tracked.
    if (lab::git_tracks_path(runner, root, file.path)) {
      kept.push_back(file.path);
      continue;
    }
    // Looks at the present file before anything is written. The state it finds decides between
    // writing and keeping.
    const CheckoutFile target =
        TAVREL_TRY(look_at_checkout_file(config_dir, root, file.path, *rendered, kTaskFileHeader));
    // A file that may not be replaced and whose content differs stays, and the user is told. One
    // that already has the wanted content needs no warning.
    if (!target.writable() && target.state() != CheckoutFileState::kSame) {
      out.emit_warning(kept_checkout_file_warning(file.path, "it from " + file.copy));
      kept.push_back(file.path);
      continue;
    }
    if (!write_checkout_file(target))
      return fail(exit_code::kIncomplete, fmt::format("{}: {}", file.path, "it could not be written"));
  }
  return kept;
}

// ---- the command runner --------------------------------------------------------------------

namespace {

// What one run of a command needs, held by value, so the two migration commands each get their own
// copy of the same preparation.
struct ExecInput {
  std::vector<std::string> argv;
  fs::path root;
  fs::path folder;
  std::vector<devkit::EnvPair> environment;
  /// mise's toolchain entries; none: the command does not run through mise.
  std::optional<std::vector<std::string>> toolchain;
  // Set for a Python service: the command is then looked up in the prepared environment instead of
  // going through mise, and the inherited Python variables are removed.
  bool python = false;
  // The values to mask, as the configuration gave them. run_exec_command leaves out the very short
  // ones.
  std::vector<std::string> secrets;
  std::string service;
  // Nothing is shown while the command runs, and its output is kept whole because it will be
  // parsed afterwards.
  bool quiet = false;
};

// The command's environment: the run's own with the pairs applied in order; a pair named
// "path" in any case stands for every inherited search path.
Env::Vars command_vars(const Env& env, const std::vector<devkit::EnvPair>& pairs, bool python) {
  Env::Vars vars = env.vars();
  for (const devkit::EnvPair& pair : pairs) {
    // Windows commonly spells the variable Path. If a pair named PATH were just added, the child
    // would get two search paths, and which one counts would be unclear.
    if (ascii_iequal(pair.name, "path"))
      std::erase_if(vars, [](const auto& v) { return ascii_iequal(v.first, "path"); });
    // A later pair replaces an earlier one of the same name, so the order of the list decides.
    vars[pair.name] = pair.value;
  }
  // The virtual environment decides where Python and its packages come from.
  if (python)
    std::erase_if(vars, [](const auto& v) {
      // This runs after the pairs are applied, so it also removes these two names when a pair set
      // them.
      return ascii_iequal(v.first, "PYTHONHOME") || ascii_iequal(v.first, "PYTHONPATH");
    });
  return vars;
}

bool program_file(const fs::path& path) {
  std::error_code ec;
  // Windows refuses a link (a name surrogate); elsewhere a link to a program is one (a venv's python).
  if (kHostIsWindows && is_link(link_status(path, ec))) return false;
  // Follows a link where one is allowed. A missing path or a folder gives false, and the error
  // code keeps the call from throwing.
  return fs::is_regular_file(path, ec);
}

// Decides what is really started, in one of three ways: through mise, as a path, or as a name
// looked up in the child's own search path. The child's variables are built first because the last
// way searches with them.
std::expected<ChildSpec, CommandError> resolve_exec_program(const ExecInput& in, const Env& env) {
  if (in.argv.empty()) return fail(usage("no command to run"));
  ChildSpec launch;
  launch.env = command_vars(env, in.environment, in.python);
  launch.cwd = in.folder;
  std::string program;
  // A Python service does not take this way even when it has a toolchain, because its programs
  // come from the virtual environment.
  if (in.toolchain && !in.python) {
    // mise is started by its name, not looked up here: a missing mise is a start that failed,
    // the not-found words being for the command's own program.
    launch.program = "mise";
    // With the entry node@22 and the command `npm test` this becomes `mise --no-hooks exec node@22
    // -- npm test`. With an empty list nothing stands before the `--`, and mise takes the versions
    // from its own configuration files.
    launch.args = {"--no-hooks", "exec"};
    launch.args.insert(launch.args.end(), in.toolchain->begin(), in.toolchain->end());
    launch.args.emplace_back("--");
    launch.args.insert(launch.args.end(), in.argv.begin(), in.argv.end());
    return launch;
  } else {
    program = in.argv.front();
    launch.args.assign(in.argv.begin() + 1, in.argv.end());
  }
  auto not_found = [&] {
    return fail(with_next_hint(
        usage(fmt::format("{} is not found in the service's environment (its PATH and virtual environment)", program)),
        "install it in the service's environment (its dependencies), or name it by its path"));
  };
  // Either separator makes the word a path, which is not searched for. A relative one counts from
  // the service's folder, where the command will run, and not from the folder this program was
  // started in.
  if (program.find('/') != std::string::npos || program.find('\\') != std::string::npos) {
    fs::path path(program);
    if (path.is_relative()) path = in.folder / path;
    if (!program_file(path)) return not_found();
    launch.program = path.string();
    return launch;
  }
  // Searches with the child's variables and folder. With this program's own search path, a tool of
  // the same name installed elsewhere could be started instead of the service's.
  auto found = resolve_program(Env(launch.env, in.folder.string()), program);
  if (!found) return not_found();
  launch.program = found->string();
  return launch;
}

// What one output line needs on its way to the screen and the report. It holds references and a
// view, so the redactor, the service name and the outcome must outlive it.
struct LineSink {
  const Redactor& redactor;
  bool quiet;
  std::string_view service;
  json& output;
};

std::string mask_text(const Redactor& redactor, std::string_view text) {
  std::string out;
  mask_service_line_into(redactor, text, out);
  return out;
}

// Under --json a line becomes a dev.log step that carries its stream's name. In human form it goes
// to the matching stream, so redirecting only stderr still works.
void emit_dev_log_line(Output& out, std::string_view service, std::string_view stream, const std::string& line) {
  if (out.is_json()) {
    out.emit_keyed_step("dev.log", json{{"service", service}, {"stream", stream}, {"line", line}}, line);
    return;
  }
  out.write_human(stream == "stderr" ? Output::Stream::err : Output::Stream::out, line + "\n");
}

void record_exec_output_line(LineSink& sink, Output& out, std::string_view stream, std::string_view text) {
  // Masked once, before the line is shown or kept, so both hold the same text.
  std::string masked = mask_text(sink.redactor, text);
  if (!sink.quiet) {
    emit_dev_log_line(out, sink.service, stream, masked);
    // When the ring is full the oldest line goes before the new one is added, so the report holds
    // the last kExecOutputRing lines. A quiet run has no such limit, since a long migration
    // history would lose its newest entries, printed first.
    if (sink.output.size() >= kExecOutputRing) sink.output.erase(sink.output.begin());
  }
  sink.output.push_back(json{{"stream", stream}, {"line", std::move(masked)}});
}

// Runs one command to its end. An error here means it never started; a command that started and
// failed is an outcome with its code, which the caller judges.
std::expected<ExecOutcome, CommandError> run_exec_command(RunContext& ctx, SiteRunWorld& world, const ExecInput& in) {
  Output& out = ctx.out;
  Clock& clock = ctx.services.clock;
  const ChildSpec launch = TAVREL_TRY(resolve_exec_program(in, ctx.env));
  std::vector<std::string> secrets;
  // A secret of fewer than four characters is not masked, because a value like "sa" would also
  // blot out parts of ordinary words. Characters are counted, not bytes.
  for (const std::string& v : in.secrets)
    if (utf8_char_count(v) >= 4) secrets.push_back(v);
  const Redactor redactor = build_redaction_patterns(secrets);

  ExecOutcome outcome;
  outcome.dir = in.folder;
  // The arguments are masked for the report only; the child gets the real ones from the launch
  // description.
  for (const std::string& arg : in.argv) outcome.argv.push_back(mask_text(redactor, arg));
  // Under --json the caller stops the run by its own means: no stop is watched there. The watch
  // is in place before the command starts, so an early Ctrl-C stops the command, not this program.
  bool watching = !out.is_json() && static_cast<bool>(world.interrupt_requested);
  // Called for its effect of setting the watch, so the answer is dropped.
  if (watching) (void)world.interrupt_requested();
  std::string error_text;
  // A spawn function in the world takes the place of the built-in one when it is set.
  std::unique_ptr<SupervisedChild> child =
      world.spawn ? world.spawn(launch, error_text) : spawn_supervised_child(launch, error_text);
  if (!child) return fail(usage(fmt::format("{} could not start: {}", launch.program, error_text)));

  // Lines are written straight into outcome.output, so the outcome has them whichever way the loop
  // below ends.
  LineSink sink{redactor, in.quiet, in.service, outcome.output};
  ChildLines taken;
  auto take = [&] {
    child->take_stream_lines(taken);
    for (const ChildLine line : taken)
      record_exec_output_line(sink, out, line.from_stderr ? "stderr" : "stdout", line.text);
  };
  // Empty until a stop has been requested, then the moment at which the command is killed.
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  std::optional<ChildEnd> end;
  // Each round takes the waiting lines, checks for the end, handles a stop, and then waits a
  // little. The process may end on the last round with lines still in the pipes, which is why a
  // second loop follows.
  for (;;) {
    take();
    if ((end = child->poll())) break;
    if (watching && world.interrupt_requested()) {
      outcome.stopped = true;
      // Watching ends with the first Ctrl-C, so a second one neither repeats the request nor moves
      // the deadline.
      watching = false;
      child->request_stop();
      kill_at = clock.steady_now() + kStopGrace;
    } else if (kill_at && clock.steady_now() >= *kill_at) {
      child->kill();
      // Cleared so the kill is sent once. The loop still goes on until poll reports the end, which
      // supplies the status.
      kill_at.reset();
    }
    dev_run::await_lines(*child, clock, kTick);
  }
  const auto drain_until = clock.steady_now() + kDrainLimit;
  for (;;) {
    take();
    // Stops when both the output is known to be complete or the limit has passed, whichever comes
    // first.
    if (child->output_done() || clock.steady_now() >= drain_until) break;
    dev_run::await_lines(*child, clock, kTick);
  }
  // Picks up lines that arrived between the last take and the test that ended the loop.
  take();
  // The end has a value here, because the first loop is left only once poll has returned one.
  outcome.status = child_end_text(*end);
  outcome.exit_code = end->exit_code;
  return outcome;
}

// ---- the run ---------------------------------------------------------------------------------

struct Prepared {
  std::vector<devkit::EnvPair> environment;
  std::vector<std::string> secrets;
  std::optional<json> config;
  // True only if this run opened the SQL port, which is what decides whether it is closed
  // afterwards.
  bool opened_sql_port = false;
  std::vector<std::string> task_files_kept;
  fs::path folder;
  std::optional<std::vector<std::string>> toolchain;
};

// The preparation of a start, with nothing routed and no Windows service stopped: the same
// steps in the same order, so a command sees the dependencies, pins and environment the
// service runs with.
std::expected<Prepared, CommandError> prepare_exec_environment(RunContext& ctx, SiteRunWorld& world,
                                                               const DevArgs& args, const ChosenService& chosen,
                                                               const DevVm& vm) {
  // Without a checkout there is no folder to run in, so this is refused before anything is written
  // or installed.
  if (chosen.root.empty())
    return fail(with_next_hint(
        new_command_error(exit_code::kIncomplete,
                          "run it in the service's checkout: its folder, configuration and virtual environment are there"),
        fmt::format("cd <your {} checkout> and run it again",
                    chosen.app && !chosen.app->repository.empty() ? chosen.app->repository : chosen.name)));
  Prepared prepared;
  // The task files come first, so a checkout that cannot supply them fails before the installs and
  // the connection.
  prepared.task_files_kept = TAVREL_TRY(
      write_task_files(ctx.out, ctx.services.runner, ctx.config_dir, chosen.root, chosen.service));
  const std::optional<fs::path> ca = site_trust_bundle(world.vm_root, vm.name, ctx.config_dir, ctx.out);
  prepared.folder = dev_run::service_folder(chosen.root, chosen.service);
  prepared.environment = devkit::service_process_env(chosen.service, ca ? std::optional(ca->string()) : std::nullopt);
  warn_missing_odbc_driver(ctx.out, world, chosen.service, chosen.app ? &*chosen.app : nullptr);
  // In human form the stop is watched from here on, as a start watches it: Ctrl-C during an
  // install ends the installer, one during the connection stops the command as it starts. Under
  // --json the caller stops the run by its own means, so no signal is taken from it here either.
  SiteRunWorld preparing = world;
  // Only the copy loses its watch. The caller's world keeps its own for the command itself.
  if (ctx.out.is_json())
    preparing.interrupt_requested = {};
  else if (preparing.interrupt_requested)
    (void)preparing.interrupt_requested();
  const ToolPins pins = TAVREL_TRY(prepare_site_service(ctx, preparing, args, chosen, prepared.environment));
  // There are three cases: pinned versions are passed to mise by name; with toolchain files but no
  // pins the list is empty and mise reads those files; with neither, the value stays unset and
  // mise is not used.
  if (pins && !pins->empty())
    prepared.toolchain = *pins;
  else if (dev_run::find_toolchain_files(chosen.root, prepared.folder))
    prepared.toolchain = std::vector<std::string>{};

  // Routes and replaced services are cleared on a copy, so the connection has nothing to route or
  // to stop while the catalog entry stays whole for the caller.
  ChosenService unrouted = chosen;
  unrouted.service.routes.clear();
  unrouted.service.replaces.clear();
  const SiteConnection connection =
      TAVREL_TRY(connect_site_service(ctx, *world.hypervisor, vm.name, vm.credential, world.vm_root, unrouted,
                                      world.pc_address));
  prepared.opened_sql_port = connection.sql_port_opened;
  if (connection.config) {
    prepared.config = connection.config->data;
    prepared.secrets = connection.config->secret_values;
    // A dotenv service reads its settings from the environment, so the command gets them too. They
    // are appended last and therefore win over earlier pairs of the same name.
    if (chosen.service.config && chosen.service.config->format == devkit::Format::kDotenv)
      for (const auto& pair : connection.config->env) prepared.environment.push_back(pair);
  }
  dev_run::write_editor_configs_for_app(ctx, chosen.catalogue, chosen.root, chosen.app);
  return prepared;
}

}  // namespace

// The request is checked before the VM is looked up, so a wrong task name or id fails early. Then
// come the VM, its lock where one is needed, and one of three ways: the undo, the two migration
// commands, or a single command with its restore point.
Outcome run_dev_exec(const DevArgs& args, RunContext& ctx, SiteRunWorld& world) {
  Output& out = ctx.out;
  const DevExecArgs& options = args.exec;
  const ChosenService chosen = TAVREL_TRY(choose_service(ctx, args));
  if (chosen.app && chosen.app->dev_mode == devkit::DevMode::kRemoteSsh)
    return fail(usage(fmt::format("{} is developed inside the VM (remote_ssh): run its commands there", chosen.name)));

  std::optional<ExecCommand> command;
  std::vector<ExecCommand> migrations;
  if (options.task_undo) {
    // Checked here because the id becomes part of a snapshot name searched for in the guest.
    if (options.restore_point && !restore_point_id_shape(*options.restore_point))
      return fail(usage(fmt::format("{} is not a restore point id (like 20261201T101500Z)", *options.restore_point)));
  } else if (options.migrations) {
    migrations = TAVREL_TRY(migration_tasks(chosen.name, chosen.service));
  } else {
    command = TAVREL_TRY(choose_exec_command(chosen.name, chosen.service, options));
  }
  // A command run in the checkout is no run of a product: the plain not-running refusal.
  const DevVm vm = TAVREL_TRY(resolve_dev_vm(*world.hypervisor, world.vm_root, std::nullopt, args.vm));
  // A database task, its undo and the migrations' reading are one act on the VM's databases, its
  // restore points and its kept login: the VM's lock is held for the whole of it, so that a
  // `vm restore` or another task of the same site waits for it or is refused as busy. A command
  // of its own (`--exec`) holds it only while its connection is made.
  std::optional<VmLock> held;
  if (options.task_undo || options.migrations || (command && command->task))
    held.emplace(TAVREL_TRY(lock_vm(world.vm_root, vm.name)));
  // Placed before the preparation, so an undo still works when the checkout is absent or its
  // dependencies do not install.
  if (options.task_undo)
    return undo_to_restore_point(out, ctx.services.clock, *world.hypervisor, vm, chosen, options.restore_point);

  const Prepared prepared = TAVREL_TRY(prepare_exec_environment(ctx, world, args, chosen, vm));
  // Called on every way out after the preparation, once the last command that needs the connection
  // has ended.
  auto close_port = [&] {
    // A port that was already open before this run is left open, since something else may be using
    // it.
    if (!prepared.opened_sql_port) return;
    GuestTimingPhase timings(out, "release", chosen.name);
    TimedGuest guest(*world.hypervisor, vm.name, vm.credential, ctx.services.clock, timings.log());
    // The close is an act on the VM of its own (a task's hold, when there is one, is shared).
    auto held = lock_vm(world.vm_root, vm.name);
    // A busy VM costs only a warning that the port is still open. The command has already run, and
    // its result should not be lost over this.
    if (!held) {
      out.emit_warning(sql_port_still_open_warning(vm.name, held.error().message));
      return;
    }
    close_sql_port(*held, out, guest);
  };
  auto input_of = [&](const ExecCommand& c, bool quiet) {
    return ExecInput{c.argv,         chosen.root, prepared.folder, prepared.environment, prepared.toolchain,
                     chosen.service.python, prepared.secrets, chosen.name, quiet};
  };
  if (!migrations.empty()) {
    // Quiet, because the output is read by the parser below and reported in its own form.
    auto history = run_exec_command(ctx, world, input_of(migrations[0], true));
    // Without a history there is nothing to match a current revision against, so the run ends here
    // with the command's own failure and its output.
    if (!history || history->exit_code != 0 || history->stopped) {
      close_port();
      if (!history) return fail(std::move(history.error()));
      json data{{"target", "site"}, {"vm", vm.name}, {"service", chosen.name}, {"app", chosen.name},
                {"output", history->output}};
      return report_exec_run(out, chosen.name, join_texts(history->argv, " "), *history, data, std::nullopt);
    }
    // Only stdout is parsed; log lines that the tool writes to stderr would otherwise be read as
    // entries.
    const std::vector<MigrationEntry> entries = parse_migration_history(read_stdout_lines(history->output));
    auto current = run_exec_command(ctx, world, input_of(migrations[1], true));
    close_port();
    if (!current) return fail(std::move(current.error()));
    // A current command that failed does not fail the whole: the history needs only the checkout,
    // while this one usually needs the database. The result then has no current revisions and says
    // why.
    const bool read = current->exit_code == 0 && !current->stopped;
    json data = migrations_data(
        entries, read ? std::optional(parse_current_revisions(read_stdout_lines(current->output), entries)) : std::nullopt);
    // Both keys are set to null first, so a reader finds them in the result whether or not the
    // command worked.
    data["current_error"] = nullptr;
    data["current_output"] = nullptr;
    if (!read) {
      data["current_error"] = fmt::format("{} exited with {}", join_texts(current->argv, " "), current->status);
      data["current_output"] = current->output;
      // Adds the keys of the explanation to the data and replaces those of the same name.
      data.update(explain_sql_failure(current->output, chosen.name));
    }
    return out.emit_result(data, report_migrations(data));
  }
  // The command has a value here, since the undo and the migrations have both returned by now. The
  // snapshot is taken after the preparation, so a failed install does not replace the previous
  // restore point.
  auto point = take_restore_point(out, ctx.services.clock, *world.hypervisor, vm, chosen, options, *command);
  if (!point) {
    close_port();
    return fail(std::move(point.error()));
  }
  // Shown live, unlike the migration commands, and kept only up to the ring's size.
  auto outcome = run_exec_command(ctx, world, input_of(*command, false));
  close_port();
  if (!outcome) return fail(std::move(outcome.error()));

  // Collected from the kept lines, so a file named in a line that has already left the ring is not
  // listed.
  json generated = json::array();
  for (const json& entry : outcome->output)
    if (auto file = generated_file(entry["line"].get<std::string>(), chosen.root)) generated.push_back(*file);
  const std::string command_line = join_texts(outcome->argv, " ");
  // Built the same way for success and failure. A value that does not apply is null and not left
  // out, so the keys stay the same from run to run.
  json data{{"target", "site"},
            {"mode", "host_proxy"},
            {"vm", vm.name},
            {"service", chosen.name},
            {"dir", outcome->dir.string()},
            {"argv", outcome->argv},
            {"task", command->task ? json(*command->task) : json(nullptr)},
            {"db", command->db ? json(devkit::db_access_word(*command->db)) : json(nullptr)},
            {"config", prepared.config ? *prepared.config : json(nullptr)},
            {"exit_status", outcome->exit_code ? json(*outcome->exit_code) : json(nullptr)},
            {"stopped", outcome->stopped},
            {"output", outcome->output},
            {"restore_point", *point ? restore_point_json(**point) : json(nullptr)},
            {"generated", generated},
            {"task_files_kept", prepared.task_files_kept},
            {"next", *point ? json::array({task_undo_command(chosen.name, (*point)->id)}) : json::array()}};
  return report_exec_run(out, chosen.name, command_line, *outcome, data,
                         *point ? std::optional((*point)->id) : std::nullopt);
}

}  // namespace tavrel::dev_site
