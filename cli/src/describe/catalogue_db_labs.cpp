// Command catalogue entries: Databases and labs.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds the help rows for `tavrel db` and `tavrel labs` to the caller's JSON table. The database
// rows describe looking at SQL instances, from the list of instances down to one page of a table;
// the lab rows describe reading a lab's state and changing it. All of it is fixed text given to
// one append_rows call, so no instance is contacted and no lab is touched when the table is built.
// Limits quoted in the text, such as 1000 rows at most, are plain words here and not tied to a
// constant, so they do not follow a change of the real limit.
void append_db_labs_entries(nlohmann::json& table) {
  // `db ls` is the one database row with `--instance` in brackets, because the option selects the
  // shape: without it the result lists instances, with it the databases of that instance. The
  // other `db` rows write it unbracketed, as a required option. `db query` and `db rows` share
  // `columns`, `rows`, `row_count` and `truncated`, and `db rows` adds `table`. `labs mine`, `labs
  // act` and `labs admin-act` return the same five keys, which `labs all` wraps in a `labs` array,
  // so a key added to a lab has to be written in four rows. A reset without `--yes` ends with exit
  // 5 and the command to repeat.
  append_rows(table, {
      {
       .command = "tavrel db ls [--instance I]",
       .does = "List SQL instances or databases on one instance",
       .result = "{instances: [{id, host, port, ...}]} or {instance, host, port, databases: [{name, state, size_mb, ...}]}",
       .covers = {"db ls"},
      },
      {
       .command = "tavrel db query <database> <sql> [--max N] --instance I",
       .does = "one read-only query as you: rolled back, at most 1000 rows; a table for people. Good for schema questions through INFORMATION_SCHEMA and sys views",
       .result = "{instance, database, columns: [{name, type}], rows: [[...]], row_count, truncated}",
       .covers = {"db query"},
      },
      {
       .command = "tavrel db users --instance I",
       .does = "List synthetic users and roles",
       .result = "{instance, users: [{login, may_sign_in, roles: [{instance, role}]}]}",
       .covers = {"db users"},
      },
      {
       .command = "tavrel db tables <database> --instance I",
       .does = "the tables of a database with approximate row counts and whether each is a replication article; read-only",
       .result = "{instance, database, tables: [{schema, name, rows, is_replicated, is_merge_article}]}",
       .covers = {"db tables"},
      },
      {
       .command = "tavrel db rows <database> <schema.table> [--limit N] [--offset N] [--order COLUMN [--dir asc|desc]] --instance I",
       .does = "one page of a table's rows, read-only (the portal defaults to 100 and never returns more than 1000); a 400 is a bad order or direction, a 404 a table that is not there",
       .result = "{instance, database, table, columns: [{name, type}], rows: [[...]], row_count, truncated}",
       .covers = {"db rows"},
      },
      {
       .command = "tavrel db replication --instance I",
       .does = "the replication state of an instance (publications, subscriptions, merge agents); read-only; for an instance without replication the answer is the portal's own error",
       .result = "{instance, publications: [{name, type, database, status, articles, conflicts}], subscriptions: [...], merge_agents: [...]}",
       .covers = {"db replication"},
      },
      {
       .command = "tavrel labs mine",
       .does = "the caller's lab: owner, project, instance, state and snapshots; read-only",
       .result = "{owner, project, instance, state, snapshots}",
       .covers = {"labs mine"},
      },
      {
       .command = "tavrel labs act <start|stop|reset> [--yes]",
       .does = "starts, stops or resets your own lab. The portal admits the host's memory before a start or a reset (a refusal is the portal's own message and next: exit 5 or 7, never bypassed by the CLI); a reset loses what changed since the clean snapshot and needs --yes (exit 5 with the command otherwise)",
       .result = "{owner, project, instance, state, snapshots}",
       .covers = {"labs act"},
      },
      {
       .command = "tavrel labs all",
       .does = "every lab; administrators only; read-only",
       .result = "{labs: [{owner, project, instance, state, snapshots}]}",
       .covers = {"labs all"},
      },
      {
       .command = "tavrel labs admin-act <owner> <start|stop|reset> [--yes]",
       .does = "starts, stops or resets someone's lab (admins), with the same memory admission and the same --yes for a reset",
       .result = "{owner, project, instance, state, snapshots}",
       .covers = {"labs admin-act"},
      },
  });
}

}  // namespace tavrel::describe
