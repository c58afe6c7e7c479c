/*
 * Runs the `db` subcommands. run_db_command parses the choice, deals with the two browser commands
 * without a session, and opens a portal client for the rest. Each of those builds an escaped path,
 * reads through db_read or db_query, and hands emit_result both a JSON value and a text made from
 * the same answer. Answers are treated loosely: a missing field mostly becomes null, "?" or an
 * empty table, and just the query and replication commands refuse an answer that is no object.
 */
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/db/db.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/site/try_environments.hpp"

namespace tavrel::db {
namespace {

using nlohmann::json;

// A read of the SQL API.
std::expected<json, CommandError> db_read(PortalClient& client, const std::string& path) {
  // Passing db_refusal here and in db_query gives the portal's refusals the same wording for every
  // subcommand.
  return send_portal_read(client, PortalRead::get(path), db_refusal);
}

// A query: sent as a POST, it changes nothing and its answer is read as a read's.
std::expected<json, CommandError> db_query(PortalClient& client, const std::string& path, const json& body) {
  return send_portal_read(client, PortalRead::asked(path, body), db_refusal);
}

// rest becomes part of the template itself, so it must be a fixed text such as "/query", not a
// user's value; just the instance is filled in as a value. Instance "lab1" with "/query" gives
// /api/sql/lab1/query.
std::expected<std::string, CommandError> instance_path(std::string_view instance, std::string_view rest) {
  return request_path("/api/sql/{}" + std::string(rest), {{instance, "instance"}});
}

// The unsigned test comes first because a value above the int64 range would turn negative in the
// conversion. A fraction such as 1433.0 and the string "1433" are both refused.
bool is_non_negative_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// An answer that is no array gives a table without rows, while the JSON result still carries it as
// it came.
Outcome list_instances(PortalClient& client, Output& out) {
  json instances = TAVREL_TRY(db_read(client, "/api/sql/instances"));
  std::vector<std::vector<std::string>> rows;
  if (instances.is_array()) {
    for (const json& instance : instances)
      rows.push_back({json_cell_text(records::member_or_null(instance, "id")), json_cell_text(records::member_or_null(instance, "host")),
                      json_cell_text(records::member_or_null(instance, "port"))});
  }
  return out.emit_result(json{{"instances", instances}}, render_db_table({"INSTANCE", "HOST", "PORT"}, rows));
}

// Makes two reads: the database list must succeed, the instance list may fail.
Outcome list_databases(PortalClient& client, Output& out, const std::string& id) {
  json databases = TAVREL_TRY(db_read(client, TAVREL_TRY(instance_path(id, "/databases"))));
  // The instance list only names the host: a failure to read it leaves the host unknown.
  auto instances = db_read(client, "/api/sql/instances");
  // A failed read and an id that is not in the list both leave a null record, so the code below
  // needs one case for the two.
  const json record = instances ? find_by_id(*instances, id) : json();
  const json& host = records::member_or_null(record, "host");
  const json& port = records::member_or_null(record, "port");
  std::string text = id + ": ";
  // The address needs both parts: a host without a usable port is also shown as "host unknown",
  // though the JSON result keeps the host it was given.
  if (host.is_string() && is_non_negative_integer(port)) text += one_line(host.get_ref<const std::string&>()) + ":" + port.dump();
  else text += "host unknown";
  text += "\n\ndatabases (read only):\n";
  // An empty list and an answer that is no array both read "none" in the text.
  if (databases.is_array() && !databases.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const json& database : databases) {
      const json& name = records::member_or_null(database, "name");
      const json& state = records::member_or_null(database, "state");
      const json& size = records::member_or_null(database, "size_mb");
      // peer-text-ok: a table's cells, one line by the table
      rows.push_back({name.is_string() ? name.get<std::string>() : "?", state.is_string() ? state.get<std::string>() : "?",
                      size_mb_cell(size)});
    }
    text += render_db_table({"NAME", "STATE", "SIZE"}, rows);
  } else {
    text += "  none\n";
  }
  const json data = {{"instance", id},
                     {"host", record.is_null() ? json() : host},
                     {"port", record.is_null() ? json() : port},
                     {"databases", databases}};
  return out.emit_result(data, text);
}

CommandError not_an_object(const std::string& path) { return unexpected_answer_error(path, "not an object"); }

// The row limit is applied here, after the answer has arrived; it is not part of the request. With
// 10 rows and a max of 3 the first 3 stay and the text ends in "(3 rows, truncated)"; exactly 3
// rows are left alone, and a max of 0 drops them all.
Outcome run_query(PortalClient& client, Output& out, const Query& query) {
  const std::string path = TAVREL_TRY(instance_path(query.instance, "/query"));
  json reply = TAVREL_TRY(db_query(client, path, json{{"database", query.database}, {"sql", query.sql}}));
  if (!reply.is_object()) return std::unexpected(not_an_object(path));
  // Just the JSON value true counts; a 1 or the string "true" reads as not truncated.
  bool truncated = records::member_or_null(reply, "truncated") == json(true);
  if (!reply.contains("rows")) reply["rows"] = nullptr;
  json& rows = reply["rows"];
  if (rows.is_array() && query.max && rows.size() > *query.max) {
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*query.max), rows.end());
    truncated = true;
  }
  reply["truncated"] = truncated;
  // Comes after the cut, so the table and n describe the rows that are kept, and the row_count
  // below agrees with them.
  const auto [table, n] = rows_table(GuestReader::peer_json(reply));
  const std::string text = table + "(" + std::to_string(n) + " row" + (n == 1 ? "" : "s") +
                           (truncated ? ", truncated" : "") + ")\n";
  const json data = {{"instance", query.instance}, {"database", query.database}, {"columns", records::member_or_null(reply, "columns")},
                     {"rows", reply["rows"]},      {"row_count", n},             {"truncated", truncated}};
  return out.emit_result(data, text);
}

Outcome run_rows(PortalClient& client, Output& out, const Rows& rows) {
  // "dbo.Orders" gives the schema "dbo" and the table "Orders"; a second dot stays in the table's
  // name. A name without both parts returns before any request.
  const auto [schema, table] = TAVREL_TRY(parse_table_name(rows.table));
  const Page& page = rows.page;
  // Schema and table fill separate path segments, and page options that were not given are left
  // out of the query: a limit of 50 and an offset of 100 give "limit=50&offset=100".
  const std::string path = path_with_query(
      TAVREL_TRY(request_path("/api/sql/{}/databases/{}/tables/{}/{}/rows", {{rows.instance, "instance"},
                                                                            {rows.database, "database"},
                                                                            {schema, "schema"},
                                                                            {table, "table"}})),
      {{"limit", page.limit ? std::optional(std::to_string(*page.limit)) : std::nullopt},
       {"offset", page.offset ? std::optional(std::to_string(*page.offset)) : std::nullopt},
       {"order", page.order},
       {"dir", page.dir}});
  const json reply = TAVREL_TRY(db_read(client, path));
  const json& list = records::member_or_null(reply, "rows");
  // The paging was done by the request, so the rows go out uncut. A missing list stays null here
  // and counts as 0 rows.
  const json data = {{"instance", rows.instance},
                     {"database", rows.database},
                     {"table", schema + "." + table},
                     {"columns", records::member_or_null(reply, "columns")},
                     {"rows", list},
                     {"row_count", list.is_array() ? list.size() : 0},
                     {"truncated", records::member_or_null(reply, "truncated") == json(true)}};
  return out.emit_result(data, render_db_rows(GuestReader::peer_json(reply)));
}

// The database and the SQL text come from the built-in section, so the caller chooses just the
// instance. Rows that parse_synthetic_user does not accept are skipped without an error.
Outcome run_users(PortalClient& client, Output& out, const std::string& instance) {
  const auto section = TAVREL_TRY(builtin_try_environments());
  const json reply = TAVREL_TRY(
      db_query(client, TAVREL_TRY(instance_path(instance, "/query")),
                      json{{"database", section.database}, {"sql", section.list}}));
  json users = json::array();
  const json& rows = records::member_or_null(reply, "rows");
  if (rows.is_array())
    for (const json& row : rows)
      if (auto user = parse_synthetic_user(row)) users.push_back(std::move(*user));
  // The text has to be made before the next line moves users into the result.
  const std::string text = render_synthetic_users(GuestReader::peer_json(users));
  return out.emit_result(json{{"instance", instance}, {"users", std::move(users)}}, text);
}

}  // namespace

Outcome run_db_command(const grammar::Matches& matches, RunContext& ctx) {
  // Parsed before anything else, so a usage error is reported without a session being opened.
  const DbCommand command = TAVREL_TRY(parse_db_command(matches));
  // The browser needs no session: it comes from the tools mirror and runs on this computer.
  if (std::holds_alternative<Open>(command)) {
    auto launcher = system_dbdelve_launcher(ctx, std::chrono::seconds(4));
    return run_dbdelve_open(ctx, *launcher);
  }
  if (std::holds_alternative<Dbdelve>(command)) return run_dbdelve_install(ctx, read_dbdelve_pin());
  // The session comes first: without one every subcommand ends with exit 4.
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  Output& out = ctx.out;
  if (const auto* ls = std::get_if<Ls>(&command)) {
    // With an instance `ls` lists its databases, without one the instances themselves.
    return ls->instance ? list_databases(client, out, *ls->instance) : list_instances(client, out);
  }
  if (const auto* query = std::get_if<Query>(&command)) return run_query(client, out, *query);
  if (const auto* tables = std::get_if<Tables>(&command)) {
    const json reply = TAVREL_TRY(db_read(
        client, TAVREL_TRY(request_path("/api/sql/{}/databases/{}/tables",
                                {{tables->instance, "instance"}, {tables->database, "database"}}))));
    return out.emit_result(json{{"instance", tables->instance}, {"database", tables->database}, {"tables", reply}},
                           render_db_tables(GuestReader::peer_json(reply)));
  }
  if (const auto* rows = std::get_if<Rows>(&command)) return run_rows(client, out, *rows);
  if (const auto* replication = std::get_if<Replication>(&command)) {
    const std::string path = TAVREL_TRY(instance_path(replication->instance, "/replication"));
    json reply = TAVREL_TRY(db_read(client, path));
    // A null answer counts as an empty one. Without this step the object check below would refuse
    // it; other kinds still end there, as a string key cannot be set on an array or a number.
    if (reply.is_null()) reply = json::object();
    if (!reply.is_object()) return std::unexpected(not_an_object(path));
    // Replaces an "instance" the answer may already hold with the one that was asked for.
    reply["instance"] = replication->instance;
    return out.emit_result(reply, render_replication(GuestReader::peer_json(reply)));
  }
  // Users is the one alternative left here. A new one in DbCommand needs its own branch above, or
  // std::get throws bad_variant_access.
  return run_users(client, out, std::get<Users>(command).instance);
}

}  // namespace tavrel::db
