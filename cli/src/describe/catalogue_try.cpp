// Command catalogue entries: Try environments.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds the eight rows for the life of a Try environment, from start to removal.
// catalogue_entries_part3 puts them between the data pack rows and the database and lab rows; the
// order here is the order a reader of the document sees.
void append_try_entries(nlohmann::json& table) {
  // `covers` holds the command path without the program name and the arguments: "tavrel try rm
  // <id>" covers "try rm". The two ways to call `try start`, by scenario id or by application,
  // version and data pack, share one path and so one row. Where the result reads "the scenario",
  // the text names the object and does not spell out its members.
  append_rows(table, {
      {
       .command = "tavrel try start [--catalog ID | --app ID --version REF --data PACK]",
       .does = "creates a remote lab environment on explicit request. Check tavrel try ls first. Use a scenario id or an application, version ref and data pack id from tavrel try catalog --json. Follow preparation with tavrel try show. Exit 5 reports a refusal. For local testing use tavrel work targets --json",
       .result = "the scenario",
       .covers = {"try start"},
      },
      {
       .command = "tavrel try ls",
       .does = "the caller's Try environments, newest first, with the caller's quota (environments active and the most allowed)",
       .result = "{scenarios, quota: {active, max}}",
       .covers = {"try ls"},
      },
      {
       .command = "tavrel try show <id>",
       .does = "one Try environment: its state, progress, address, sign-in and users",
       .result = "the scenario",
       .covers = {"try show"},
      },
      {
       .command = "tavrel try check <id>",
       .does = "a ready environment signs in as every user again; 200 whatever the result, each user has ok/check",
       .result = "the scenario with each user's ok/check",
       .covers = {"try check"},
      },
      {
       .command = "tavrel try reset-data <id>",
       .does = "gives a ready or stopped environment fresh data with the same versions; the environment is in the state `preparing` again afterwards",
       .result = "the scenario",
       .covers = {"try reset-data"},
      },
      {
       .command = "tavrel try extend <id>",
       .does = "keeps it 3 more days (not expired, can_extend)",
       .result = "the scenario",
       .covers = {"try extend"},
      },
      {
       .command = "tavrel try wake <id>",
       .does = "starts a stopped (idle) environment again; the same admission as for a start applies",
       .result = "the scenario",
       .covers = {"try wake"},
      },
      {
       .command = "tavrel try rm <id>",
       .does = "removes the environment at once, in any state",
       .result = "{removed: id}",
       .covers = {"try rm"},
      },
  });
}

// Stands apart from append_try_entries because catalogue_entries_part3 calls it after the database
// and lab block, as the last block of table 3. A row moved from one function to the other would
// change its place in the document.
void append_try_catalogue_entries(nlohmann::json& table) {
  // Both rows say "read-only" in their text, since the row type has no member for it. With exit,
  // mcp and api left empty, each entry gets the four keys command, does, result and covers from
  // append_rows.
  append_rows(table, {
      {
       .command = "tavrel try catalog",
       .does = "the Try catalogue: ready-made scenarios, applications with their versions, templates and data packs; read-only",
       .result = "{scenarios: [...], applications: [...], templates: [...], data_packs: [...], defaults}",
       .covers = {"try catalog"},
      },
      {
       .command = "tavrel try capacity",
       .does = "whether the hosts have the memory for one more Try environment, and what could be switched off to make room; read-only",
       .result = "{plan, hosts: [{host, supported, reason, fits, free_bytes, need_bytes}], can_free, waiting, switched_off}",
       .covers = {"try capacity"},
      },
  });
}

}  // namespace tavrel::describe
