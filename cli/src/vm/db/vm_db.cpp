// `vm db`: reads of the VM's SQL Server through guest scripts, the person's SQL login, and
// SQL Server's port to this PC.

#include "cli/src/vm/core/vm_lifecycle.hpp"
#include "cli/src/vm/core/vm_select.hpp"
#include "cli/src/vm/db/vm_db.hpp"

#include <algorithm>
#include <limits>
#include <charconv>
#include <cmath>
#include <cstdio>


#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/services/site/sql_connection.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/vm/restore/restore_proposal.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/restore/sql_login.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/db/db.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::vm_db {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using nlohmann::json;
using powershell::quote_powershell;

namespace {

// A guest run's output can hold other lines, so each script puts its answer on one line behind a
// marker and the reader looks for that marker. The scripts below spell both markers out as
// literals, so a change here has to be made there as well, or every answer would read as missing.
constexpr std::string_view kDbMarker = "tavrel-db|";
constexpr std::string_view kFwMarker = "dev-site-sqlfw|";
// The firewall scripts find their own rules by these exact names, both to tell whether the port is
// open and to remove them. A renamed constant would no longer match the rules already added in a
// VM, which would then stay there unseen.
constexpr std::string_view kBlockRule = "SQL Server: this VM and this PC only (TCP 1433)";
constexpr std::string_view kAllowRule = "SQL Server from this PC (TCP 1433 from 172.31.250.1)";
constexpr std::string_view kOurGroup = "Tavrel dev: SQL Server from this PC";
constexpr std::string_view kImageGroup = "Tavrel developers VM";
// Names of set-aside rules are stored joined by commas in a rule description and split again at
// commas, so a rule name that goes into that list must not contain one.
constexpr std::string_view kImageRule = "SQL Server: this VM only (TCP 1433)";

// The type is checked before the conversion because `get<std::string>()` throws on a value that is
// not a string. A value that is no object, a missing key and a number or null under the key all
// give the fallback.
std::string text_or(const json& obj, const char* key, std::string fallback) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return fallback;
}

// USERNAME is asked before USER, and an empty variable counts as missing. With neither set the
// result is an empty string, which goes on as the context's user and from there into the name of
// the SQL login.
std::string user_name(const Env& env) {
  if (auto v = env.get_nonempty("USERNAME")) return std::string(*v);
  if (auto v = env.get_nonempty("USER")) return std::string(*v);
  return {};
}

}  // namespace

// Puts the short code into the error's data as `{"code": ...}`, next to the message for people, so
// that a caller reading JSON can branch on the code without parsing the sentence.
CommandError refuse_with_code(int exit, std::string code, std::string message) {
  return with_error_data(new_command_error(exit, std::move(message)), json{{"code", std::move(code)}});
}

// Every command here starts with this: it settles the VM, checks that it runs and fetches the
// admin credential for guest scripts, in that order. It takes no lock, so the commands that change
// something lock the VM themselves afterwards, using the name returned here.
std::expected<GuestTarget, CommandError> resolve_vm_database(VmDbContext& ctx, const std::optional<std::string>& name) {
  auto picked = pick_described_vm(ctx.root, name);
  if (!picked) {
    CommandError error = std::move(picked.error());
    // Picking reports its reason only through the exit code: a refusal becomes `no_vm`, and any
    // other code becomes `several_vms`. A new kind of failure in picking would therefore be shown
    // as several VMs unless it gets its own case here.
    error.data = json{{"code", error.code == exit_code::kRefused ? "no_vm" : "several_vms"}};
    return std::unexpected(std::move(error));
  }
  auto status = ctx.hypervisor.status(*picked);
  // A status query that fails is treated like a VM that is switched off, so both lead to the same
  // `vm_off` error and the same hint to start the VM.
  if (!status || !status->running) {
    CommandError error = refuse_with_code(exit_code::kRefused, "vm_off", *picked + " is not running");
    error.next = shown_command({"tavrel", "vm", "up", "--name", *picked});
    return std::unexpected(std::move(error));
  }
  // The credential is fetched last, after the running check, so a VM that is off gives the
  // `vm_off` error with its hint and not an error about credentials.
  GuestCredential credential = TAVREL_TRY(kept_admin_credential(ctx.hypervisor, ctx.root, *picked));
  return GuestTarget{*picked, std::move(credential)};
}

// One script serves all four operations. It relies on `$op` and `$record` being assigned before it
// and on its JSON input being in `$stdin`. It answers with a single marked JSON line: the data, or
// `error` and `message` from `Fail`. SQL Server returns FOR JSON text in pieces over several rows,
// so `JsonQuery` joins them, and it turns an empty result into `[]` so that the pasted JSON stays
// valid.
std::string database_script() {
  // `repair` retries the connection every 5 seconds for 3 minutes, while the other operations have
  // a deadline of now and give up after one try. For `rows`, schema, table and order column are
  // looked up in the catalogue first and only the names found there are quoted into the SQL. A
  // cell counts as cut when a character follows the limit, so cut columns 2 and 5 give `x` =
  // "2,5,". DATALENGTH is used since LEN ignores trailing blanks. One row more than the limit is
  // fetched to show that more exist.
  return R"PS(# `tavrel vm db ls|tables|rows|repair` in the guest, as Administrator (Windows authentication): read-only SELECTs
$ErrorActionPreference = 'Stop'
$in = $stdin | ConvertFrom-Json
function Say([string]$json) { Write-Output ('tavrel-db|' + $json) }
function Fail([string]$code, [string]$message) { Say ('{"error":' + (ConvertTo-Json $code) + ',"message":' + (ConvertTo-Json $message) + '}') }
)PS" + std::string(powershell::kSqlQuotingFunctions) + R"PS(if ($op -eq 'repair') {
  Set-Service -Name MSSQLSERVER -StartupType Automatic
  if ((Get-Service -Name MSSQLSERVER).Status -ne 'Running') { Start-Service -Name MSSQLSERVER }
}
$deadline = if ($op -eq 'repair') { (Get-Date).AddMinutes(3) } else { Get-Date }
$cn = New-Object System.Data.SqlClient.SqlConnection 'Server=localhost;Integrated Security=SSPI;Connect Timeout=15;Application Name=tavrel-vm-db'
while ($true) {
  try { $cn.Open(); break } catch {
    if ((Get-Date) -ge $deadline) {
      $svc = Get-Service -Name MSSQLSERVER -ErrorAction SilentlyContinue
      $st = if ($svc) { [string]$svc.Status } else { 'missing' }
      Fail 'sql_down' ("SQL Server does not answer (service: $st): " + $_.Exception.Message)
      return
    }
    Start-Sleep -Seconds 5
  }
}
function Cmd([string]$sql, $params) {
  $c = $cn.CreateCommand(); $c.CommandText = $sql; $c.CommandTimeout = 120
  if ($params) { foreach ($k in $params.Keys) { [void]$c.Parameters.AddWithValue($k, $params[$k]) } }
  return $c
}
function JsonQuery([string]$sql, $params) {
  $r = (Cmd $sql $params).ExecuteReader()
  $sb = New-Object System.Text.StringBuilder
  try { while ($r.Read()) { [void]$sb.Append($r.GetString(0)) } } finally { $r.Close() }
  if ($sb.Length -eq 0) { return '[]' }
  return $sb.ToString()
}
function Scalar([string]$sql, $params) { return (Cmd $sql $params).ExecuteScalar() }
try {
  if ($op -eq 'ls' -or $op -eq 'repair') {
    $dbs = JsonQuery 'SELECT d.name, d.state_desc AS state, CAST(ISNULL((SELECT SUM(CAST(f.size AS bigint)) FROM sys.master_files f WHERE f.database_id = d.database_id), 0) * 8 / 1024.0 AS float) AS size_mb, d.recovery_model_desc AS recovery, d.is_published, d.is_merge_published, d.is_subscribed, d.create_date AS created FROM sys.databases d WHERE d.database_id > 4 AND d.is_distributor = 0 ORDER BY d.name FOR JSON PATH, INCLUDE_NULL_VALUES'
    $restored = '{}'
    try { if (Test-Path -LiteralPath $record) { $restored = Get-Content -Raw -LiteralPath $record | ConvertFrom-Json | ConvertTo-Json -Compress -Depth 4 } } catch { $restored = '{}' }
    if (-not $restored) { $restored = '{}' }
    Say ('{"databases":' + $dbs + ',"restored":' + $restored + '}')
    return
  }
  $n = Scalar 'SELECT COUNT(*) FROM sys.databases WHERE name = @d AND database_id > 4 AND state = 0' @{'@d' = [string]$in.database}
  if ($n -ne 1) { Fail 'unknown_database' ('no online database ' + $in.database); return }
  $found = Scalar 'SELECT name FROM sys.databases WHERE name = @d' @{'@d' = [string]$in.database}
  $cn.ChangeDatabase([string]$found)
  if ($op -eq 'tables') {
    $t = JsonQuery 'SELECT s.name AS [schema], t.name AS name, CAST(ISNULL((SELECT SUM(p.rows) FROM sys.partitions p WHERE p.object_id = t.object_id AND p.index_id IN (0, 1)), 0) AS bigint) AS rows, t.is_replicated, t.is_merge_published AS is_merge_article FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE t.is_ms_shipped = 0 ORDER BY s.name, t.name FOR JSON PATH'
    Say ('{"tables":' + $t + '}')
    return
  }
  $r = (Cmd 'SELECT t.object_id, s.name, t.name FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = @s AND t.name = @t' @{'@s' = [string]$in.schema; '@t' = [string]$in.table}).ExecuteReader()
  $table = $null
  try { if ($r.Read()) { $table = @($r.GetInt32(0), $r.GetString(1), $r.GetString(2)) } } finally { $r.Close() }
  if (-not $table) { Fail 'unknown_table' ('no table ' + $in.schema + '.' + $in.table); return }
  $colsJson = JsonQuery 'SELECT c.name, TYPE_NAME(c.user_type_id) AS type, TYPE_NAME(c.system_type_id) AS base, c.is_nullable AS nullable, CAST(CASE WHEN EXISTS (SELECT 1 FROM sys.index_columns ic JOIN sys.indexes i ON i.object_id = ic.object_id AND i.index_id = ic.index_id WHERE i.is_primary_key = 1 AND ic.object_id = c.object_id AND ic.column_id = c.column_id) THEN 1 ELSE 0 END AS bit) AS pk FROM sys.columns c WHERE c.object_id = @o ORDER BY c.column_id FOR JSON PATH' @{'@o' = $table[0]}
  $cols = @($colsJson | ConvertFrom-Json | ForEach-Object { $_ })
  # Text-like cells come back cut at $n characters; x lists the columns of a row that were cut.
  $n = [int64]$in.cell_chars
  $long = @('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext', 'geography', 'geometry', 'hierarchyid', 'binary', 'varbinary', 'timestamp', 'image', 'sql_variant', 'xml')
  $exprs = @()
  $cuts = @()
  for ($i = 0; $i -lt $cols.Count; $i++) {
    $q = Ident ([string]$cols[$i].name)
    $b = if ($cols[$i].base) { [string]$cols[$i].base } else { [string]$cols[$i].type }
    $e = switch ($b) {
      { $_ -in 'geography', 'geometry', 'hierarchyid' } { "$q.ToString()"; break }
      { $_ -in 'binary', 'varbinary', 'timestamp' } { "CONVERT(varchar(max), $q, 1)"; break }
      'image' { "CONVERT(varchar(max), CAST($q AS varbinary(max)), 1)"; break }
      { $_ -in 'decimal', 'numeric', 'money', 'smallmoney' } { "CAST($q AS varchar(64))"; break }
      { $_ -in 'sql_variant', 'xml' } { "CAST($q AS nvarchar(max))"; break }
      default { $q }
    }
    if ($long -contains $b) {
      $exprs += "SUBSTRING($e, 1, $n) AS c$i"
      $cuts += "CASE WHEN DATALENGTH(SUBSTRING($e, $($n + 1), 1)) > 0 THEN '$i,' ELSE '' END"
    } else {
      $exprs += "$e AS c$i"
    }
  }
  if ($cuts.Count -gt 0) { $exprs += '(' + ($cuts -join ' + ') + ') AS x' }
  $orderBy = '(SELECT NULL)'
  if ($in.order) {
    $match = @($cols | Where-Object { [string]$_.name -ceq [string]$in.order }) | Select-Object -First 1
    if (-not $match) { Fail 'unknown_column' ('no column ' + $in.order); return }
    $orderBy = (Ident ([string]$match.name)) + $(if ([string]$in.dir -eq 'desc') { ' DESC' } else { ' ASC' })
  }
  $rows = JsonQuery ('SELECT ' + ($exprs -join ', ') + ' FROM ' + (Ident $table[1]) + '.' + (Ident $table[2]) + ' ORDER BY ' + $orderBy + ' OFFSET @o ROWS FETCH NEXT @n ROWS ONLY FOR JSON PATH, INCLUDE_NULL_VALUES') @{'@o' = [int64]$in.offset; '@n' = [int64]$in.limit + 1}
  Say ('{"columns":' + $colsJson + ',"rows":' + $rows + '}')
} catch {
  Fail 'sql_failed' $_.Exception.Message
} finally { $cn.Close() }
)PS";
}

// Joins `front`, the two variables and the shared script into one guest run, then sorts the answer
// into data or error. The raw output is returned beside the parsed answer because `front` may
// print a marked line of its own, as the port status script does for `run_vm_db`.
std::expected<ScriptAnswer, CommandError> run_database_script(VmDbContext& ctx, const GuestTarget& target,
                                                              std::string_view op, const json& input,
                                                              std::string_view front) {
  std::string script(front);
  // Both assignments must stand before the script body, which reads them. They come after `front`,
  // so nothing that `front` sets under the same names can reach the body.
  script += "$op = " + quote_powershell(op) + "\n";
  script += "$record = " + quote_powershell(vm_restore::kRecordPath) + "\n";
  script += database_script();
  // `repair` gets 5 minutes because its script alone may wait 3 minutes for the service to answer.
  // With 2 minutes the run would end before the script could report `sql_down`.
  const std::uint32_t minutes = op == "repair" ? 5 : 2;
  GuestAnswer output = TAVREL_TRY(ctx.hypervisor.run_in_guest(target.name, script, target.credential, minutes,
                                                               StandardInput().data(input.dump())));
  std::optional<GuestJson> answer;
  bool misshapen = false;  // JSON, but no object: read on, it would show as a site without databases
  // Three cases are told apart: an object is the answer, other valid JSON such as `[]` is
  // misshapen, and a missing line or unreadable JSON leaves both variables unset and ends as "gave
  // no answer".
  if (const auto line = GuestReader::first_marked_line(output, kDbMarker)) {
    auto parsed = GuestReader::json(*line);
    if (parsed && parsed->is_object()) answer = std::move(*parsed);
    else misshapen = parsed.has_value();
  }
  if (misshapen) return fail(exit_code::kUnexpected, target.name + "'s SQL Server answered in a shape the CLI cannot read: it is no JSON object");
  if (!answer) return fail(exit_code::kUnexpected, target.name + "'s SQL Server gave no answer");
  // An `error` member means the script ran but could not do its work. If the message is missing,
  // the code takes its place, so the error text is not left blank.
  if (const auto code = answer->text("error")) {
    // The guest's message is the error's whole text: within its line, so no line of it reads as the hint.
    const GuestText message = answer->text("message").value_or(*code);
    // The exit code starts as unexpected and becomes a refusal only for a database, table or
    // column that was not found, which the person can correct. `sql_down` and `sql_failed` stay
    // unexpected, and of these two only `sql_down` has a next step to offer, which is `repair`.
    int exit = exit_code::kUnexpected;
    std::optional<std::string> next;
    if (*code == "sql_down") next = shown_command({"tavrel", "vm", "db", "repair", target.name});
    if (*code == "unknown_database") {
      exit = exit_code::kRefused;
      next = shown_command({"tavrel", "vm", "db", "ls", target.name});
    }
    if (*code == "unknown_table" || *code == "unknown_column") exit = exit_code::kRefused;
    GuestRecord data;
    data.set("code", *code);
    CommandError error = with_error_data(new_command_error(exit, quote_guest_line(message)), data);
    error.next = next;
    return std::unexpected(std::move(error));
  }
  return ScriptAnswer{std::move(*answer), std::move(output)};
}

// ---- SQL Server's port ----------------------------------------------------------------------

std::string block_remote_addresses(std::string_view pc) {
  // Windows Firewall lets a block rule win over an allow rule, so the block rule must leave the PC
  // out of its ranges. The address is split at its last dot. With a last part of 7, the first
  // range ends at .6 and the second begins at .8. For last parts from 1 to 254 exactly that one
  // address is left out, and IPv6 is blocked as a whole.
  const auto dot = pc.rfind('.');
  std::string prefix = dot == std::string_view::npos ? std::string(pc) : std::string(pc.substr(0, dot));
  // The last part counts as 1 when there is no dot, or when what follows the dot is not a number
  // from 0 to 255.
  int number = 1;
  if (dot != std::string_view::npos) {
    std::string_view last = pc.substr(dot + 1);
    if (last.starts_with('+')) last.remove_prefix(1);
    // An unsigned 8-bit number: digits only, leading zeros allowed, at most 255.
    int parsed = 0;
    bool ok = !last.empty();
    // The test for more than 255 comes before the multiplication, so `parsed` never grows past
    // 2559 however long the text is. "007" gives 7. "300" passes the loop with 300 and is turned
    // down by the check after it, which leaves the default of 1.
    for (char c : last) {
      if (c < '0' || c > '9' || parsed > 255) ok = false;
      else parsed = parsed * 10 + (c - '0');
    }
    if (ok && parsed <= 255) number = parsed;
  }
  return "0.0.0.0-" + prefix + "." + std::to_string(std::max(number - 1, 0)) + "," + prefix + "." +
         std::to_string(std::min(number + 1, 255)) + "-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
}

// Writes one line of PowerShell that builds a rule object in the variable `var`. It does not put
// the rule into the firewall: the caller's script must still pass the variable to `$fw.Rules.Add`,
// and may set a Description before that.
std::string sql_firewall_rule(std::string_view var, std::string_view name, const std::optional<std::string>& local,
                              std::string_view remote, bool allow) {
  std::string v(var);
  // Direction 1 is inbound and protocol 6 is TCP. The protocol has to be set before the ports,
  // because the firewall object accepts port numbers only once the protocol is one that has ports.
  std::string line = v + " = New-Object -ComObject HNetCfg.FWRule; " + v + ".Name = " + quote_powershell(name) + "; " + v +
                     ".Grouping = " + quote_powershell(kOurGroup) + "; " + v + ".Direction = 1; " + v + ".Protocol = 6; " +
                     v + ".LocalPorts = '1433'; ";
  // Without a local address the rule holds for every address of the VM, which is what the block
  // rule wants. The allow rule passes one, so it opens the port on that address alone.
  if (local) line += v + ".LocalAddresses = " + quote_powershell(*local) + "; ";
  // Action 1 allows and 0 blocks. The profile mask 0x7FFFFFFF stands for all network profiles, so
  // the rule still applies when Windows sorts the VM's network into another one.
  line += v + ".RemoteAddresses = " + quote_powershell(remote) + "; " + v + ".Action = " + (allow ? "1" : "0") + "; " + v +
          ".Profiles = 0x7FFFFFFF; " + v + ".Enabled = $true\n";
  return line;
}

namespace {

// Shared beginning of the open, status and close scripts. It leaves behind `$fw`, `$block`,
// `$allow`, `$record` and `$held`, plus the functions `Get-Rule`, `Remove-Ours` and `Desc`. What
// must outlast a run is kept in the block rule's Description: whether `vm db` holds the port open,
// and which rules were set aside.
std::string firewall_prelude() {
  const std::string block = quote_powershell(kBlockRule), allow = quote_powershell(kAllowRule);
  // `Item` throws for an unknown name, so `Get-Rule` turns that into null. Several rules can share
  // one name and a removal may take just one, hence the loop, with 10 rounds as its end. The text
  // 'tavrel-disabled: ' is 17 characters long, which is the 17 in `Substring`: the description
  // "tavrel-held: vm db; tavrel-disabled: A,B" gives `$held` true and `$record` A and B.
  return "$fw = New-Object -ComObject HNetCfg.FwPolicy2\n"
         "function Get-Rule([string]$n) { try { return $fw.Rules.Item($n) } catch { return $null } }\n"
         "function Remove-Ours { foreach ($n in @(" + block + ", " + allow +
         ")) { $i = 0; while ((Get-Rule $n) -and $i -lt 10) { $fw.Rules.Remove($n); $i++ } } }\n"
         "$block = Get-Rule " + block + "\n"
         "$allow = Get-Rule " + allow + "\n"
         "$record = @(); $held = $false\n"
         "function Desc { $(if ($held) { 'tavrel-held: vm db; ' } else { '' }) + 'tavrel-disabled: ' + ($record -join ',') }\n"
         "if ($block) {\n"
         "  $d = [string]$block.Description\n"
         "  if ($d.Contains('tavrel-held: vm db; ')) { $held = $true }\n"
         "  $k = $d.IndexOf('tavrel-disabled: ')\n"
         "  if ($k -ge 0) { $record = @($d.Substring($k + 17).Trim().Split(',') | ForEach-Object { $_.Trim() } | Where-Object { $_ }) }\n"
         "}\n";
}

// Matches rules that are still enabled only. Once they are set aside, a second run finds none, so
// their names must be carried forward from the stored record and cannot be found afresh.
std::string image_rules_filter() {
  return "$fw.Rules | Where-Object { $_.Grouping -eq " + quote_powershell(kImageGroup) + " -and $_.Name -eq " +
         quote_powershell(kImageRule) + " -and $_.Enabled }";
}

}  // namespace

// Adds the pair of rules if needed, then sets the image's own rule aside. Its name is written into
// the Description before it is disabled, so if the script stops in between, a later close still
// knows what to turn on again.
SqlPortScript open_sql_port(bool held) {
  std::string s = "$ErrorActionPreference = 'Stop'\n" + firewall_prelude();
  // Placed after the prelude, which sets `$held` from the stored description. It only ever turns
  // the hold on: opening with `held` false keeps a hold that `vm db` recorded earlier.
  if (held) s += "$held = $true\n";
  // The state is `kept` only if both rules exist. If one is missing, what remains is removed and
  // both are built anew; the old record and hold survive this because the prelude has already read
  // them into variables. `$block` is then looked up again, since the Description is written once
  // more below and must go to the rule now in the firewall.
  s += "$state = 'kept'\n"
       "if (-not $block -or -not $allow) {\n"
       "  Remove-Ours\n  " +
       sql_firewall_rule("$b", kBlockRule, std::nullopt, block_remote_addresses(kPcAddress), false) +
       "  $b.Description = (Desc)\n  $fw.Rules.Add($b)\n  " +
       sql_firewall_rule("$a", kAllowRule, std::string(kSqlHost), kPcAddress, true) +
       "  $fw.Rules.Add($a)\n  $block = Get-Rule " + quote_powershell(kBlockRule) +
       "\n  $state = 'opened'\n}\n"
       "$image = @(" + image_rules_filter() + ")\n"
       "foreach ($r in $image) { if ($record -notcontains $r.Name) { $record += $r.Name } }\n"
       "$block.Description = (Desc)\n"
       "foreach ($r in $image) { $r.Enabled = $false }\n"
       "Write-Output ('dev-site-sqlfw|' + $state + '|' + ($record -join ','))\n";
  return SqlPortScript(std::move(s));
}

// Turns the state word of the open script into a recorded step. The result is true if this run
// opened the port and false if it was open already, so a caller can tell whether the change is its
// own. Any other word is an error and records no step.
std::expected<bool, CommandError> record_sql_port_state(Output& out, std::string_view vm, const GuestText& state) {
  if (state != "opened" && state != "kept")
    return fail(exit_code::kUnexpected,
                "SQL Server's port in the local VM could not be opened to this PC (" + quote_guest_line(state) + ")");
  // The state goes into the step as one of this program's own two words, picked by comparison, so
  // the guest's text itself is not copied into the record.
  out.emit_keyed_step("dev.sql_firewall",
                      {{"port", 1433}, {"remote", kPcAddress}, {"rule", kAllowRule}, {"state", state == "opened" ? "opened" : "kept"}},
                      "SQL Server in local VM " + std::string(vm) + " answers this PC (" + std::string(kPcAddress) +
                          ") on TCP 1433 only" + (state == "kept" ? " (already open)" : ""));
  return state == "opened";
}

// The block `& { ... }` gives the script a scope of its own, so its variables, such as `$record`,
// do not leak into a script joined after it. A caught failure prints `unknown` and lets the rest
// run: a firewall that cannot be read does not stop the database list.
std::string sql_port_status_script() {
  return "& {\n  try {\n" + firewall_prelude() +
         "    $s = if ($block -and $allow) { 'open' } else { 'closed' }\n"
         "    Write-Output ('dev-site-sqlfw|' + $s + '|' + $(if ($held) { 'held' } else { '' }))\n"
         "  } catch { Write-Output 'dev-site-sqlfw|unknown|' }\n}\n";
}

// The script ends in one of three states: `absent` when neither rule exists, `waiting` when route
// files of development runs still need the port, and `closed` once the rules are gone. `action` is
// inserted after the prelude and before the route check, so it can use `$block`, `$held` and
// `$record`, and it takes effect even when the answer is `waiting`.
SqlPortScript close_sql_port_script(std::string_view action) {
  // `$routesDir` has to be set by the text ahead of the route check. Names are tested again with
  // `EndsWith` because a Windows filter with a three-letter extension also matches longer ones,
  // such as .ymlx. The image's rules are turned on before this program's are removed, so one of
  // the two sets is in force throughout.
  return SqlPortScript("$ErrorActionPreference = 'Stop'\n" + prepare_traefik_folder(false) + firewall_prelude() +
         "if (-not $block -and -not $allow) { Write-Output 'dev-site-sqlfw|absent|'; return }\n" + std::string(action) +
         "\n"
         "$routes = @()\n"
         "if (Test-Path -LiteralPath $routesDir -PathType Container) { $routes = @(Get-ChildItem -LiteralPath $routesDir"
         " -Filter 'tavrel-dev-*.yml' -ErrorAction SilentlyContinue | Where-Object { $_.Name.EndsWith('.yml') } |"
         " ForEach-Object { $_.Name }) }\n"
         "if ($routes.Count -gt 0) { Write-Output ('dev-site-sqlfw|waiting|' + ($routes -join ',')); return }\n"
         // Only the image's rules go back on: a rule of another group is not this program's to enable.
         "foreach ($r in @($fw.Rules | Where-Object { $_.Grouping -eq " + quote_powershell(kImageGroup) +
         " -and ($_.Name -eq " + quote_powershell(kImageRule) + " -or $record -contains $_.Name) })) { $r.Enabled = $true }\n"
         "Remove-Ours\n"
         "Write-Output ('dev-site-sqlfw|closed|' + ($record -join ','))\n");
}

// The lock must belong to the VM that the guest session talks to. The names are compared before
// anything runs, so holding one VM's lock cannot lead to a change in another.
std::expected<GuestAnswer, CommandError> run_sql_port_script(const VmLock& held, TimedGuest& guest,
                                                             const SqlPortScript& script) {
  if (held.name() != guest.vm())
    return fail(exit_code::kUnexpected, "cannot change SQL Server's port in " + std::string(guest.vm()) +
                                            " while holding " + held.name());
  return guest.run("sql_firewall", script.text_);
}

// The lock parameter makes the caller hold one, but its name is not compared here: the batch has
// to be for the VM whose lock is passed. `halt` is handed on unchanged to the step.
GuestBatchStep sql_port_batch_step(const VmLock&, const SqlPortScript& script, bool halt) {
  return GuestBatchStep{"sql_firewall", script.text_, {}, std::nullopt, halt};
}

// `open` has three values: true, false, and null for a state that could not be read. Readers must
// not take null for closed.
json sql_port_access(std::optional<bool> open, bool held) {
  return json{{"from", kPcAddress}, {"held", held}, {"open", open ? json(*open) : json(nullptr)}, {"port", kSqlPort}};
}

namespace {
// The state and the rest of the first firewall line, read as every marker line is; none without one.
std::optional<std::pair<GuestText, GuestText>> firewall_line(const GuestAnswer& output) {
  auto line = find_marker_line(output, kFwMarker);
  if (!line) return std::nullopt;
  // For a line "dev-site-sqlfw|closed|A,B" the pair is "closed" and "A,B". What the second part
  // means depends on the script: a hold for the status script, rule names or route files for the
  // others.
  return std::pair{std::move(line->value), std::move(line->detail)};
}
}  // namespace

// Runs an open or close script and returns its state with the detail. A run that leaves no marked
// line is an error even if it ended well, because the port's state is then unknown and must not be
// reported as changed.
std::expected<std::pair<GuestText, GuestText>, CommandError> run_sql_port_step(const VmLock& held, VmDbContext& ctx,
                                                                                  const GuestTarget& target,
                                                                                  const SqlPortScript& script) {
  TimedGuest guest(ctx.hypervisor, target.name, target.credential, ctx.clock, ctx.guest_timings);
  const GuestAnswer out = TAVREL_TRY(run_sql_port_script(held, guest, script));
  auto line = firewall_line(out);
  if (!line) return fail(exit_code::kUnexpected, "the VM did not say what became of SQL Server's port for this PC");
  return std::move(*line);
}

// Reads the output of the status script. Only `open` and `closed` count as known; a missing line,
// `unknown` or any other word gives a null `open`. The hold is trimmed before the comparison since
// it is the last thing on its line.
json read_sql_firewall_state(const GuestAnswer& output) {
  auto line = firewall_line(output);
  if (!line) return sql_port_access(std::nullopt, false);
  if (line->first == "open") return sql_port_access(true, GuestReader::trimmed(line->second) == "held");
  if (line->first == "closed") return sql_port_access(false, false);
  return sql_port_access(std::nullopt, false);
}

namespace {

// The access line from what the record says: whether the port is open to this PC, held by
// `vm db`, waiting for a run's end, and from which address.
std::string sql_access_line(std::optional<bool> open, bool held, bool waiting, const std::string& from) {
  // The order of the tests decides the wording. An unknown state comes first because `*open` may
  // not be read without a value, and waiting comes before held because then the end of a run
  // closes the port, not another command.
  if (!open) return "TCP 1433: the VM did not say whether this PC reaches it\n";
  if (!*open) return "TCP 1433 closed to this PC: `tavrel vm db connect` opens it to this PC alone\n";
  if (waiting) return "TCP 1433 stays open to this PC (" + from + ") while tavrel dev runs: its end closes it\n";
  if (held) return "TCP 1433 open to this PC (" + from + ") alone, until `tavrel vm db close`\n";
  return "TCP 1433 open to this PC (" + from + ") while tavrel dev runs\n";
}

}  // namespace

// Takes the access as this program's JSON, while `render_vm_databases` passes the same line its
// parts from a record. Comparing `held` with `json(true)` makes a missing or non-boolean member
// count as not held instead of throwing.
std::string render_sql_access(const json& access) {
  const json& open = records::member_or_null(access, "open");
  return sql_access_line(open.is_boolean() ? std::optional<bool>(open.get<bool>()) : std::nullopt,
                         records::member_or_null(access, "held") == json(true), text_or(access, "state", "") == "waiting",
                         text_or(access, "from", "this PC"));
}

// ---- reads ----------------------------------------------------------------------------------

std::expected<GuestRecord, CommandError> run_vm_db(VmDbContext& ctx, const std::optional<std::string>& name,
                                                   std::string_view op) {
  // Serves both `ls` and `repair`, which differ only in the operation word sent to the guest;
  // either way the script ends by listing the databases.
  const GuestTarget target = TAVREL_TRY(resolve_vm_database(ctx, name));
  // The port's status is read in the same guest run as the databases: one script prints two marked
  // lines. The database line is in `answer.answer`, and the firewall line is taken from
  // `answer.output` further down.
  auto answer = TAVREL_TRY(run_database_script(ctx, target, op, json::object(), sql_port_status_script()));
  const auto listed = answer.answer.member("databases");
  const auto restored = answer.answer.member("restored");
  const auto& catalogue = devkit::builtin_app_catalog();
  GuestRecord databases = GuestRecord::list();
  // A missing or misshapen list is read as an empty one, so the record still has a `databases`
  // array. Entries that are no objects are passed on as they came, without the added members.
  for (const GuestJson& db : listed && listed->is_array() ? listed->items() : std::vector<GuestJson>{}) {
    if (!db.is_object()) {
      databases.push(db);
      continue;
    }
    GuestRecord entry = GuestRecord::of(db);
    // Both members are set to null first, so every database entry has them even when no restore
    // and no app is found for it.
    entry.set_own("restored", nullptr);
    entry.set_own("app", nullptr);
    if (const auto name = db.text("name")) {
      // What a restore put there, kept in the guest under the database's name.
      if (restored && restored->is_object()) {
        // The restore record is an object keyed by database name. The comparison is exact, and the
        // search ends at the first entry that fits.
        for (const auto& [key, r] : restored->members()) {
          if (!(key == *name) || !r.is_object()) continue;
          GuestRecord kept;
          // Copies three members, one under a new name: `header_database` becomes `from_database`.
          // A missing one is written as null, so the shape stays the same for every restore.
          for (const auto& [from, to] : {std::pair{"file", "file"}, {"at", "at"}, {"header_database", "from_database"}}) {
            if (const auto value = r.member(from)) kept.set(to, *value);
            else kept.set_own(to, nullptr);
          }
          const bool has_point = r.has("point") && !r.member("point")->is_null();
          // A record without `done` counts as complete; only an explicit false marks a restore
          // that did not finish.
          kept.set_own("complete", r.boolean("done").value_or(true));
          // A restore point wins over everything else: with `point` set and `created` true the
          // result is `restore_point`. Without a point, `created` true gives `drop`, since the
          // database was not there before, and otherwise there is nothing to go back to.
          kept.set_own("undo", has_point ? "restore_point" : r.boolean("created").value_or(false) ? "drop" : "none");
          entry.set("restored", kept);
          break;
        }
      }
      // The catalogue names its databases plainly: a name of another form is no app's.
      if (const auto plain = name->checked(GuestWord::kPlainName))
        if (auto owner = devkit::find_app_by_database(catalogue, *plain)) entry.set_own("app", owner->first->app);
    }
    databases.push(entry);
  }
  GuestRecord record;
  // In these records `set_own` takes values this program has itself, such as names it was given,
  // numbers and flags, while `set` takes what came from the guest. Keep the two apart when adding
  // members.
  record.set_own("vm", target.name);
  record.set_own("host", kSqlHost);
  record.set_own("port", kSqlPort);
  record.set("databases", databases);
  record.set_own("access", read_sql_firewall_state(answer.output));
  return record;
}

// Works from the finished record, so the text shows what the JSON result holds. The VM's name and
// the address are checked for their form when read back, and replaced by "?" or "this PC" if they
// do not fit.
std::string render_vm_databases(const GuestJson& record) {
  const auto vm = record.text("vm");
  std::string out = (vm ? vm->checked(GuestWord::kVmName).value_or("?") : "?") + ": " + std::string(kSqlHost) + ":" +
                    std::to_string(kSqlPort) + "\n";
  // The access is the program's own reading of the guest's firewall: flags and this PC's address.
  const auto access = record.member("access");
  const auto from = access ? access->text("from") : std::nullopt;
  out += sql_access_line(access ? access->boolean("open") : std::nullopt, access && access->boolean("held").value_or(false),
                         access && access->text("state") && *access->text("state") == "waiting",
                         from ? from->checked(GuestWord::kToken).value_or("this PC") : "this PC");
  const auto dbs = record.member("databases");
  if (!dbs || !dbs->is_array() || dbs->items().empty()) return out + "no user databases\n";
  return out + render_text_table({"NAME", "STATE", "SIZE"}, db::database_rows(record));
}

// No `front` is passed, so the guest run prints the database line alone. If the answer has no
// `tables` member, null is recorded, which stays distinct from the empty array of a database
// without tables.
std::expected<GuestRecord, CommandError> list_vm_tables(VmDbContext& ctx, const std::optional<std::string>& vm,
                                                        const std::string& database) {
  const GuestTarget target = TAVREL_TRY(resolve_vm_database(ctx, vm));
  auto answer = TAVREL_TRY(run_database_script(ctx, target, "tables", json{{"database", database}}, ""));
  GuestRecord record;
  record.set_own("vm", target.name);
  record.set_own("database", database);
  if (const auto tables = answer.answer.member("tables")) record.set("tables", *tables);
  else record.set_own("tables", nullptr);
  return record;
}

// Copies just these four members, so `base`, which the script also sends for its own choice of
// conversion, does not reach the result. A missing member becomes null.
GuestRecord vm_db_column(const GuestJson& column) {
  GuestRecord out;
  for (const char* key : {"name", "nullable", "pk", "type"}) {
    if (const auto value = column.member(key)) out.set(key, *value);
    else out.set_own(key, nullptr);
  }
  return out;
}

// Reads the row's `x` list into sorted column indexes. Anything that is no number, lies beyond the
// columns or repeats is dropped: with 4 columns, "3,1,3,9" gives 1 and 3. A row without `x` had
// nothing cut by the guest.
std::vector<std::size_t> vm_db_cut_columns(const GuestJson& row, std::size_t columns) {
  std::vector<std::size_t> cut;
  const auto listed = row.text("x");
  if (!listed) return cut;
  for (const GuestText& piece : GuestReader::fields(*listed, ',')) {
    const auto i = GuestReader::unsigned_number(piece);
    if (i && *i < columns && std::find(cut.begin(), cut.end(), *i) == cut.end()) cut.push_back(static_cast<std::size_t>(*i));
  }
  std::sort(cut.begin(), cut.end());
  return cut;
}

// Checks the table's name, asks the guest for one page, and rebuilds the rows as arrays in column
// order. The guest names its cells c0, c1 and so on, so position is the only link between a cell
// and its column.
std::expected<GuestRecord, CommandError> read_vm_rows(VmDbContext& ctx, const std::optional<std::string>& vm,
                                               const std::string& database, const std::string& table, const Page& page) {
  // The split is at the first dot, so "dbo.a.b" means table "a.b" in schema "dbo". A name without
  // a dot, or with nothing before or after it, is refused before the VM is contacted.
  const auto dot = table.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == table.size())
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "`" + table + "` is not <schema>.<table>"),
                               "tavrel db tables <database> lists them, e.g. dbo.Individual"));
  // Without a limit the page has 100 rows. Other values are brought into 1 to 1000 without an
  // error: 0 becomes 1 and 5000 becomes 1000.
  std::uint64_t limit = page.limit.value_or(100);
  limit = std::clamp<std::uint64_t>(limit, 1, 1000);
  const GuestTarget target = TAVREL_TRY(resolve_vm_database(ctx, vm));
  // Everything the person typed travels as JSON on standard input and is not pasted into the
  // script's text. A null `order` makes the guest read without a sort column, and `dir` is then
  // not looked at.
  const json input{{"database", database},
                   {"schema", table.substr(0, dot)},
                   {"table", table.substr(dot + 1)},
                   {"limit", limit},
                   {"offset", page.offset},
                   {"order", page.order ? json(*page.order) : json(nullptr)},
                   {"dir", page.dir ? json(*page.dir) : json(nullptr)},
                   {"cell_chars", kCellChars}};
  auto answer = TAVREL_TRY(run_database_script(ctx, target, "rows", input, ""));
  GuestRecord columns = GuestRecord::list(), rows = GuestRecord::list(), cut = GuestRecord::list();
  // A column without a readable name still takes its place in this list. Leaving it out would
  // shift every later index, and cells would appear under the wrong column.
  std::vector<std::optional<GuestText>> names;
  if (const auto listed = answer.answer.member("columns"); listed && listed->is_array()) {
    for (const GuestJson& c : listed->items()) {
      columns.push(vm_db_column(c));
      names.push_back(c.text("name"));
    }
  }
  bool truncated = false;
  if (const auto listed = answer.answer.member("rows"); listed && listed->is_array()) {
    // With a limit of 100 the guest sends up to 101 rows. The 101st finds 100 rows kept, sets
    // `truncated` and ends the loop without being stored.
    for (const GuestJson& r : listed->items()) {
      // The page's one more row only says that more exist; a guest that sends more is not kept.
      if (rows.size() == limit) {
        truncated = true;
        break;
      }
      GuestRecord values = GuestRecord::list();
      std::vector<std::size_t> cut_here = vm_db_cut_columns(r, names.size());
      // The loop goes over the columns and not over the row's members, so each row has exactly one
      // value per column. A cell the guest left out becomes null, and members that match no column
      // are ignored.
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto value = r.member("c" + std::to_string(i));
        const auto text = value ? value->text() : std::nullopt;
        // The cell limit is applied here once more, whatever the guest did. A text that still has
        // to be shortened is added to the cut list unless the guest had already named it.
        const auto shortened = text ? GuestReader::first_characters(*text, kCellChars) : std::nullopt;
        if (shortened) {
          values.push(*shortened);
          if (std::find(cut_here.begin(), cut_here.end(), i) == cut_here.end()) cut_here.push_back(i);
        } else if (value) {
          values.push(*value);
        } else {
          values.push_own(nullptr);
        }
      }
      // Columns found here were added at the end of the list, so it is sorted again to keep the
      // entries in column order.
      std::sort(cut_here.begin(), cut_here.end());
      for (std::size_t i : cut_here) {
        // The row number is the count of rows kept so far, which is this row's index from 0. That
        // holds only because the row itself is pushed after this loop.
        GuestRecord where;
        where.set_own("row", rows.size());
        if (names[i]) where.set("column", *names[i]);
        else where.set_own("column", "");
        cut.push(where);
      }
      rows.push(values);
    }
  }
  const std::size_t count = rows.size();
  GuestRecord record;
  record.set_own("vm", target.name);
  record.set_own("database", database);
  record.set_own("table", table);
  record.set("columns", columns);
  record.set("rows", rows);
  record.set_own("row_count", count);
  record.set_own("truncated", truncated);
  record.set("cut", cut);
  record.set_own("cell_chars", kCellChars);
  return record;
}

// ---- connection strings ---------------------------------------------------------------------

namespace {
// Feeds both the accepted values of `--format` and the `formats` member of the result. The last
// branch of `connect_vm_database` takes any format without a branch of its own for one of the
// string forms, so a new name here needs either a branch there or an entry in the list below.
constexpr const char* kFormats[] = {"text", "odbc", "jdbc", "dotnet", "sqlalchemy", "env", "password", "json"};
constexpr const char* kStringForms[] = {"dotnet", "jdbc", "odbc", "sqlalchemy"};
}  // namespace

// Gives no value for a name outside the four string forms, so `text`, `env`, `password` and `json`
// are for the caller to handle.
std::optional<std::string> connection_form(std::string_view form, std::string_view database, std::string_view login,
                                           std::string_view password) {
  // The development runs' renderer, given the person's own login.
  if (std::find(std::begin(kStringForms), std::end(kStringForms), form) == std::end(kStringForms)) return std::nullopt;
  return service_odbc_string(database, form, LocalSiteLogin{std::string(login), std::string(password)});
}

// Each text value is quoted where a shell would need it, so a password with special characters
// comes through when the lines are sourced. The port is a plain number and needs no quoting.
std::string render_sql_env(std::string_view database, std::string_view login, std::string_view password) {
  return "TAVREL_DB_HOST=" + shell_quote_if_needed(kSqlHost) + "\nTAVREL_DB_PORT=" + std::to_string(kSqlPort) +
         "\nTAVREL_DB_NAME=" + shell_quote_if_needed(database) + "\nTAVREL_DB_USER=" + shell_quote_if_needed(login) +
         "\nTAVREL_DB_PASSWORD=" + shell_quote_if_needed(password) + "\n";
}

// ---- the person's login and the connection --------------------------------------------------

std::expected<PersonLogin, CommandError> ensure_person_sql_login(const VmLock& held, VmDbContext& ctx,
                                                                 const GuestTarget& target) {
  const auto kind = vm_restore::person_login_kind();
  // The kept login is read, given to the guest and kept again under the act's hold of the VM.
  auto plan = TAVREL_TRY(vm_restore::prepare_sql_login(held, ctx.hypervisor, ctx.root, kind, {},
                                                       vm_restore::person_sql_login_name(ctx.user)));
  auto outcome = TAVREL_TRY(vm_restore::run_sql_login(ctx.hypervisor, target.credential, 2, plan));
  // Login and password come from the prepared plan, the rest from what the guest reported. `owned`
  // is the list of databases that `connect_vm_database` checks a requested name against.
  return PersonLogin{plan.login, plan.password, outcome.owned, outcome.created, outcome.restarted, outcome.granted};
}

// The steps depend on each other: resolve the VM, lock it, ensure the login, check the database
// against what that login owns, and only then touch the port. A mistyped database name is thus
// refused while the port is still as it was.
std::expected<Connection, CommandError> connect_vm_database(VmDbContext& ctx, const std::vector<std::string>& words,
                                                            std::string_view format, bool open_port) {
  std::optional<std::string> vm, database;
  // A single word is ambiguous: it is the VM if a kept VM has that name, otherwise a database of
  // the default VM. So a database that shares its name with a VM can be reached only by giving
  // both words. Words after the second are not looked at here; the parser has refused them.
  if (words.size() == 1) {
    bool is_vm = false;
    for (const auto& record : list_vm_records(ctx.root)) is_vm = is_vm || record.name == words[0];
    (is_vm ? vm : database) = words[0];
  } else if (words.size() >= 2) {
    vm = words[0];
    database = words[1];
  }
  const GuestTarget target = TAVREL_TRY(resolve_vm_database(ctx, vm));
  // The login and the port are one act on the VM: another run on it waits, or is refused as busy.
  const VmLock held = TAVREL_TRY(lock_vm(ctx.root, target.name, ctx.lock_wait));
  const PersonLogin login = TAVREL_TRY(ensure_person_sql_login(held, ctx, target));
  // `master` is a system database and not in the list of owned user databases, so naming it would
  // fail the check below. It is treated as no database named, and `master` is filled in again
  // further down.
  if (database && ascii_iequal(*database, "master")) database.reset();
  // This comparison is exact in upper and lower case, unlike the one for `master` above.
  if (database && std::find(login.owned.begin(), login.owned.end(), *database) == login.owned.end()) {
    CommandError error = refuse_with_code(exit_code::kRefused, "unknown_database",
                                          target.name + " has no online user database " + *database);
    error.next = shown_command({"tavrel", "vm", "db", "ls", target.name});
    return std::unexpected(std::move(error));
  }
  json access;
  if (open_port) {
    // Opening with a hold marks the port as wanted by `vm db`, which the access line shows as open
    // until `tavrel vm db close`.
    const auto line = TAVREL_TRY(run_sql_port_step(held, ctx, target, open_sql_port(true)));
    if (line.first != "kept" && line.first != "opened")
      return fail(exit_code::kUnexpected,
                  "SQL Server's port in " + target.name + " could not be opened to this PC (" + quote_guest_line(line.first) + ")");
    access = sql_port_access(true, true);
    access["state"] = line.first == "kept" ? "kept" : "opened";
  } else {
    // With `--login-only` the port is only looked at, so the access in the result may say closed
    // or unknown.
    const GuestAnswer out = TAVREL_TRY(ctx.hypervisor.run_in_guest(target.name, sql_port_status_script(), target.credential, 2, std::nullopt));
    access = read_sql_firewall_state(out);
  }
  const std::string db = database.value_or("master");
  json strings = json::object();
  // All four strings are built whatever the format. The result can be read without a check because
  // each form comes from the same list that `connection_form` tests.
  for (const char* form : kStringForms) strings[form] = *connection_form(form, db, login.login, login.password);
  // The password is deliberately not among these members. It enters the data only through the
  // `json` format or as part of `value` below, so under `text` the data carries none although the
  // text does.
  json data{{"vm", target.name},
            {"host", kSqlHost},
            {"port", kSqlPort},
            {"database", db},
            {"user", login.login},
            {"owned", GuestRecord::list(login.owned)},
            {"created", login.created},
            {"restarted", login.restarted},
            {"trust_server_certificate", true},
            {"formats", kFormats},
            {"access", access}};
  std::string text;
  if (format == "text") {
    text = target.name + "'s SQL Server, your own login (kept on this PC)\n";
    text += pad_right("host", 9) + std::string(kSqlHost) + "\n";
    text += pad_right("port", 9) + std::to_string(kSqlPort) + "\n";
    text += pad_right("database", 9) + db + "\n";
    text += pad_right("user", 9) + login.login + "\n";
    text += pad_right("password", 9) + login.password + "\n";
    text += pad_right("owner of", 9) + (login.owned.empty() ? std::string("no database yet") : quote_guest_list(login.owned, ", ")) + "\n";
    text += "\nconnection strings:\n";
    for (const char* form : kStringForms) text += "  " + pad_right(form, 10) + " " + strings[form].get<std::string>() + "\n";
    text += "\naccess: " + render_sql_access(access);
    text += "\nTLS: the VM's SQL Server has its own certificate: TrustServerCertificate is on (the VM answers this PC only).\n";
    return Connection{std::move(data), std::move(text)};
  }
  if (format == "json") {
    data["password"] = login.password;
    data["strings"] = strings;
    // The text is written out before `data` is moved into the result; a dump after the move would
    // have nothing left to show.
    std::string whole = data.dump(2) + "\n";
    return Connection{std::move(data), std::move(whole)};
  }
  // What remains is `password`, `env` or a string form. The last branch counts on the grammar
  // having limited the format: an unknown name would find null in `strings`, and `get` would
  // throw.
  if (format == "password") text = login.password;
  else if (format == "env") text = render_sql_env(db, login.login, login.password);
  else text = strings[std::string(format)].get<std::string>();
  // `value` loses the blanks and line ends at its end, so a program reading the JSON gets the bare
  // string, while the printed text below is made to end in a newline. This matters for `env`,
  // whose text already ends in one.
  std::string value = text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r' || value.back() == '\t'))
    value.pop_back();
  data["format"] = format;
  data["value"] = value;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return Connection{std::move(data), std::move(text)};
}

// Takes the VM's lock like connecting does, so opening and closing cannot overlap. A run of
// `tavrel dev` that still has routes keeps the port open, which is reported as `waiting` and not
// as an error.
std::expected<Connection, CommandError> close_vm_database(VmDbContext& ctx, const std::optional<std::string>& name) {
  const GuestTarget target = TAVREL_TRY(resolve_vm_database(ctx, name));
  const VmLock held = TAVREL_TRY(lock_vm(ctx.root, target.name, ctx.lock_wait));
  const auto line = TAVREL_TRY(run_sql_port_step(held, ctx, target, close_sql_port_script(kDropHoldAction)));
  const bool waiting = line.first == "waiting";
  // Only `waiting` means the port is still open; `closed` and `absent` both show it as closed.
  // `shown` holds this program's own words for the text line, while `access` below carries the
  // state as the guest gave it.
  json shown = sql_port_access(waiting, false);
  if (waiting) shown["state"] = "waiting";
  GuestRecord access = GuestRecord::of_own(shown);
  access.set("state", line.first);
  GuestRecord data = GuestRecord::of_own({{"vm", target.name}});
  data.set("state", line.first);
  if (waiting) {
    // In the `waiting` state the detail is the comma-joined list of route files that keep the port
    // open. In the `closed` state it holds rule names instead, so it is read as routes in this
    // branch only.
    const std::vector<GuestText> routes = GuestReader::list(line.second, ',');
    access.set("routes", routes);
    data.set("routes", routes);
  }
  data.set("access", access);
  return Connection{data, target.name + ": " + render_sql_access(shown)};
}

// ---- command line ---------------------------------------------------------------------------

void add_vm_db_grammar(Command& db) {
  const char* vm_help = "The VM's name (default: your only VM)";
  db.with_subcommand(Command("ls", "The user databases of the VM's SQL Server: name, state, size (read-only)")
                         .with_arg(Arg::positional_arg("name", "NAME", vm_help)));
  // The accepted values are taken from `kFormats`, so the grammar turns away any other format
  // before `connect_vm_database` sees it.
  std::vector<grammar::PossibleValue> formats;
  for (const char* f : kFormats) formats.push_back({f, "", false});
  db.with_subcommand(
      Command("connect", "Your own SQL login on the VM's SQL Server, db_owner of its databases (made once, kept on this PC)")
          .with_long_about("Your own SQL login on the VM's SQL Server, db_owner of its databases (made once, kept on this "
                           "PC)\n\nPrints host, port, user, password and ready-to-paste connection strings "
                           "(TrustServerCertificate: the VM's certificate is its own). Safe to repeat: the login is made "
                           "again when the VM was, and given the databases restored since. Under --json the password is "
                           "left out unless --format names a form that carries it.")
          .with_arg(Arg::positional_arg("targets", "VM|DATABASE",
                                        "[<vm>] [<database>]: a VM's name (default: your only VM), then a database "
                                        "(`tavrel vm db ls`)")
                        .with_append())
          .with_arg(Arg::option("format", "format", "FORMAT",
                                "Print only this: text (default), odbc, jdbc, dotnet, sqlalchemy, env (TAVREL_DB_* lines), "
                                "password or json")
                        .with_values(formats)
                        .with_default("text"))
          .with_arg(Arg::flag("login_only", "login-only",
                              "Only the login: SQL Server's port is left as it is (by default it is opened to this PC "
                              "alone, until `tavrel vm db close`)")));
  db.with_subcommand(Command("close", "Close SQL Server's port to this PC again (`connect` opened it); a run of `tavrel dev` keeps it until its end")
                         .with_arg(Arg::positional_arg("name", "NAME", vm_help)));
  db.with_subcommand(Command("tables", "The tables of a database of the VM with their approximate rows (read-only)")
                         .with_arg(Arg::positional_arg("database", "DATABASE", "The database (`tavrel vm db ls`)").with_required())
                         .with_arg(Arg::option("vm", "vm", "VM", vm_help)));
  Command rows =
      Command("rows", "One page of a table's rows, read-only, in the table's own order unless --order is given")
          .with_long_about("One page of a table's rows, read-only, in the table's own order unless --order is given\n\n"
                           "A text cell longer than 4000 characters comes back cut there: the answer's `cut` lists "
                           "each one (row and column), and the table shows it ending in \u2026.")
          .with_arg(Arg::positional_arg("database", "DATABASE", "The database (`tavrel vm db ls`)").with_required())
          .with_arg(Arg::positional_arg("table", "TABLE", "The table as `schema.table` (`tavrel vm db tables <database>`)")
                        .with_required());
  // The page options are the ones `db rows` takes; the guest reads the offset as a signed
  // 64-bit number, so a larger one is refused by the grammar.
  db::add_page_args(rows);
  // Narrows an option that `add_page_args` has already added, so it must run after that call and
  // before `rows` is moved into its parent. The option is found by its id: if that changed, the
  // loop would match nothing and the limit would be gone without an error.
  for (Arg& arg : rows.args)
    if (arg.id == "offset") arg.with_unsigned_range(0, std::numeric_limits<std::int64_t>::max());
  rows.with_arg(Arg::option("vm", "vm", "VM", vm_help));
  db.with_subcommand(std::move(rows));
  db.with_subcommand(Command("repair", "Start the VM's SQL Server when it does not answer (its service set to start with Windows), then list")
                         .with_arg(Arg::positional_arg("name", "NAME", vm_help)));
}

// Fills in the change only for `repair`, with the VM's name if one was given. Any other word, or a
// command line that does not match, gives the default value and no error; `parse_vm_db_command` is
// the one to report that.
DbChange vm_db_change(const Matches& db) {
  auto matched = matched_subcommand(db);
  if (!matched || matched->first != "repair") return {};
  return DbChange{true, matched->second->value("name")};
}

// Turns the matches into one typed command before any VM is contacted, so usage errors come first.
// A subcommand added to the grammar needs a case here and a branch in `run_vm_db_command`.
std::expected<VmDbCommand, CommandError> parse_vm_db_command(const Matches& db) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(db));
  if (word == "ls") return Ls{sub->value("name")};
  if (word == "close") return Close{sub->value("name")};
  if (word == "repair") return Repair{sub->value("name")};
  if (word == "connect") {
    Connect connect;
    connect.targets = sub->values("targets");
    // The grammar takes any number of targets, so the limit of a VM and a database is kept here.
    // The third word is the one named in the error.
    if (connect.targets.size() > 2) return fail(usage_error("unexpected argument '" + connect.targets[2] + "' found"));
    connect.format = TAVREL_TRY(required_value(*sub, "format"));
    connect.login_only = sub->flag("login_only");
    return connect;
  }
  if (word == "tables") return Tables{TAVREL_TRY(required_value(*sub, "database")), sub->value("vm")};
  if (word == "rows") {
    Rows rows;
    rows.database = TAVREL_TRY(required_value(*sub, "database"));
    rows.table = TAVREL_TRY(required_value(*sub, "table"));
    rows.page = db::parse_page(*sub);
    rows.vm = sub->value("vm");
    return rows;
  }
  return fail(unknown_subcommand(word));
}

// Parses first, then tries each kind of command in turn; each branch builds a record and renders
// its text from it.
Outcome run_vm_db_command(const Matches& db, Output& out, const Env& env, Hypervisor& hypervisor, Clock& clock,
                          const std::filesystem::path& root) {
  const VmDbCommand command = TAVREL_TRY(parse_vm_db_command(db));
  VmDbContext ctx{hypervisor, clock, root, user_name(env)};
  if (const auto* ls = std::get_if<Ls>(&command)) {
    const GuestRecord record = TAVREL_TRY(run_vm_db(ctx, ls->name, "ls"));
    return out.emit_result(record, render_vm_databases(record.read()));
  }
  if (const auto* repair = std::get_if<Repair>(&command)) {
    GuestRecord record = TAVREL_TRY(run_vm_db(ctx, repair->name, "repair"));
    // Reached only if SQL Server answered in the end, because a failed repair has already returned
    // its error above.
    record.set_own("repaired", true);
    return out.emit_result(record, render_vm_databases(record.read()));
  }
  if (const auto* tables = std::get_if<Tables>(&command)) {
    const GuestRecord record = TAVREL_TRY(list_vm_tables(ctx, tables->vm, tables->database));
    const auto listed = record.read().member("tables");
    // If the record has no `tables` member, the renderer is given a JSON null to work with instead
    // of nothing.
    return out.emit_result(record, tavrel::db::render_db_tables(listed ? *listed : GuestReader::peer_json(nullptr)));
  }
  if (const auto* rows = std::get_if<Rows>(&command)) {
    // A missing offset becomes 0 here, while a missing limit is left open for `read_vm_rows`,
    // which fills in its default of 100.
    Page page;
    page.limit = rows->page.limit;
    page.offset = rows->page.offset.value_or(0);
    page.order = rows->page.order;
    page.dir = rows->page.dir;
    const GuestRecord record = TAVREL_TRY(read_vm_rows(ctx, rows->vm, rows->database, rows->table, page));
    return out.emit_result(record, tavrel::db::render_db_rows(record.read()));
  }
  if (const auto* connect = std::get_if<Connect>(&command)) {
    auto connection = TAVREL_TRY(connect_vm_database(ctx, connect->targets, connect->format, !connect->login_only));
    // The command exists to hand the person this password: its result is not masked.
    return out.emit_unmasked_result(connection.data, connection.text);
  }
  // `Close` is the only kind left at this point. A new kind without a branch above would arrive
  // here, and `std::get` would throw.
  auto closed = TAVREL_TRY(close_vm_database(ctx, std::get<Close>(command).name));
  return out.emit_result(closed.data, closed.text);
}

}  // namespace tavrel::vm_db
