#pragma once
// `db`: the lab's SQL instances read through the portal's SQL API (instances, databases, tables,
// a page of rows, one read-only query, replication, the synthetic users), shown as plain tables;
// and DBDelve, the database browser, installed from the lab's tools mirror and started.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel::db {

/// One page of a table's rows (`db rows`, `vm db rows`).
struct Page {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> order;
  std::optional<std::string> dir;
};

struct Ls {
  std::optional<std::string> instance;
};
struct Query {
  std::string database;
  std::string sql;
  std::optional<std::uint64_t> max;
  std::string instance;
};
struct Tables {
  std::string database;
  std::string instance;
};
struct Rows {
  std::string database;
  std::string table;
  Page page;
  std::string instance;
};
struct Replication {
  std::string instance;
};
struct Users {
  std::string instance;
};
struct Open {};
struct Dbdelve {};

/// The parsed `db` subcommand.
using DbCommand = std::variant<Ls, Query, Tables, Rows, Replication, Users, Open, Dbdelve>;

/// The eight subcommands and their arguments.
void add_db_grammar(grammar::Command& db);
/// Adds `--limit`, `--offset`, `--order` and `--dir` (which needs `--order`) to a command.
void add_page_args(grammar::Command& command);
/// The page arguments back from a subcommand's matches.
Page parse_page(const grammar::Matches& matches);
/// The chosen subcommand; a missing one or a missing required value is a usage error (exit 2).
std::expected<DbCommand, CommandError> parse_db_command(const grammar::Matches& matches);

/// A table cell of a JSON value: null is "NULL", a string its text, anything else compact JSON.
std::string json_cell_text(const nlohmann::json& value);
/// A database's "size_mb" as a whole number of megabytes and " MB"; empty when it is no number.
std::string size_mb_cell(const nlohmann::json& size_mb);

// The renderers of what a SQL Server holds (the VM's, or a lab's through the portal) take it as a
// guest's JSON: every text of it is another's and is drawn quoted and cut to its terminal row.

/// One row (name, state, size) per element of a `vm db` answer's "databases" array, in its order:
/// the name and state as cells, the size its "size_mb" rounded to whole megabytes (a half to the
/// even one) and " MB", empty when no number; an element that is no object is "NULL", "NULL", "".
std::vector<std::vector<std::string>> database_rows(const GuestJson& answer);
/// Aligned columns; every cell on one line (tab, line feed and carriage return as spaces) and
/// cut to 59 characters and "…" past 60; cells past the headers are left out of the text.
std::string render_db_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
/// The table of a rows answer ("columns" names, "rows" cells; empty without columns) and its
/// number of rows.
std::pair<std::string, std::size_t> rows_table(const GuestJson& answer);
/// The rows table and "(N rows)", ", more exist: --offset" when the answer is truncated.
std::string render_db_rows(const GuestJson& answer);
/// "table", "rows" and "replication" of each table; "no tables" for none.
std::string render_db_tables(const GuestJson& tables);
/// The publications, subscriptions and merge agents: a count line each, then one line per entry.
std::string render_replication(const GuestJson& answer);
/// "<schema>.<table>" split at the first "."; both parts needed, else exit 2.
std::expected<std::pair<std::string, std::string>, CommandError> parse_table_name(std::string_view text);
/// The first object of the list whose "id" is the string `id`, or null.
nlohmann::json find_by_id(const nlohmann::json& list, std::string_view id);
/// A refused SQL API request in the portal's own words, else "not yours" for a group refusal.
CommandError db_refusal(CommandError error);
/// The pairs with a non-empty value as "key=value", the value percent-encoded byte by byte,
/// joined by "&" in the pairs' order; "" when none has a value.
std::string encode_query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);
/// `path`, then "?" and the given pairs with a value, percent-encoded, joined by "&".
std::string path_with_query(std::string_view path,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

/// One synthetic user of the lab data from a row of the users query; none when the row does
/// not start with a login.
std::optional<nlohmann::json> parse_synthetic_user(const nlohmann::json& row);
/// The cells of the users' table, three per user: the login, "yes" or "no" for signing in, and
/// the roles as "instance=role" joined by "; " ("?" for what is not a text).
std::vector<std::vector<std::string>> synthetic_user_rows(const GuestJson& users);
/// LOGIN, SIGN IN and ROLES of the users, or "no synthetic users".
std::string render_synthetic_users(const GuestJson& users);

/// The handler of every `db` subcommand.
Outcome run_db_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::db
