/*
 * Brings old rows of the site's database up to date by turning a small text table into T-SQL,
 * wrapping that in PowerShell and running it in the guest. The scripts answer with lines of fields
 * separated by "|", which are read back into JSON records and human texts. The repair and the
 * stale-row query build on the same row condition, so what is reported as stale is what the repair
 * would touch. The closing sequence runs the data step first, then the certificate, then Traefik,
 * and each leaves its outcome in the shared result instead of returning an error.
 */
#include "cli/src/services/site/site_data.hpp"
#include "cli/src/services/site/dev_route.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/site/agent_activity.hpp"
#include "cli/src/services/site/site_cert_step.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The pack's rows that older images still carry. The Tavrel NG pages moved from /ng/en/ to /ng/;
// the Quarlen page moved too, and images built without it get the pack's row back.
constexpr std::string_view kFixupTable =
    "# Site data fixups: rows of dbo.Instance that VMs made from older images still carry.\n"
    "# Columns, separated by one tab: instance ID; its name and the old path it must still have to\n"
    "# be touched; the new path, or - when the data pack no longer has the instance; and, optionally,\n"
    "# the pack's row to put back when the VM has no such instance: database, display order,\n"
    "# application ID and server ID, separated by blanks.\n"
    "101\tTavrel NG\t/ng/en/home\t/ng/home\n"
    "102\tTavrel NG Reports\t/ng/en/reports\t/ng/reports\n"
    "103\tTavrel NG Administration\t/ng/en/admin\t/ng/admin\n"
    "104\tQuarlen\t/ng/en/quarlen\t/ng/quarlen\tLAB_QUARLEN 40 3 1\n";

struct Grant {
  std::uint32_t user, role, observer;
  std::vector<std::uint32_t> apps;  // empty: every application
};
// Application 3 gets all three grants, while application 5 would get only those of 990001 and
// 990003, since the list of 990002 ends at 4.
const Grant kGrants[] = {{990001, 1, 0, {}}, {990003, 5, 1, {}}, {990002, 3, 0, {1, 2, 3, 4}}};

// Accepts surrounding blanks and one leading "+", then demands that digits fill the rest: "+7"
// gives 7, while "-1", "7x", an empty text and 4294967296, which overflows, give none.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// A Unicode T-SQL literal.
std::string nlit(std::string_view text) {
  std::string out = "N'";
  for (char c : text) {
    out += c;
    // Doubling the quote keeps it inside the literal: O'Neil becomes N'O''Neil'. The removal batch
    // goes through here as a whole, so quotes already in it would be doubled once more, as nested
    // T-SQL needs.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A table that does not parse yields no rows at all, not the rows before the bad one. The repair
// then consists of its SET lines alone and the query matches nothing.
std::vector<FixupRow> builtin_rows() {
  auto rows = parse_site_data_fixup_rows(kFixupTable);
  return rows ? *rows : std::vector<FixupRow>{};
}

// A missing member, a value that is not a string and a record that is not an object all read as
// empty text, so wording a change cannot throw on its shape.
std::string text_member(const json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view site_data_fixup_table() { return kFixupTable; }

std::expected<std::vector<FixupRow>, std::string> parse_site_data_fixup_rows(std::string_view table) {
  std::vector<FixupRow> rows;
  for (auto line : text_lines(table)) {
    // A comment needs its "#" in the first column; after a leading blank the line is parsed as
    // data.
    if (trim_unicode_space(line).empty() || line.starts_with('#')) continue;
    const std::string whole(line);
    const auto cols = split_at(line, '\t');
    if (cols.size() < 4 || cols.size() > 5) return std::unexpected("not four or five tab-separated columns: " + whole);
    FixupRow row;
    auto id = read_u32(cols[0]);
    if (!id) return std::unexpected("not a number (" + std::string(cols[0]) + "): " + whole);
    if (cols.size() == 5) {
      // The restore code inserts the new path, which a removed instance does not have, so the
      // combination is refused here and later code may rely on it.
      if (cols[3] == "-") return std::unexpected("a removed instance has no row to restore: " + whole);
      const auto parts = split_unicode_space(cols[4]);
      if (parts.size() != 4)
        return std::unexpected("not a database, order, application and server: " + std::string(cols[4]));
      RestoreRow r{std::string(parts[0])};
      // The pointers follow the column order after the database: "LAB_QUARLEN 40 3 1" gives
      // display order 40, application 3 and server 1.
      std::uint32_t* numbers[] = {&r.display_order, &r.application_id, &r.server_id};
      for (int i = 0; i < 3; ++i) {
        auto n = read_u32(parts[i + 1]);
        if (!n) return std::unexpected("not a number (" + std::string(parts[i + 1]) + "): " + whole);
        *numbers[i] = *n;
      }
      row.restore = std::move(r);
    }
    row.id = *id;
    row.name = std::string(cols[1]);
    row.old_path = std::string(cols[2]);
    // For "-" the path stays unset, and that absence is what selects removal over a move in the
    // generated SQL.
    if (cols[3] != "-") row.new_path = std::string(cols[3]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ID, name and old path must all match, so an instance that was renamed or moved elsewhere is left
// alone. It also makes a second run harmless: once the path is changed, the condition no longer
// holds.
std::string fixup_row_condition(const FixupRow& row) {
  std::string c = "ID = " + std::to_string(row.id) + " AND Name = " + nlit(row.name) + " AND Path = " + nlit(row.old_path);
  // A removal can end in mere deactivation, which leaves name and path as they were. Without this
  // term such a row would be reported as stale and tried again on each run.
  if (!row.new_path) c += " AND Is_Active = 1";
  return c;
}

// Moving row 103 prints fixup|103|Tavrel NG Administration|path|/ng/admin. A removed or
// deactivated row ends in an empty field, so the reader still finds four fields after the prefix.
std::string fixup_print(const FixupRow& row, std::string_view outcome) {
  return "PRINT " +
         nlit("fixup|" + std::to_string(row.id) + "|" + row.name + "|" + std::string(outcome) + "|" + row.new_path.value_or("")) +
         ";";
}

// Each SELECT gives a row only if the user exists in this database and has no authorization for
// the instance yet, so absent users are passed over and no grant is doubled.
std::vector<std::string> grant_rows_select(std::uint32_t instance_id, std::uint32_t application_id) {
  std::vector<std::string> out;
  const std::string id = std::to_string(instance_id);
  for (const auto& g : kGrants) {
    const bool applies = g.apps.empty() || std::find(g.apps.begin(), g.apps.end(), application_id) != g.apps.end();
    if (!applies) continue;
    const std::string user = std::to_string(g.user);
    out.push_back("SELECT " + id + ", ID, " + std::to_string(g.role) + ", " + std::to_string(g.observer) +
                  " FROM dbo.Users WHERE ID = " + user + " AND NOT EXISTS (SELECT 1 FROM dbo.[Authorization] WHERE Instance_ID = " +
                  id + " AND User_ID = " + user + ")");
  }
  return out;
}

// Starts with UNION ALL, so it can only be appended to an earlier SELECT. It yields one fixed line
// when the ID is absent, in the same shape as the lines for stale rows.
std::string missing_row_check(const FixupRow& row) {
  return " UNION ALL SELECT " + nlit("data|stale|" + std::to_string(row.id) + "|" + row.name) +
         " WHERE NOT EXISTS (SELECT 1 FROM dbo.Instance WHERE ID = " + std::to_string(row.id) + ")";
}

std::string fix_site_data(const std::vector<FixupRow>& rows) {
  // XACT_ABORT makes a run-time error undo the open transaction, so a restore that fails midway
  // leaves no partial instance behind.
  std::string s = "SET NOCOUNT ON;\nSET XACT_ABORT ON;\n";
  for (const auto& row : rows) {
    const std::string id = std::to_string(row.id);
    const std::string cond = fixup_row_condition(row);
    if (!row.new_path) {
      std::string batch = "BEGIN TRANSACTION; ";
      // Rows that carry the instance's ID go before the instance itself, since a reference to it
      // would block its deletion.
      for (const char* table : {"dbo.[Authorization]", "dbo.Authorization_History", "dbo.Instance_Version",
                                "dbo.Device_Instance_prod", "dbo.Device_Instance_dev"})
        batch += "DELETE FROM " + std::string(table) + " WHERE Instance_ID = " + id + "; ";
      batch += "DELETE FROM dbo.Instance WHERE ID = " + id + "; COMMIT TRANSACTION;";
      s += "IF EXISTS (SELECT 1 FROM dbo.Instance WHERE " + cond + ")\nBEGIN\nBEGIN TRY\n";
      // EXEC runs the batch one level down, where a table that does not exist raises an error
      // CATCH can handle. Written inline, that error would escape the TRY block of its own level.
      s += "EXEC (" + nlit(batch) + ");\n";
      s += fixup_print(row, "removed") + "\n";
      // The failed transaction must be rolled back first, because a doomed transaction accepts no
      // writes and the UPDATE that follows would fail too.
      s += "END TRY\nBEGIN CATCH\nIF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\n";
      // When the deletes fail, for example because other data still refers to the instance, it is
      // switched off instead and the outcome is reported as deactivated.
      s += "UPDATE dbo.Instance SET Is_Active = 0 WHERE " + cond + ";\n";
      s += fixup_print(row, "deactivated") + "\nEND CATCH\nEND\n";
      continue;
    }
    // @@ROWCOUNT reflects the last statement, so the test must directly follow the UPDATE. Rows
    // with restore data are also switched on again as they move.
    s += "UPDATE dbo.Instance SET Path = " + nlit(*row.new_path) + (row.restore ? ", Is_Active = 1" : "") + " WHERE " + cond +
         ";\nIF @@ROWCOUNT > 0 " + fixup_print(row, "path") + "\n";
    if (!row.restore) continue;
    const RestoreRow& r = *row.restore;
    const std::string app = std::to_string(r.application_id), server = std::to_string(r.server_id);
    // Tests the ID alone: an instance with this ID but another name or path blocks the restore and
    // is kept.
    s += "IF NOT EXISTS (SELECT 1 FROM dbo.Instance WHERE ID = " + id + ")\nBEGIN\nBEGIN TRANSACTION;\n";
    // The ID is an identity column, so an explicit value needs this switch. A session can have it
    // on for just one table at a time, hence the OFF right after the insert.
    s += "SET IDENTITY_INSERT dbo.Instance ON;\n";
    // The application number also serves as Theme_ID and the server number as Database_Server_ID.
    // For row 104 that means 3 in both application columns and 1 in both server columns.
    s += "INSERT INTO dbo.Instance (ID, Name, Path, Theme, [Database], Display_Order, Application_ID, "
         "Application_Server_ID, Tab_Name, System_Date, Is_Active, Theme_ID, Environment, Database_Server_ID, "
         "Mobile_Path, Is_Fictive) VALUES (" +
         id + ", " + nlit(row.name) + ", " + nlit(*row.new_path) + ", NULL, " + nlit(r.database) + ", " +
         std::to_string(r.display_order) + ", " + app + ", " + server + ", " + nlit(row.name) + ", '20260101', 1, " + app +
         ", 'PROD', " + server + ", NULL, 0);\n";
    s += "SET IDENTITY_INSERT dbo.Instance OFF;\n";
    const auto grants = grant_rows_select(row.id, r.application_id);
    // With no grants the INSERT would have no source and be a syntax error, so it is left out.
    if (!grants.empty())
      s += "INSERT INTO dbo.[Authorization] (Instance_ID, User_ID, Role_ID, Is_Observer)\n" + join_texts(grants, "\n  UNION ALL ") +
           ";\n";
    // Copies from the authorizations just inserted, so it has to come after them. A user who got
    // no row there gets no history either, and 990003 is not among those copied.
    for (const char* user : {"990001", "990002"})
      s += "INSERT INTO dbo.Authorization_History (System_Date, Instance_ID, User_ID, Role_ID, Is_Observer) SELECT "
           "'20260101', Instance_ID, User_ID, Role_ID, Is_Observer FROM dbo.[Authorization] WHERE Instance_ID = " +
           id + " AND User_ID = " + user + " AND NOT EXISTS (SELECT 1 FROM dbo.Authorization_History WHERE Instance_ID = " +
           id + " AND User_ID = " + user + ");\n";
    s += "IF NOT EXISTS (SELECT 1 FROM dbo.Instance_Version WHERE Instance_ID = " + id +
         ") INSERT INTO dbo.Instance_Version (Instance_ID, Version_Type, Version_Number, Register_Date) VALUES (" + id +
         ", 'Application', '0.0.0-synthetic', '20260101');\n";
    // The report comes after the commit, so a restore that was rolled back is never announced as
    // done.
    s += "COMMIT TRANSACTION;\n" + fixup_print(row, "restored") + "\nEND\n";
  }
  return s;
}

std::string stale_rows_query(const std::vector<FixupRow>& rows) {
  std::vector<std::string> conditions;
  for (const auto& row : rows) conditions.push_back("(" + fixup_row_condition(row) + ")");
  // "1 = 0" keeps the WHERE clause valid for an empty table and matches nothing.
  std::string q = "SET NOCOUNT ON; SELECT CONCAT('data|stale|', ID, '|', Name) FROM dbo.Instance WHERE " +
                  (conditions.empty() ? std::string("1 = 0") : join_texts(conditions, " OR "));
  // A missing instance counts as stale only if the repair can put it back; one without restore
  // data would otherwise be reported for good.
  for (const auto& row : rows)
    if (row.restore) q += missing_row_check(row);
  return q + ";";
}

std::string site_data_fixup_script() {
  const std::string db = powershell::quote_powershell(kSiteDatabase);
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  // The database may still be starting with the guest, so a trivial query is tried every 10
  // seconds. The deadline is checked after a failed attempt, which means at least one is made, and
  // passing it throws, so the run fails instead of hanging.
  s += "$deadline = (Get-Date).AddMinutes(4)\n";
  s += "while ($true) {\n";
  s += "  & sqlcmd.exe -S localhost -E -b -h -1 -d " + db + " -Q 'SELECT 1' *> $null\n";
  s += "  if ($LASTEXITCODE -eq 0) { break }\n";
  s += "  if ((Get-Date) -gt $deadline) { throw ('the database ' + " + db + " + ' did not answer in 4 minutes') }\n";
  s += "  Start-Sleep -Seconds 10\n}\n";
  // The SQL goes through a file with a fresh GUID in its name, so its many quotes and line breaks
  // need not survive a command line and two runs do not share a file.
  s += "$sql = Join-Path $env:TEMP ('site-data-' + [guid]::NewGuid().ToString() + '.sql')\n";
  s += "[IO.File]::WriteAllText($sql, " + powershell::quote_powershell(fix_site_data(builtin_rows())) +
       ", (New-Object System.Text.UTF8Encoding $false))\n";
  // With -b a SQL error gives sqlcmd a failing exit code. The finally block deletes the file on
  // success and failure alike.
  s += "try {\n  Invoke-Native 'sqlcmd' { & sqlcmd.exe -S localhost -E -b -d " + db + " -i $sql }\n";
  s += "} finally {\n  Remove-Item -LiteralPath $sql -Force -ErrorAction SilentlyContinue\n}\n";
  return s;
}

std::string site_data_stale_probe() {
  // Failures are swallowed on purpose of the format: a database that does not answer prints no
  // lines, which reads the same as nothing stale. The filter also drops whatever else sqlcmd
  // prints.
  return "try {\n  $lines = & sqlcmd.exe -S localhost -E -b -h -1 -W -d " + powershell::quote_powershell(kSiteDatabase) +
         " -Q " + powershell::quote_powershell(stale_rows_query(builtin_rows())) +
         " 2>$null\n  if ($LASTEXITCODE -eq 0) { @($lines) | Where-Object { $_ -like 'data|stale|*' } | ForEach-Object { Write-Output $_ } }\n"
         "} catch { }\n";
}

std::optional<json> read_fixup_line(const GuestText& line) {
  const auto rest = GuestReader::after(GuestReader::trimmed(line), "fixup|");
  if (!rest) return std::nullopt;
  const auto f = GuestReader::fields(*rest, '|');
  // The four fields are ID, name, outcome and path, in the order the script prints them. Any other
  // count means the line is not a report and it is skipped.
  if (f.size() != 4) return std::nullopt;
  // The instance's number: digits alone, as the script writes them.
  const auto id = f[0].checked(GuestWord::kToken);
  // The number reader accepts a leading "+", which the script never writes, so it is ruled out
  // here.
  const auto number = id && !id->starts_with('+') ? read_u32(*id) : std::nullopt;
  if (!number) return std::nullopt;
  GuestRecord entry;
  entry.set("change", f[2]);
  entry.set_own("id", *number);
  entry.set("name", f[1]);
  // An empty path, as after a removal, is recorded as no value rather than as an empty text.
  entry.set("to", f[3].empty() ? std::nullopt : std::optional<GuestText>(f[3]));
  return json(entry);
}

std::vector<GuestText> stale_instance_names(const GuestAnswer& output) {
  std::vector<GuestText> names;
  for (const GuestText& line : GuestReader::marked_lines(output, "data|stale|")) {
    // What stands before the first bar is the ID and is dropped; a line without a bar adds no
    // name.
    if (auto parts = GuestReader::split(line, '|')) names.push_back(GuestReader::trimmed(parts->second));
  }
  return names;
}

std::vector<std::string> site_data_change_lines(const json& changes) {
  std::vector<std::string> out;
  if (!changes.is_array()) return out;
  for (const auto& c : changes) {
    // The names and paths are the guest's words, kept whole in the record: a line words them quoted.
    const std::string name = quote_guest_line(GuestReader::text_of(text_member(c, "name")));
    const std::string to = quote_guest_line(GuestReader::text_of(text_member(c, "to")));
    const std::string change = text_member(c, "change");
    // An outcome other than the three tested here is worded as deactivated, so a new outcome in
    // the script needs its own branch.
    if (change == "removed") out.push_back(name + " removed");
    else if (change == "path") out.push_back(name + " at " + to);
    else if (change == "restored") out.push_back(name + " restored at " + to);
    else out.push_back(name + " deactivated (other data refers to it)");
  }
  return out;
}

SiteCheck mark_site_data_stale(SiteCheck check, const std::vector<GuestText>& names) {
  // Only a passing check is replaced, so a warning or failure found earlier keeps its own message
  // and remedy.
  if (names.empty() || check.state != "ok") return check;
  const std::string list = quote_guest_list(names, ", ");
  check.state = "warn";
  check.message = "the site's data still has what an older image had for " + list +
                  ": Tavrel NG may refuse them and go back to its home page";
  check.next = "tavrel vm up";
  check.fix = {"tavrel vm up"};
  check.hint = "Part of your site's data comes from an older version (" + list + "). Press Repair: it brings it up to date.";
  return check;
}

// No value covers three cases: an idle agent, a guest call that failed and an answer that could
// not be read. The Traefik step goes ahead in all of them, so only a problem that was actually
// read postpones it.
std::optional<std::string> agent_busy_reason(Hypervisor& hypervisor, std::string_view name,
                                             const GuestCredential& credential, std::uint32_t minutes) {
  auto out = hypervisor.run_in_guest(name, agent_activity_emitter(), credential, minutes, std::nullopt);
  if (!out) return std::nullopt;
  auto activity = parse_agent_activity(*out);
  if (!activity) return std::nullopt;
  return describe_service_problem(activity->first);
}

// Leaves one of three states: "failed" when the script did not run through, "current" when it
// reported no change, and "applied" otherwise. A failure is a warning and not an error to the
// caller, so the later site steps still run.
void ensure_site_data(Output& out, Hypervisor& hypervisor, std::string_view name, const GuestCredential& credential,
                      std::uint32_t minutes, json& result) {
  const std::string vm(name);
  auto ran = hypervisor.run_in_guest(name, site_data_fixup_script(), credential, minutes, std::nullopt);
  if (!ran) {
    out.emit_warning("the site's data in " + vm + " could not be brought up to date (" + ran.error().message +
                     "): tavrel vm up tries again");
    result["site_data"] = {{"state", "failed"}, {"changed", json::array()}, {"reason", ran.error().message}};
    return;
  }
  json changed = json::array();
  // Other output of the script is mixed in with the reports, and lines that do not read as one are
  // ignored.
  for (const GuestText& line : GuestReader::lines(*ran))
    if (auto entry = read_fixup_line(line)) changed.push_back(*entry);
  if (changed.empty()) {
    result["site_data"] = {{"state", "current"}, {"changed", changed}, {"reason", ""}};
    return;
  }
  out.emit_keyed_step("vm.site_data", {{"name", vm}, {"changed", changed}},
                      "brought " + vm + "'s site data up to date: " + join_texts(site_data_change_lines(changed), ", "));
  result["site_data"] = {{"state", "applied"}, {"changed", changed}, {"reason", ""}};
}

namespace {

GuestRecord traefik_record(std::string_view state, const GuestText& dir) {
  GuestRecord record;
  record.set_own("state", state);
  // "ready" means that nothing had to be done, so it is recorded as unchanged although the outcome
  // is good.
  record.set_own("changed", state == "configured" || state == "synced");
  record.set("dir", dir);
  return record;
}

}  // namespace

json dev_route_traefik_record(std::string_view state, const GuestText& dir, std::string_view reason) {
  GuestRecord record = traefik_record(state, dir);
  record.set_own("reason", reason);
  return record;
}

json dev_route_traefik_record(std::string_view state, const GuestText& dir, const GuestText& reason) {
  GuestRecord record = traefik_record(state, dir);
  record.set("reason", reason);
  return record;
}

// Works in two passes: check(false) only asks, and check(true) sets things up if the first answer
// was "needed". In between, the agent is asked whether it is busy, so a guest that is already set
// up is spared that call.
void ensure_dev_route_traefik(Output& out, Hypervisor& hypervisor, std::string_view name,
                              const GuestCredential& credential, const DevRouteTraefikCheck& check, json& result) {
  const std::string vm(name);
  if (!check) {
    // The dev routes' side of Traefik in the guest belongs to the development runs against the
    // site, which this build does not carry.
    result["traefik"] = dev_route_traefik_record("absent", GuestText(), "dev routes against the local site are not in this build");
    return;
  }
  auto answer = check(false);
  if (answer && answer->state == "needed") {
    if (auto busy = agent_busy_reason(hypervisor, name, credential, 5)) {
      // Nothing was changed in the guest at this point, so a later start can begin again with the
      // same question.
      result["traefik"] = dev_route_traefik_record("postponed", GuestText(), "the ov agent is busy (" + *busy + ")");
      return;
    }
    answer = check(true);
  }
  json record;
  if (answer && (answer->state == "ready" || answer->state == "synced")) {
    record = dev_route_traefik_record(answer->state, answer->detail, "");
  } else if (answer && answer->state == "configured") {
    GuestRecord step;
    step.set_own("name", vm);
    step.set_own("state", "configured");
    step.set("dir", answer->detail);
    out.emit_keyed_step("vm.traefik", step,
                        "Traefik in " + vm + " now watches " + quote_guest_line(answer->detail) +
                            ", ready for dev routes (set up once; the configuration before is config.yaml.tavrel-dev-backup)");
    record = dev_route_traefik_record("configured", answer->detail, "");
  } else if (answer && answer->state == "absent") {
    // Here the detail is the reason Traefik is absent, not a folder, so it goes into the reason
    // and the folder stays empty.
    record = dev_route_traefik_record("absent", GuestText(), answer->detail);
  } else {
    // Reached by a failed call, by an unexpected state and by "needed" given again after the
    // set-up pass. The detail comes from the guest and is quoted; the error text is used as it is.
    const std::string why = answer ? quote_guest_line(answer->detail) : answer.error();
    out.emit_warning("Traefik in " + vm + " could not be set up for dev routes (" + why + "): the next start tries again");
    record = dev_route_traefik_record("failed", GuestText(), why);
  }
  result["traefik"] = record;
}

void ensure_vm_site(SiteCertContext& ctx, json& result, const DevRouteTraefikCheck& traefik) {
  // The setting is read as 64 bits and capped before narrowing: 5000000000 becomes 4294967295
  // instead of wrapping round to 705032704. It is stored in the context before the steps run, so
  // all three wait equally long.
  ctx.answer_minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      read_env_number(ctx.env, "TAVREL_VM_BOOT_MINUTES", 20), std::numeric_limits<std::uint32_t>::max()));
  ensure_site_data(ctx.out, ctx.hypervisor, ctx.name, ctx.credential, ctx.answer_minutes, result);
  ensure_site_certificate(ctx, result);
  // A check passed in by the caller wins, which lets the Traefik step run without asking a real
  // guest; otherwise one is built for this VM.
  const DevRouteTraefikCheck check =
      traefik ? traefik : guest_traefik_check(ctx.hypervisor, ctx.name, ctx.credential, ctx.answer_minutes);
  ensure_dev_route_traefik(ctx.out, ctx.hypervisor, ctx.name, ctx.credential, check, result);
}

}  // namespace tavrel
