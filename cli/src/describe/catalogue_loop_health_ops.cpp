// Command catalogue entries: The issue loop, health, operations and chat.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Describes a second group of commands as static rows and passes them to the caller's JSON table
// through one `append_rows` call. The rows run from the commands that look after the issue
// dispatcher, through health history and platform operations, to chat conversations. No row here
// depends on another, and the function reads no state: the same rows are handed over on each call,
// and nothing here checks whether the table already has them. Roles, refusals and exit codes
// appear as prose for the reader of the catalogue; this function enforces none of them.
void append_loop_health_ops_entries(nlohmann::json& table) {
  // None of these rows sets `mcp`, so that field keeps its default; where a command must stay out
  // of the MCP tools, the reason is given in the prose of `does`, and setting the field on such a
  // row would contradict its own text. `covers` follows the subcommands, not the options: `issues
  // hardening` lists three paths for `sync`, `status` and `close-check`, while `issues new` has
  // one path although `--template` gives a different result. Spelling matters, since `chat model`
  // and `chat models` are two commands with a row each. Where the result varies by subcommand or
  // option, `result` labels each shape, as in `status: {...}; sync: {...}`. Quotes inside the text
  // need a backslash.
  append_rows(table, {
      {
       .command = "tavrel issues repair [--project P] [--issue IID]... [--apply]",
       .does = "it unsticks the author worktrees of open issues in `agent::blocked`, working or review whose push never happened (a credential helper of a deleted binary); a dry run unless `--apply`; per worktree: it rewrites the helper and the bot identity when they differ; it pushes the issue's branch (that ref only, never forced) when the branch has commits not on origin and the worktree is clean and not mid-rebase; a non-fast-forward is reported and nothing else is done for that issue; it opens the merge request when there is none (\"Closes #N\", nothing armed); it returns a blocked issue to `agent::review` with a note when the issue's notes say that the push or credentials blocked it, while other blocked reasons stay blocked and unpushed; it logs `repaired_worktree`; it reads the bot's token from Vault (one login, revoked at once); with `--apply` it takes the dispatcher's lock; not an MCP tool: agents must not repair the dispatcher.",
       .result = "{dry_run, project, worktrees: [{iid, state, worktree, branch, helper_fixed|would_fix_helper, pushed|would_push, mr, mr_opened|would_open_mr, label|would_label, problem}], failed: [{iid, worktree, error}]}",
       .covers = {"issues repair"},
      },
      {
       .command = "tavrel issues units [status | sync [--install]]",
       .does = "the dispatcher's systemd user units `tavrel-dispatch.service` and `tavrel-dispatch.timer`, `tavrel-dispatch-watch.service`, `tavrel-units-sync.service` and `tavrel-units-sync.timer`, `tavrel-health.service` and `tavrel-health.timer` (the health pair: `tavrel health --push` every 30 minutes); they are embedded in this CLI so that they follow its version; Linux with `systemd --user` only (exit 5 otherwise); `status` (the default, read-only) gives per unit: installed or not, identical or different (by hash), its drop-ins, and `systemctl --user` `is-active` and `is-enabled`; `sync` writes the units that are missing or different into `~/.config/systemd/user/` (atomically) and never touches `*.d/` directories, except that it writes `<unit>.d/migrated.conf` once when an old copy's `ExecStart` carried options that the embedded one lacks (for example `--reviewer claude`), kept as `TAVREL_DISPATCH_EXTRA`; local options belong in `<unit>.d/local.conf`, in an `Environment=` line whose value, in double quotes, is `TAVREL_DISPATCH_EXTRA=...`; `sync` then does a `daemon-reload` and restarts the active changed timers and the watcher; it never enables a unit; `sync --install` also enables `tavrel-units-sync.timer` (every 10 minutes: `tavrel issues units sync --json`) and `tavrel-health.timer`; not an MCP tool: agents must not manage the dispatcher.",
       .result = "status: {dir, units: [{name, installed, state: missing|identical|different, hash, embedded_hash, drop_ins, active, enabled}], in_step}; sync: {dir, written, migrated: [{unit, file, options}], daemon_reload, restarted, enabled}",
       .covers = {"issues units status", "issues units sync"},
      },
      {
       .command = "tavrel issues hardening (sync [--milestone M] [--from SURVIVORS_JSON... [--sha SHA]] [--dry-run] | status [--milestone M] | close-check --milestone M) [--project P]",
       .does = "milestone mode's hardening ledger (`docs/runbooks/autonomy.md`, Milestone mode): ONE issue per milestone, titled `Hardening <milestone>`, with the labels `hardening`, `owner::portal` and the milestone; its description holds the sorted surviving mutants (file, line, mutant), their count and the main commit of the run, between `<!-- hardening:begin -->` and `<!-- hardening:end -->`; `sync` reads `survivors.json` and `summary.txt` (`.check/mutants/`, `.check/web-mutants/`) of the finished `portal-mutants-hardening` and `portal-web-mutants-hardening` jobs of main's newest scheduled pipeline that has them, finished meaning success or failed (the jobs are `allow_failure` and fail when mutants survive); both jobs are required; a missing file, or a `summary.txt` line that is not a result (such as \"shard failed\", \"cannot\" or \"FAIL  mutations:\", the last with two blanks), is an incomplete run: exit 7, nothing written; `--from` reads files instead; `sync` creates or updates the ledger (reopened when closed; the same input writes nothing) and keeps `agent::ready` on it while it counts survivors and no `agent::` state (removed at 0); the milestone defaults to the earliest due active one; `status` is read-only; `close-check` exits 11 with `data.reason` one of `no_ledger`, `survivors`, `run_unknown`, `head_unknown`, `stale_run` unless the count is 0 and the run's commit is main's head; the dispatcher trusts the ledger without a person only when its author is the bot it acts as, it carries `hardening`, its title is `Hardening <its milestone>`, nobody else edited it (`last_edited_by`) and its whole description is what `sync` renders for its block (`sync` always rewrites the whole description); the dispatcher claims only the ledger and urgent issues (`severity::P0/P1`, `alert`) while the current milestone's count is over `TAVREL_HARDENING_BRAKE` (default 50); `sync` is not an MCP tool: it writes the loop's ledger.",
       .result = "sync: {dry_run, project, milestone, issue, action: created|updated|unchanged, count, sha, run}; status: {project, milestone, issue, url, state, count, sha}; close-check: {project, milestone, issue, count, sha, head} (+ reason when refused)",
       .covers = {"issues hardening sync", "issues hardening status", "issues hardening close-check"},
      },
      {
       .command = "tavrel issues new --title T --milestone M0x --owner AREA [--owner AREA] [--severity P0..P3] [--ready | --hold] [--dry-run] [--body-file F | stdin] [--project P] | --template",
       .does = "it files an issue that the loop will take; the markdown body must pass the dispatcher's own definition of ready (non-empty \"Goal\", \"Non-goals\", \"Allowed paths\", \"Verification plan\", \"Tier hint\"), else exit 2 with `data.missing`; the milestone is the one active milestone whose title starts with the `M0x` prefix (none or several: exit 2); owners are `corvexa`, `portal` or `miltrane` (labels `owner::<area>`); `severity::<P>`; `agent::ready` only with `--ready`, or `agent::hold` with `--hold` (the coordinator's way: the loop leaves it until a person releases it); `--ready` and `--hold` exclude each other; `--dry-run` runs every check that needs no network and prints `{dry_run, title, milestone, labels}`, writing nothing; it writes as the person (or the machine identity's bot); `--template` prints an empty body with every required section; not an MCP tool: it writes the board.",
       .result = "{iid, url, labels, milestone}; --template: {template}",
       .covers = {"issues new"},
      },
      {
       .command = "tavrel health history [--days N]",
       .does = "the `tavrel_health_*` gauges that `tavrel health --push` writes, read back from the portal over time (what the admin page Repository health shows); per metric the current value, the first value of the range and a series; for the last N days (default 30, 1 to 90); admins only (403 for anyone else); read-only; with no samples yet the metrics are null and `note` says so.",
       .result = "{range, days, step, as_of, note, metrics: {merges_per_day, lead_time_median_seconds, lead_time_p90_seconds, change_failure_rate, time_to_restore_seconds, main_red, mutation_score, flaky_tests, lizard_findings, jscpd_findings, needs_human, blocked, ready, ready_queue_age_seconds}: {unit, current, first, series: [[unix, value]]}}",
       .covers = {"health history"},
      },
      {
       .command = "tavrel issues tool-errors [--since-hours N] [--dry-run]",
       .does = "an offline collector of the tool errors in the local Claude Code and Codex session transcripts modified in the last N hours (default 24, at most 720); bounded: 200 files, 32 MiB each, 1000 signatures, 100 events; transcripts are read-only; only a failed tool result's first line and the tool's name are read, never the conversation; the line is masked (paths, URLs, secret-shaped words, hex, numbers) and cut at 200 characters; an event is only `{kind: tool_error, agent, tool, signature, excerpt, count}` and goes to `POST /api/observability/events` as the dispatcher's machine identity (best effort: a failure is a warning); each event is also appended to the dispatch log, where the dispatcher's friction digest reads it; it creates no issue itself and changes no permission; not an MCP tool: run by the schedule or an admin.",
       .result = "{dry_run, events: [{kind, agent, tool, signature, excerpt, count}]}",
       .covers = {"issues tool-errors"},
      },
      {
       .command = "tavrel ops capacity",
       .does = "memory headroom of the platform host and of each compute host, measured by the portal on the host (admins and operators); the reading to use inside a workspace, where `tavrel-ops capacity` refuses; in a lab CI job with `TAVREL_CAPACITY_CREDENTIALS` (the CI capacity client's 0600 credentials file) it calls with that client's token, which the portal accepts for this reading only; human output: per host `headroom_mib`, available, growth, margin, `disk_used_percent`, `disk_headroom_mib`, `disk_fits` and `fits`.",
       .result = "{hosts: [{host, role, reachable, mem_total_mib, mem_available_mib, margin_mib, growth_mib, headroom_mib, disk_total_mib, disk_used_mib, disk_headroom_mib, disk_used_percent, disk_fits, needs_mib, fits: {lab_vm, site_machine}, storage, incus, busy, error?}], at}",
       .covers = {"ops capacity"},
      },
      {
       .command = "tavrel ops targets",
       .does = "the lab targets, ready or not, the active one (admins and operators)",
       .result = "{targets: [{name, description, role, active, ready, problems, network, site, lab}]}",
       .covers = {"ops targets"},
      },
      {
       .command = "tavrel ops overview",
       .does = "the recent operational runs and whether the operation catalog is readable (admins and operators)",
       .result = "{mode, describe, describe_error, runs: [{id, op, state, who, started_at, finished_at}]}",
       .covers = {"ops overview"},
      },
      {
       .command = "tavrel ops describe [<op>]",
       .does = "the operation catalog: each operation, whether it changes something, its arguments and steps; exit 5 for an operation not in the catalog, 7 when the catalog is unavailable",
       .result = "{mode, ops: [{name, title, changes, duration, args, steps}]}",
       .covers = {"ops describe"},
      },
      {
       .command = "tavrel ops run start <op> [--arg name=value]... [--yes] [--wait]",
       .does = "starts a changing operation (admins); exit 5 without --yes, with next = the command with --yes; the portal checks the allowlist, the arguments and the host's capacity and refuses what the host cannot afford (exit 5). --wait follows the run to its end",
       .result = "the accepted run {id, op, state, steps, ...}; with --wait the operation's result",
       .covers = {"ops run start"},
      },
      {
       .command = "tavrel ops run show <id>",
       .does = "one operational run: state, steps, log tail, result",
       .result = "{id, op, state, steps, log, result, error, locked}",
       .covers = {"ops run show"},
      },
      {
       .command = "tavrel ops run cancel <id> [--yes]",
       .does = "stops a running operation (admins); exit 5 without --yes; a run that already ended is reported, not an error",
       .result = "the run plus already_ended",
       .covers = {"ops run cancel"},
      },
      {
       .command = "tavrel chat new --model <m> --effort <e> --provider <p> [--scope system|project:<id>]",
       .does = "starts a chat conversation (admins), owned by the caller; the model, effort and provider that answer in it belong to the conversation",
       .result = "{id, scope, model, effort, provider, created_at, updated_at}",
       .covers = {"chat new"},
      },
      {
       .command = "tavrel chat ls [--scope <scope>]",
       .does = "the caller's conversations, most recently updated first (admins)",
       .result = "{conversations: [{id, scope, model, effort, provider, created_at, updated_at}]}",
       .covers = {"chat ls"},
      },
      {
       .command = "tavrel chat show <id>",
       .does = "one conversation with its messages, oldest first; another admin's conversation is exit 5 (no such conversation)",
       .result = "{conversation, messages: [{id, role, content, created_at}]}",
       .covers = {"chat show"},
      },
      {
       .command = "tavrel chat models",
       .does = "the models and effort levels a conversation may use, from the portal's configuration (admins)",
       .result = "{models: [{model, provider, efforts}]}",
       .covers = {"chat models"},
      },
      {
       .command = "tavrel chat model <id> <model> [--effort <e>] [--provider <p>]",
       .does = "switches a conversation's model, effort or provider (admins); the messages stay and the next turn uses the new model; a choice outside `chat models` is exit 5",
       .result = "{id, scope, model, effort, provider, created_at, updated_at}",
       .covers = {"chat model"},
      },
      {
       .command = "tavrel chat send <id> <text>",
       .does = "stores a message and reads the Server-Sent Events stream the portal answers with (`message`, then `done`); written to the audit ledger with the conversation id, never the text",
       .result = "{conversation_id, message, events: [{event, data}]}",
       .covers = {"chat send"},
      },
      {
       .command = "tavrel chat proposal <project> <iid>",
       .does = "an issue the coordinator proposed, as your GitLab account reads it now, with the digest of its title and description (admins)",
       .result = "{project, iid, title, description, url, state, labels, ready, digest}",
       .covers = {"chat proposal"},
      },
  });
}

}  // namespace tavrel::describe
