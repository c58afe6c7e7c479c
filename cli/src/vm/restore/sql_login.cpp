// The kept SQL logins of a VM and the one guest script that makes them.

#include "cli/src/vm/restore/sql_login.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/vm/up/up_shared.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::vm_restore {

using nlohmann::json;

// Gives a VM's SQL Server a login whose name and password this computer keeps in a secret file. A
// run starts with a plan, made under the VM's lock from the kept file or with a new password;
// run_sql_login sends the plan to the guest script, reads its one marked answer line and only then
// writes the kept file. The plan carries the lock, so the file cannot change hands between that
// read and that write. The kind decides the file's stem and whether the databases are named by the
// caller or listed by the guest.
SqlLoginKind dev_login_kind() { return {"tavrel_dev", "sql-login", false}; }
// The name is empty because it depends on the user: when nothing is kept yet, prepare_sql_login
// has to be given one, for example from person_sql_login_name.
SqlLoginKind person_login_kind() { return {"", "person-sql-login", true}; }

// With the prefix the result has at most 64 characters. "José Pérez" gives "dev_jos__p_rez": one
// "_" for "é", one for the space, and one for the second "é".
std::string person_sql_login_name(std::string_view user) {
  std::string name;
  // Counted in characters: a user name with accented letters gets one "_" for each, not one per byte.
  for (std::size_t i = 0; i < user.size() && name.size() < 60;) {
    const char l = ascii_lower(user[i]);
    name.push_back((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') ? l : '_');
    // The step is at least one byte. With a length of 0 the same character would be repeated until
    // the name is full.
    i += std::max<std::size_t>(1, utf8_char_length(user, i));
  }
  // Trimming comes after the cut, so a name cut at 60 does not end in "_" either. When another
  // character exists, the search from the end finds one too, and the subtraction cannot go wrong.
  const auto first = name.find_first_not_of('_');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('_') - first + 1);
  return "dev_" + (name.empty() ? std::string("person") : name);
}

// The two kinds have different stems and so keep separate files in one VM folder.
std::filesystem::path kept_sql_login_path(const std::filesystem::path& root, const Hypervisor& hypervisor,
                                          std::string_view vm, const SqlLoginKind& kind) {
  const std::string users(hypervisor.users_file());
  const auto dot = users.rfind('.');
  // "users.xml" gives "xml". A leading dot alone, as in ".users", starts a hidden name and no
  // extension; ".." needs its own test because its last dot is at 1, not 0. A name that ends in a
  // dot leaves the extension empty, which the next line turns into "json".
  std::string ext = dot == std::string::npos || dot == 0 || users == ".." ? std::string() : users.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) ext = "json";
  return vm_dir(root, vm) / (kind.stem + "." + ext);
}

// Tells three cases apart: no file, a sound record, and a file that is there but cannot be used.
// The last must be an error, because callers answer "nothing kept" with a new login and password
// or with no renewal.
std::expected<std::optional<KeptLogin>, CommandError> read_kept_sql_login_file(Hypervisor& hypervisor,
                                                                              const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = link_status(path, ec);
  // Tested before ec, so an absent file is a plain empty result whatever the error code holds.
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<KeptLogin>{};
  // A record that is there but cannot be looked at is no record that is missing.
  if (ec) return fail(exit_code::kUnexpected, "cannot read " + path.string() + ": " + ec.message());
  const std::string text = TAVREL_TRY(hypervisor.read_secret(path));
  // The reader's words never quote the file's text (it holds a password).
  auto parsed = records::parse_json_strict(text);
  if (!parsed) return fail(exit_code::kUnexpected, path.string() + " is not what tavrel kept: not JSON");
  try {
    const json& v = *parsed;
    if (!v.is_object()) throw std::runtime_error("not an object");
    KeptLogin kept;
    // The messages thrown here name the field and not its value, since they end up in the error
    // shown to the user.
    if (!v.contains("login") || !v["login"].is_string()) throw std::runtime_error("missing field `login`");
    if (!v.contains("password") || !v["password"].is_string()) throw std::runtime_error("missing field `password`");
    kept.login = v["login"].get<std::string>();
    kept.password = v["password"].get<std::string>();
    // The list may be absent, which means no databases. A list of another type throws and is
    // reported below like any other bad record.
    if (v.contains("databases")) kept.databases = v["databases"].get<std::vector<std::string>>();
    return std::optional<KeptLogin>(std::move(kept));
  } catch (const std::exception& e) {
    std::string why = e.what();
    // The JSON library's own wording is replaced by a fixed one and does not reach the message.
    if (dynamic_cast<const json::type_error*>(&e)) why = "a field has the wrong type";
    return fail(exit_code::kUnexpected, path.string() + " is not what tavrel kept: " + why);
  }
}

// For callers that want only to look. It takes no lock, so what it returns may be outdated by the
// time it is used; a new password has to go through a plan.
std::expected<std::optional<KeptLogin>, CommandError> read_kept_sql_login(Hypervisor& hypervisor,
                                                                         const std::filesystem::path& root,
                                                                         std::string_view vm, const SqlLoginKind& kind) {
  return read_kept_sql_login_file(hypervisor, kept_sql_login_path(root, hypervisor, vm, kind));
}

std::expected<SqlLoginPlan, CommandError> prepare_sql_login(const VmLock& held, Hypervisor& hypervisor,
                                                            const std::filesystem::path& root, const SqlLoginKind& kind,
                                                            const std::vector<std::string>& databases,
                                                            std::string_view login) {
  // Checked before the kept file is read and before a password is made. Empty names and every
  // character outside this ASCII set are refused, for example "Sales]x" or "My Db". An empty list
  // passes.
  for (const auto& db : databases) {
    const bool plain = !db.empty() && std::all_of(db.begin(), db.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.';
    });
    if (!plain) return fail(exit_code::kIncomplete, db + " is not a plain database name");
  }
  SqlLoginPlan plan{held.share()};
  plan.kept_path = kept_sql_login_path(root, hypervisor, held.name(), kind);
  auto kept = TAVREL_TRY(read_kept_sql_login_file(hypervisor, plan.kept_path));
  // What is kept wins over the `login` argument. The password is reused too, so a repeated run
  // does not lock out programs that already hold it.
  if (kept) {
    plan.login = kept->login;
    plan.password = kept->password;
    plan.kept_databases = kept->databases;
  } else {
    plan.login = login.empty() ? kind.login : std::string(login);
    // The new password exists only in the plan until keep_sql_login writes it.
    plan.password = tavrel::generate_password();
  }
  // The databases asked for now stay apart from the kept ones: the script gets only these, and
  // keep_sql_login joins the two lists.
  plan.databases = databases;
  plan.all = kind.all;
  return plan;
}

StandardInput sql_login_input(const SqlLoginPlan& plan) {
  JsonWithSecrets body;
  // The slot has to be taken before the JSON is dumped: the body is built with what slot returns,
  // not with the password itself, and `dumped` receives the finished text.
  const std::string password = body.slot(InputSecret(plan.password));
  return StandardInput().json(
      body.dumped(json{{"all", plan.all}, {"databases", plan.databases}, {"login", plan.login}, {"password", password}}.dump()));
}

// Can be run again: an existing login gets the password and is enabled, an existing user or role
// membership is left alone. If the server accepts Windows logins only, the script sets LoginMode
// to 2 and restarts the service, which ends open connections, then tries every 5 seconds for about
// three minutes. With `all` it lists online, writable user databases, without snapshots and
// distributors. A database that is not found goes to `missing` and the loop continues. `granted`
// holds those newly given db_owner, `owned` each one found. The quoting functions are spliced in
// before their first use.
std::string sql_login_script() {
  // Names and the password reach SQL only as bracket identifiers ("]" doubled) and N'' literals
  // ("'" doubled); the password travels on standard input and in a short-lived file. -x: sqlcmd
  // would otherwise read "$(name)" inside a database name or a password as a scripting variable.
  return R"PS($ErrorActionPreference = 'Stop'
$in = $stdin | ConvertFrom-Json
function Q([string]$db, [string]$sql) {
  $f = Join-Path $env:TEMP ('sqllogin-' + [guid]::NewGuid().ToString() + '.sql')
  try {
    Set-Content -LiteralPath $f -Value ('SET NOCOUNT ON; ' + $sql) -Encoding UTF8
    return (Invoke-Native 'sqlcmd failed' { sqlcmd.exe -S localhost -E -b -x -h -1 -W -d $db -i $f })
  } finally { Remove-Item -LiteralPath $f -Force -ErrorAction SilentlyContinue }
}
)PS" + std::string(powershell::kSqlQuotingFunctions) + R"PS($restarted = $false
if (((Q 'master' "SELECT CAST(SERVERPROPERTY('IsIntegratedSecurityOnly') AS int)") | Out-String).Trim() -eq '1') {
  $inst = (Get-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL').MSSQLSERVER
  Set-ItemProperty -LiteralPath "HKLM:\SOFTWARE\Microsoft\Microsoft SQL Server\$inst\MSSQLServer" -Name LoginMode -Value 2
  Restart-Service -Name MSSQLSERVER -Force
  $deadline = (Get-Date).AddMinutes(3)
  while ($true) {
    try { Q 'master' 'SELECT 1' | Out-Null; break } catch {
      if ((Get-Date) -gt $deadline) { throw 'SQL Server did not answer after the restart' }
      Start-Sleep -Seconds 5
    }
  }
  $restarted = $true
}
$id = Ident ([string]$in.login)
$lit = Lit ([string]$in.login)
$pw = Lit ([string]$in.password)
$ans = Q 'master' "IF SUSER_ID($lit) IS NULL BEGIN CREATE LOGIN $id WITH PASSWORD = $pw, CHECK_POLICY = OFF; SELECT 'created' END ELSE BEGIN ALTER LOGIN $id WITH PASSWORD = $pw, CHECK_POLICY = OFF; ALTER LOGIN $id ENABLE; SELECT 'kept' END"
$created = (($ans | Out-String) -match 'created')
if ($in.all) {
  $dbs = @(Q 'master' 'SELECT name FROM sys.databases WHERE database_id > 4 AND state = 0 AND is_distributor = 0 AND source_database_id IS NULL AND is_read_only = 0' | ForEach-Object { "$_".Trim() } | Where-Object { $_ })
} else { $dbs = @($in.databases) }
$granted = @(); $missing = @(); $owned = @()
foreach ($db in $dbs) {
  $n = ((Q 'master' ('SELECT COUNT(*) FROM sys.databases WHERE name = ' + (Lit ([string]$db)))) | Out-String).Trim()
  if ($n -ne '1') { $missing += [string]$db; continue }
  $r = Q ([string]$db) "IF USER_ID($lit) IS NULL CREATE USER $id FOR LOGIN $id; IF ISNULL(IS_ROLEMEMBER('db_owner', $lit), 0) <> 1 BEGIN ALTER ROLE db_owner ADD MEMBER $id; SELECT 'granted' END ELSE SELECT 'had'"
  if (($r | Out-String) -match 'granted') { $granted += [string]$db }
  $owned += [string]$db
}
Write-Output ('tavrel-sql|' + (ConvertTo-Json -Compress -InputObject @{created = [bool]$created; restarted = $restarted; granted = @($granted); missing = @($missing); owned = @($owned)}))
)PS";
}

// An answer counts whole or not at all. This matters because run_sql_login writes the kept file on
// the strength of it.
std::expected<SqlLoginOutcome, CommandError> parse_sql_login_answer(const GuestAnswer& output) {
  const auto no_answer = [] { return fail(exit_code::kUnexpected, "the VM did not confirm the developer SQL login"); };
  const auto line = GuestReader::first_marked_line(output, "tavrel-sql|");
  const auto v = line ? GuestReader::json(*line) : std::nullopt;
  if (!v || !v->is_object()) return no_answer();
  SqlLoginOutcome out;
  // A flag is a flag and a list holds names alone: a member of another kind is no answer.
  bool sound = true;
  // An absent flag is false, but one that is present must be a boolean: "true" as text or null
  // spoils the answer.
  const auto flag = [&](const char* key) {
    const auto member = v->member(key);
    if (!member) return false;
    if (!member->is_boolean()) sound = false;
    return member->boolean().value_or(false);
  };
  // Absent and null both mean an empty list. Otherwise the number of texts must equal the number
  // of items: ["A", 5] has two items and one text, so the answer is refused.
  const auto list = [&](const char* key) {
    const auto member = v->member(key);
    if (!member || member->is_null()) return std::vector<GuestText>{};
    const auto names = v->texts(key);
    if (!member->is_array() || names.size() != member->items().size()) sound = false;
    return names;
  };
  out.created = flag("created");
  out.restarted = flag("restarted");
  out.granted = list("granted");
  out.missing = list("missing");
  out.owned = list("owned");
  // Tested after all members are read, since the two helpers can only mark the answer and not
  // return from here.
  if (!sound) return no_answer();
  return out;
}

// Differs from prepare_sql_login in that a kept record is required and its password is not reused.
// The old record stays on disk until the guest has confirmed the new password.
std::expected<std::optional<SqlLoginPlan>, CommandError> prepare_sql_login_renewal(const VmLock& held,
                                                                                   Hypervisor& hypervisor,
                                                                                   const std::filesystem::path& root,
                                                                                   const SqlLoginKind& kind) {
  SqlLoginPlan plan{held.share()};
  plan.kept_path = kept_sql_login_path(root, hypervisor, held.name(), kind);
  auto kept = TAVREL_TRY(read_kept_sql_login_file(hypervisor, plan.kept_path));
  if (!kept) return std::nullopt;
  plan.login = kept->login;
  plan.password = tavrel::generate_password();
  plan.kept_databases = kept->databases;
  plan.databases = kept->databases;
  // False even for a kind that covers every database: the renewal sends the recorded names, and
  // with true keep_sql_login would replace the record by the guest's list.
  plan.all = false;
  return plan;
}

// Example without `all`: kept A and B, asked for B, C and D, with D missing in the guest, gives A,
// B, C. A kept database stays in the record even if the guest reports it missing.
std::expected<void, CommandError> keep_sql_login(const SqlLoginPlan& plan, Hypervisor& hypervisor,
                                                 const SqlLoginOutcome& outcome) {
  // With every database asked for, what the guest says the login owns is the start; else what
  // was kept. Asked-for databases the guest has follow, each once.
  GuestRecord owned = GuestRecord::list();
  // The guest's names and this computer's own enter the record by different calls, so guest text
  // remains marked as such until it becomes JSON.
  if (plan.all) {
    for (const GuestText& db : outcome.owned) owned.push(db);
  } else {
    for (const std::string& db : plan.kept_databases) owned.push_own(db);
  }
  nlohmann::json databases = owned;
  for (const auto& db : plan.databases) {
    const bool missing = std::find(outcome.missing.begin(), outcome.missing.end(), db) != outcome.missing.end();
    if (!missing && std::find(databases.begin(), databases.end(), db) == databases.end()) databases.push_back(db);
  }
  JsonWithSecrets kept;
  nlohmann::ordered_json record;
  record["login"] = plan.login;
  record["password"] = kept.slot(InputSecret(plan.password));
  record["databases"] = databases;
  // The twin lies in the same folder, so the rename stays within one file system and readers find
  // either the old record or the new one. If the write fails, the kept file has not been touched.
  auto twin = plan.kept_path;
  twin += ".new";
  if (auto written = hypervisor.write_secret(twin, StandardInput().json(kept.dumped(record.dump()))); !written) return std::unexpected(std::move(written.error()));
  std::error_code ec;
  std::filesystem::rename(twin, plan.kept_path, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot keep the developer SQL login: " + ec.message());
  return {};
}

// The order matters: script, answer, then file. If the script fails or its answer does not read,
// the kept record stays as it was. `minutes` should leave room for the script's own wait of about
// three minutes after a restart of SQL Server.
std::expected<SqlLoginOutcome, CommandError> run_sql_login(Hypervisor& hypervisor, const GuestCredential& credential,
                                                           std::uint32_t minutes, const SqlLoginPlan& plan) {
  const GuestAnswer out = TAVREL_TRY(
      hypervisor.run_in_guest(plan.held.name(), sql_login_script(), credential, minutes, sql_login_input(plan)));
  SqlLoginOutcome outcome = TAVREL_TRY(parse_sql_login_answer(out));
  TAVREL_TRY_VOID(keep_sql_login(plan, hypervisor, outcome));
  return outcome;
}

}  // namespace tavrel::vm_restore
