#pragma once
// `vm db`: the VM's SQL Server read inside the guest (ls, tables, rows, repair), the person's own
// SQL login with its connection strings (connect), and SQL Server's port to this PC (connect opens
// and holds it, close lets it go). Every read is one guest script as the Administrator with
// Windows authentication; names reach a query only bracket-quoted after the catalogue views found
// them, values only as parameters, and the script's input travels on standard input.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/services/site/guest_timing.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/db/db.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel::vm_db {

inline constexpr std::string_view kSqlHost = "172.31.250.10";
inline constexpr int kSqlPort = 1433;
inline constexpr std::string_view kPcAddress = "172.31.250.1";

/// What every subcommand is given: this PC's hypervisor and clock, the VMs' root and this PC's
/// user name. The SQL port step is timed into `guest_timings`, as a development run's are into
/// its phase's log; `vm db` reports none of them.
struct VmDbContext {
  Hypervisor& hypervisor;
  Clock& clock;
  std::filesystem::path root;
  std::string user;
  GuestTimingLog guest_timings{};
  /// How long an act on the VM (the kept login, SQL Server's port) waits for another run on it.
  std::chrono::milliseconds lock_wait = kVmLockWait;
};

/// The VM a guest script runs in, and its credential.
struct GuestTarget {
  std::string name;
  GuestCredential credential;
};

/// A refusal with a code in its data: {"code": code}.
CommandError refuse_with_code(int exit, std::string code, std::string message);
/// The named or only VM, which must run.
std::expected<GuestTarget, CommandError> resolve_vm_database(VmDbContext& ctx, const std::optional<std::string>& name);

/// The guest script of ls, tables, rows and repair.
std::string database_script();
/// One database script run: its parsed answer and the whole output.
struct ScriptAnswer {
  /// The guest's JSON answer, whole (its texts are the guest's).
  GuestJson answer;
  GuestAnswer output;
};
std::expected<ScriptAnswer, CommandError> run_database_script(VmDbContext& ctx, const GuestTarget& target,
                                                              std::string_view op, const nlohmann::json& input,
                                                              std::string_view front);

/// The SQL port scripts: open (with or without the hold), status and close.
std::string sql_firewall_rule(std::string_view var, std::string_view name, const std::optional<std::string>& local,
                              std::string_view remote, bool allow);
std::string block_remote_addresses(std::string_view pc_address);
/// A script that opens or closes SQL Server's port to this PC. Its text reaches the guest only as
/// the timed guest call "sql_firewall" (`run_sql_port_script`, `run_sql_port_step`) or as the
/// batch step of that name (`sql_port_batch_step`), so that the step's time is always recorded;
/// each is given the hold of the VM's lock of the act it belongs to: the firewall's rules, and
/// what they disabled, are read and changed by one act at a time.
class SqlPortScript {
 private:
  explicit SqlPortScript(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend SqlPortScript open_sql_port(bool held);
  friend SqlPortScript close_sql_port_script(std::string_view action);
  friend std::expected<GuestAnswer, CommandError> run_sql_port_script(const VmLock& held, TimedGuest& guest,
                                                                      const SqlPortScript& script);
  friend GuestBatchStep sql_port_batch_step(const VmLock& held, const SqlPortScript& script, bool halt);
};
SqlPortScript open_sql_port(bool held);
std::string sql_port_status_script();
/// A development run's record of the open script's answer `state`: the step "dev.sql_firewall"
/// for "opened" or "kept", and whether this run opened the port; any other state is exit 1.
std::expected<bool, CommandError> record_sql_port_state(Output& out, std::string_view vm, const GuestText& state);
/// The close script with `action` run after the test for this program's rules: a run's end
/// leaves a held port alone (`kRunEndAction`), `vm db close` drops the hold (`kDropHoldAction`).
SqlPortScript close_sql_port_script(std::string_view action);
inline constexpr std::string_view kRunEndAction = "if ($held) { Write-Output 'dev-site-sqlfw|held|'; return }";
inline constexpr std::string_view kDropHoldAction = "if ($held -and $block) { $held = $false; $block.Description = (Desc) }";
/// Runs `script` in the held VM as the timed guest call "sql_firewall" (the timed road's wait):
/// the guest's output or the call's error, unchanged; exit 1 for a guest of another VM.
std::expected<GuestAnswer, CommandError> run_sql_port_script(const VmLock& held, TimedGuest& guest,
                                                             const SqlPortScript& script);
/// `script` as a batch's step "sql_firewall" (no gate, no input), halting the batch on failure when
/// asked; the batch runs inside the act whose hold made it.
GuestBatchStep sql_port_batch_step(const VmLock& held, const SqlPortScript& script, bool halt);
/// One SQL port script run as the timed guest call "sql_firewall": the state and the rest of its
/// "dev-site-sqlfw|" line; without one, exit 1 "the VM did not say what became of SQL Server's
/// port for this PC".
std::expected<std::pair<GuestText, GuestText>, CommandError> run_sql_port_step(const VmLock& held, VmDbContext& ctx,
                                                                                  const GuestTarget& target,
                                                                                  const SqlPortScript& script);
/// {"from","held","open","port"}; `open` null when the VM could not say.
nlohmann::json sql_port_access(std::optional<bool> open, bool held);
/// The access record from the firewall-state line of an output.
nlohmann::json read_sql_firewall_state(const GuestAnswer& output);
std::string render_sql_access(const nlohmann::json& access);

/// ls and repair: the databases with what a restore put there and their application.
/// The records of ls, tables and rows hold the guest's words as its own (`GuestRecord`): `--json`
/// keeps them whole, and the renderers take them as the guest's JSON.
std::expected<GuestRecord, CommandError> run_vm_db(VmDbContext& ctx, const std::optional<std::string>& name,
                                                   std::string_view op);
std::string render_vm_databases(const GuestJson& record);
std::expected<GuestRecord, CommandError> list_vm_tables(VmDbContext& ctx, const std::optional<std::string>& vm,
                                                           const std::string& database);

/// The paging options of `rows`.
struct Page {
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
  std::optional<std::string> order;
  std::optional<std::string> dir;
};
/// One page of rows: {vm, database, table, columns, rows, row_count, truncated, cut: [{row,
/// column}], cell_chars}. At most the page is kept (the one more row the guest reads only sets
/// `truncated`), and a text cell longer than kCellChars is cut there and listed in `cut`.
std::expected<GuestRecord, CommandError> read_vm_rows(VmDbContext& ctx, const std::optional<std::string>& vm,
                                                         const std::string& database, const std::string& table,
                                                         const Page& page);
GuestRecord vm_db_column(const GuestJson& column);
/// The characters a text cell of `vm db rows` keeps: a longer one is cut there and marked.
inline constexpr std::size_t kCellChars = 4000;
/// The columns (below `columns`) a row's "x" says the guest cut, in order.
std::vector<std::size_t> vm_db_cut_columns(const GuestJson& row, std::size_t columns);

/// The connection strings of one database and login.
std::optional<std::string> connection_form(std::string_view form, std::string_view database, std::string_view login,
                                           std::string_view password);
std::string render_sql_env(std::string_view database, std::string_view login, std::string_view password);

/// connect: the record and its printed text (which may carry the password).
struct Connection {
  nlohmann::json data;
  std::string text;
};
std::expected<Connection, CommandError> connect_vm_database(VmDbContext& ctx, const std::vector<std::string>& words,
                                                            std::string_view format, bool open_port);
std::expected<Connection, CommandError> close_vm_database(VmDbContext& ctx, const std::optional<std::string>& name);

/// The person's own login made or refreshed in the guest and kept on this PC.
struct PersonLogin {
  std::string login;
  std::string password;
  std::vector<GuestText> owned;
  bool created = false;
  bool restarted = false;
  std::vector<GuestText> granted;
};
std::expected<PersonLogin, CommandError> ensure_person_sql_login(const VmLock& held, VmDbContext& ctx,
                                                                 const GuestTarget& target);

/// The six subcommands below `vm db`.
void add_vm_db_grammar(grammar::Command& db);

/// A parsed `vm db` line: one record per subcommand.
struct Ls {
  std::optional<std::string> name;
};
struct Connect {
  std::vector<std::string> targets;  // none, one or two: [<vm>] [<database>]
  std::string format = "text";
  bool login_only = false;
};
struct Close {
  std::optional<std::string> name;
};
struct Tables {
  std::string database;
  std::optional<std::string> vm;
};
struct Rows {
  std::string database;
  std::string table;
  db::Page page;  // the page options `db rows` takes too
  std::optional<std::string> vm;
};
struct Repair {
  std::optional<std::string> name;
};
using VmDbCommand = std::variant<Ls, Connect, Close, Tables, Rows, Repair>;
/// The matches of `db` as a `VmDbCommand`; a missing subcommand or value, an unknown
/// subcommand and more than two targets of `connect` are usage errors (exit 2).
std::expected<VmDbCommand, CommandError> parse_vm_db_command(const grammar::Matches& db);
/// What a `vm db` line changes of its VM: only `repair` changes it (the service's start and
/// state); the other words read, or touch only its SQL logins and port.
struct DbChange {
  bool changes = false;
  /// The VM the line names; none for your only VM.
  std::optional<std::string> name;
};
DbChange vm_db_change(const grammar::Matches& db);
/// Routes a parsed `vm db` line (the matches of `db`) and writes its result.
Outcome run_vm_db_command(const grammar::Matches& db, Output& out, const Env& env, Hypervisor& hypervisor,
                          Clock& clock, const std::filesystem::path& root);

}  // namespace tavrel::vm_db
