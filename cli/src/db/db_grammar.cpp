/*
 * Builds the `db` command line and turns what was matched into a DbCommand value. add_db_grammar
 * registers the subcommands, with add_page_args supplying the paging options of `rows`, and
 * parse_db_command later reads the matches back by the same argument names, so a name changed on
 * one side must change on the other. Names that end up in a request's path go through
 * check_path_segment before a command value exists. The first failing check ends the parse, and
 * its error is returned in place of a command.
 */
#include <limits>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/db/db.hpp"

namespace tavrel::db {
namespace {

using grammar::Arg;
using grammar::Command;

// Required, so the subcommands sharing it can read the value without a default. `ls` declares its
// own option under the same name because there it may be left out.
Arg instance_arg() {
  return Arg::option("instance", "instance", "INSTANCE", "SQL instance ID from tavrel db ls").with_required();
}

Arg database_arg() {
  return Arg::positional_arg("database", "DATABASE", "The database (`tavrel db ls`)").with_required();
}

}  // namespace

// The option names must stay the ones parse_page reads.
void add_page_args(Command& command) {
  Arg limit = Arg::option("limit", "limit", "LIMIT", "Rows in the page (default 100, at most 1000)")
                  .with_type(grammar::ValueType::kUnsigned);
  // parse_page narrows the limit to 32 bits, so this bound keeps the cast exact: 4294967295 is
  // accepted and 4294967296 is a usage error. The offset stays 64 bits wide and has no such bound.
  limit.max_value = std::numeric_limits<std::uint32_t>::max();
  // The direction is matched exactly, so `DESC` is refused, and it is accepted only together with
  // an order column.
  command.with_arg(std::move(limit))
      .with_arg(Arg::option("offset", "offset", "OFFSET", "Rows to skip").with_type(grammar::ValueType::kUnsigned))
      .with_arg(Arg::option("order", "order", "ORDER", "A column to order by"))
      .with_arg(Arg::option("dir", "dir", "DIR", "asc (default) or desc")
                    .with_values({{"asc", ""}, {"desc", ""}})
                    .with_requires({"order"}));
}

// An option that was not given leaves its field without a value, apart from the limit, which keeps
// what Page starts with.
Page parse_page(const grammar::Matches& matches) {
  Page page;
  if (auto limit = matches.unsigned_value("limit")) page.limit = static_cast<std::uint32_t>(*limit);
  page.offset = matches.unsigned_value("offset");
  page.order = matches.value("order");
  page.dir = matches.value("dir");
  return page;
}

// A subcommand added here also needs a branch in parse_db_command, or it ends there as an unknown
// subcommand.
void add_db_grammar(Command& db) {
  db.with_subcommand(Command("ls", "List SQL instances, or databases on one instance")
                         .with_arg(Arg::option("instance", "instance", "INSTANCE", "")));
  // A `--max` of 0 is valid and shows no rows. The cut happens after the reply, and the number is
  // not sent to the portal.
  db.with_subcommand(
      Command("query",
              "A read-only query (rolled back, at most 1000 rows, as you): schema questions through "
              "INFORMATION_SCHEMA or sys views")
          .with_arg(database_arg())
          .with_arg(Arg::positional_arg("sql", "SQL", "One read-only batch: SELECT, WITH, or a sys view").with_required())
          .with_arg(Arg::option("max", "max", "MAX", "Show at most this many rows (the portal never returns more than 1000)")
                        .with_unsigned_range(0, std::numeric_limits<std::uint64_t>::max()))
          .with_arg(instance_arg()));
  db.with_subcommand(
      Command("tables", "The tables of a database with their approximate rows and whether they are replicated (read-only)")
          .with_arg(database_arg())
          .with_arg(instance_arg()));
  // Held in a local because add_page_args needs a Command to extend; it is moved into `db` once
  // complete. The database is added before the table, which sets the order of the two positionals.
  Command rows("rows", "One page of a table's rows, read-only, in the table's own order unless --order is given");
  rows.with_arg(database_arg())
      .with_arg(Arg::positional_arg("table", "TABLE", "The table as `schema.table` (`tavrel db tables <database>`)")
                    .with_required());
  add_page_args(rows);
  rows.with_arg(instance_arg());
  db.with_subcommand(std::move(rows));
  db.with_subcommand(
      Command("replication", "The replication state of an instance: publications, subscriptions and merge agents (read-only)")
          .with_arg(instance_arg()));
  db.with_subcommand(Command("users", "").with_arg(instance_arg()));
  db.with_subcommand(Command("open", "Launch DBDelve"));
  db.with_subcommand(Command("dbdelve", "Install or update DBDelve"));
}

// Each name becomes one segment of the SQL API's address: "", "." and ".." would reach another
// route with the person's token, so they are refused before anything is sent.
std::expected<std::string, CommandError> segment_value(const grammar::Matches& sub, std::string_view name,
                                                       std::string_view what) {
  // TAVREL_TRY returns the error from this function at once, so the segment check sees only a
  // value that was present.
  auto value = TAVREL_TRY(required_value(sub, name));
  TAVREL_TRY_VOID(check_path_segment(value, what));
  return value;
}

std::expected<DbCommand, CommandError> parse_db_command(const grammar::Matches& matches) {
  const grammar::Matches* sub = matches.subcommand();
  // Checked before the name is dereferenced below.
  if (!sub || !matches.subcommand_name()) {
    return std::unexpected(usage_error("a subcommand is required but one was not provided"));
  }
  const std::string& word = *matches.subcommand_name();
  if (word == "ls") {
    const auto instance = sub->value("instance");
    // No instance means listing them all; a given one becomes part of the path and is checked like
    // the others.
    if (instance) TAVREL_TRY_VOID(check_path_segment(*instance, "instance"));
    return Ls{instance};
  }
  if (word == "query") {
    // The database and the SQL travel in the request's body, so neither needs the segment check;
    // only the instance is in the path.
    auto database = TAVREL_TRY(required_value(*sub, "database"));
    auto sql = TAVREL_TRY(required_value(*sub, "sql"));
    auto instance = TAVREL_TRY(segment_value(*sub, "instance", "instance"));
    return Query{std::move(database), std::move(sql), sub->unsigned_value("max"), std::move(instance)};
  }
  if (word == "tables") {
    auto database = TAVREL_TRY(segment_value(*sub, "database", "database"));
    auto instance = TAVREL_TRY(segment_value(*sub, "instance", "instance"));
    return Tables{std::move(database), std::move(instance)};
  }
  if (word == "rows") {
    auto database = TAVREL_TRY(segment_value(*sub, "database", "database"));
    auto table = TAVREL_TRY(required_value(*sub, "table"));
    // A name that is no <schema>.<table> at all is the handler's to refuse, after the session.
    if (const auto parts = parse_table_name(table)) {
      // The split is at the first dot, so `dbo..` gives the table `.` and `dbo...` gives `..`,
      // both refused here.
      TAVREL_TRY_VOID(check_path_segment(parts->first, "schema"));
      TAVREL_TRY_VOID(check_path_segment(parts->second, "table"));
    }
    auto instance = TAVREL_TRY(segment_value(*sub, "instance", "instance"));
    return Rows{std::move(database), std::move(table), parse_page(*sub), std::move(instance)};
  }
  if (word == "replication") return Replication{TAVREL_TRY(segment_value(*sub, "instance", "instance"))};
  if (word == "users") return Users{TAVREL_TRY(segment_value(*sub, "instance", "instance"))};
  if (word == "open") return Open{};
  if (word == "dbdelve") return Dbdelve{};
  return std::unexpected(unknown_subcommand(word));
}

}  // namespace tavrel::db
