// Command catalogue entries: Data packs and the learners' clean room.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds the help rows for `tavrel data` to the caller's JSON table: choosing and using data packs,
// running the clean room, and taking a backup from upload to a pushed profile. It makes a single
// append_rows call with fixed text, so the same rows are passed on each call, whatever the
// caller's role or the state of the room; who may run a command is stated in the prose of `does`,
// not in a field that code could test. The rows depend on each other in meaning: `data push` sends
// the profile of the last `data learn`, and the backup commands work on what the room's volume
// holds.
void append_data_entries(nlohmann::json& table) {
  // Several rows describe one shape from different sides and have to be edited together. `data
  // describe` and `data learn` share their result keys, and learn only adds `rules` at the end.
  // `data backups` has two shapes: plain names beside `instance`, or objects with name, size and
  // date under `--mine`. `data load` is one covered path with two uses, a pack into an environment
  // or files into the room, hence the `or` in its result. In `data use` the exit code carries the
  // state: 0 also when nothing changed, 2 without a clear environment, 3 while preparing, so the
  // same command is run again, and 5 for a refusal.
  append_rows(table, {
      {
       .command = "tavrel data ls [--app A] [--scale S]",
       .does = "the data packs that the portal offers, optionally only those of one application and one scale",
       .result = "[{id, name, kind, scale, version, databases, size_mb, ...}]",
       .covers = {"data ls"},
      },
      {
       .command = "tavrel data use <pack> [--version V] [--env E] [--timeout S]",
       .does = "puts a data pack in an environment (--env defaults to your only environment, else exit 2 with a next); one step line per state (queued, downloading, restoring, re-anchoring, checking, done) while it follows the preparation. Idempotent: `changed: false` is exit 0 with nothing done. Exit 3 while queued or still preparing: the result's `next` is the same command, run it again. Exit 5: unknown pack or environment, not ready",
       .result = "{pack, version, state, changed}",
       .covers = {"data use"},
      },
      {
       .command = "tavrel data current [--env E]",
       .does = "the data pack that an environment runs on; `--env` defaults to the person's only environment",
       .result = "{pack, version, state}",
       .covers = {"data current"},
      },
      {
       .command = "tavrel data room status",
       .does = "the learner's clean room: its instance, network card, backups volume and the backups in that volume; for administrators and operators",
       .result = "{instance, backups: [name], ...}",
       .covers = {"data room status"},
      },
      {
       .command = "tavrel data room up --learner <registry/name@sha256:64hex>",
       .does = "launches the room (admins; ~10-15 min). Steps stream from the portal's run; refused when the host has no memory for it (the platform is never blocked)",
       .result = "{learner, headroom_mib}",
       .covers = {"data room up"},
      },
      {
       .command = "tavrel data room down",
       .does = "deletes the room and keeps its backups volume; administrators",
       .result = "{room, backups_volume}",
       .covers = {"data room down"},
      },
      {
       .command = "tavrel data backups [--mine]",
       .does = "the backups in the room's volume (names only; empty with instance != Running); with --mine, only the ones you loaded (names, sizes, dates; MCP `data_my_backups`)",
       .result = "{instance, backups: [name]}, or with --mine {backups: [{name, size, modified}]}",
       .covers = {"data backups"},
      },
      {
       .command = "tavrel data remove --mine <name>",
       .does = "deletes one of your own backups from the room (functional users and admins; CLI only, an agent never deletes backups)",
       .result = "{name, removed}",
       .covers = {"data remove"},
      },
      {
       .command = "tavrel data describe <backup> [--database DB]",
       .does = "the schema report of a backup in the room, without a profile; administrators; about 5 to 20 minutes; the human form shows the gates table",
       .result = "{backup, exit_code, duration_s, path, files, statistics, tables, gates: [{gate, name, status, problems}]}",
       .covers = {"data describe"},
      },
      {
       .command = "tavrel data learn <backup> --rules <name> [--database DB] [--revision HEX]",
       .does = "learns a backup in the room with a named rules file of the lab repository's `lab/data/rules/` folder, producing the profile and nothing else; administrators; about 15 to 60 minutes",
       .result = "{backup, exit_code, duration_s, path, files, statistics, tables, gates: [{gate, name, status, problems}], rules}",
       .covers = {"data learn"},
      },
      {
       .command = "tavrel data push <backup>",
       .does = "pushes the profile of that backup's last learn to the inbox of the lab's Ruriva registry; administrators",
       .result = "{repository, ...}",
       .covers = {"data push"},
      },
      {
       .command = "tavrel data load <pack> --env <id> | [--mine [--i-know]] <file.bak>...",
       .does = "loads a synthetic pack into an environment, or uploads backup files into the room (admins; with --mine, functional users load their own, visible only to them: from a laptop, a workspace needs --i-know). Backup upload is CLI only; the MCP tool requires --env and can load only a synthetic pack.",
       .result = "pack load result or {loaded: [{name, size, sha256}]}",
       .covers = {"data load"},
      },
  });
}

}  // namespace tavrel::describe
