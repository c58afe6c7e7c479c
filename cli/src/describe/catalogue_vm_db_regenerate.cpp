// Command catalogue entries: The local VM's databases, the registry sign-in and regeneration.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds eight rows: six for `vm db`, then `ruriva login` and `regenerate`. catalogue_entries_part5
// calls this after append_share_vm_entries, so `regenerate` is the last entry of table 5 and of
// the joined list. The texts describe commands that live elsewhere: ports, time limits, page sizes
// and file names in them are literals that do not follow a change in those commands. The page
// limits of `vm db rows`, 100 by default and 1000 at most, are an example. A row added or removed
// here also changes the entry count that describe.hpp gives for table 5.
void append_vm_db_regenerate_entries(nlohmann::json& table) {
  // `result` is a shape for people and agents to read, not JSON that append_rows checks; it is
  // copied as text. In these rows a question mark after a name marks a member that may be absent,
  // as in `value?` of `vm db connect`, a bar separates alternatives, and `|null` says that the
  // member is there but may hold null. `regenerate` has two shapes joined by "or", one with a plan
  // and one with steps. Several rows rely on others by name, such as `sql_down`, which `vm db ls`
  // reports and `vm db repair` handles, so a renamed code or command has to be changed in each
  // text that mentions it.
  append_rows(table, {
      {
       .command = "tavrel vm db ls [<name>]",
       .does = "the user databases of the local VM's SQL Server (the dev site, 172.31.250.10:1433), read in the guest as its Administrator with Windows authentication (read-only, FOR JSON SELECTs over sys.databases); refused with data.code no_vm (no VM yet: tavrel vm up), several_vms, vm_off (tavrel vm up --name N) or sql_down (tavrel vm db repair)",
       .result = "{vm, host, port, databases: [{name, state, size_mb, recovery, is_published, is_merge_published, is_subscribed, created, restored: {file, at, from_database, complete, undo: restore_point|drop|none}|null (what tavrel vm restore put there), app (the central app catalog's application that owns the database, by lab_name or default_name)|null}], access: {open (whether this computer reaches TCP 1433; null when the VM could not say), held (whether it stays open until vm db close), from, port}}",
       .covers = {"vm db ls"},
      },
      {
       .command = "tavrel vm db connect [<vm>] [<database>] [--format text|odbc|jdbc|dotnet|sqlalchemy|env|password|json]",
       .does = "the person's own SQL login on the local VM's SQL Server: dev_<this PC's user>, made once in the guest (SQL authentication turned on when it was off), its password made on this PC and kept next to the VM's other passwords (vms/<name>/person-sql-login.dpapi on Windows, .json 0600 on Linux; vm rm removes it), reaching the guest only on the channel's stdin; db_owner of every online user database, never sysadmin. Every run is the same idempotent guest script: the login made again when the VM was made again, its password set to the kept one, given the databases restored since (tavrel vm restore gives them too). One word is the VM when a VM has that name, else the database (default master). text prints host, port, user, password and the odbc, jdbc, dotnet and sqlalchemy strings of the dev configuration (TrustServerCertificate on); another format prints only that form; under --json the data has no password unless --format names one that carries it (then data.value, or password and strings for json). The dev configuration's login (tavrel_dev, tavrel dev --target site) stays apart: least privilege for the app, rotated by tavrel regenerate. The image blocks TCP 1433 for everyone: unless --login-only, connect opens it to this PC alone (172.31.250.1, on the VM's host-only address) with the firewall rules of tavrel dev --target site and holds it open until tavrel vm db close (the end of a tavrel dev run keeps a held port open); --login-only only reads whether it is open",
       .result = "{vm, host, port, database, user, owned: [database], created, restarted, trust_server_certificate, formats, access: {open, held, from, port, state?: opened|kept}, format?, value?}",
       .covers = {"vm db connect"},
      },
      {
       .command = "tavrel vm db close [<name>]",
       .does = "closes SQL Server's TCP 1433 of the local VM to this computer again, which `vm db connect` opened and held: the hold is let go, then the image's blocking rule is enabled again and the opening rules are removed, unless a run of `tavrel dev --target site` still has a route in the VM (state waiting: that run's end closes it); changes no data",
       .result = "{vm, access: {open, held: false, from, port, state: closed|absent|waiting, routes?: [file]}}",
       .covers = {"vm db close"},
      },
      {
       .command = "tavrel vm db tables <database> [--vm NAME]",
       .does = "the tables of a database of the local VM with their approximate row counts (from sys.partitions) and replication flags, read in the guest, read-only; the shape of `tavrel db tables`",
       .result = "{vm, database, tables: [{schema, name, rows, is_replicated, is_merge_article}]}",
       .covers = {"vm db tables"},
      },
      {
       .command = "tavrel vm db rows <database> <schema.table> [--limit N] [--offset N] [--order COLUMN] [--dir asc|desc] [--vm NAME]",
       .does = "one page of a table of the local VM (default 100 rows, at most 1000), read in the guest: names checked against sys.tables and sys.columns, values as SQL Server writes them in JSON (binary as 0x hex, decimals as strings, spatial types as text); the shape of tavrel db rows",
       .result = "{vm, database, table, columns: [{name, type, nullable, pk}], rows: [[value]], row_count, truncated}",
       .covers = {"vm db rows"},
      },
      {
       .command = "tavrel vm db repair [<name>]",
       .does = "the repair of `sql_down`: in the guest, SQL Server's service is set to start with Windows and started, then waited for, 3 minutes at most, and the databases are listed as `vm db ls` lists them; changes no data",
       .result = "{vm, host, port, databases, access, repaired: true}",
       .covers = {"vm db repair"},
      },
      {
       .command = "tavrel ruriva login [--tool docker|podman|oras]",
       .does = "logs the person's container tool in to Ruriva for one day with a robot of the person's own (`POST /api/dev/ruriva-credential`), which may push, pull and delete in the person's dev-<user> project and only pull in the shared ones; the secret goes to the tool on its standard input and is never printed",
       .result = "{registry, project, push_to, pulls, username, expires_at, tool}",
       .covers = {"ruriva login"},
      },
      {
       .command = "tavrel regenerate [--only checkpoint|sql-login|ruriva]... [--vm NAME] [--yes]",
       .does = "refreshes the VM's checkpoint, its SQL login and the Ruriva login",
       .result = "{vm, plan: [{part, will, why, replaces?}]} or {vm, steps: [{part, outcome, why?}], next}",
       .covers = {"regenerate"},
      },
  });
}

}  // namespace tavrel::describe
