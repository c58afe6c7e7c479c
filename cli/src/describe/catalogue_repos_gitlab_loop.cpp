// Command catalogue entries: Workspace repositories, GitLab and the first issue-loop commands.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds 18 rows to `table` through one append_rows call, which keeps them in the order written
// here. catalogue_entries_part2 calls this after append_observe_mr_worker_entries and before
// append_loop_health_ops_entries, so moving a row, or that call, moves entries in the finished
// document. The rows are reference text: nothing here parses an option or runs a command. A
// default or limit named in a row, such as the 1 to 90 days of `health`, is a plain literal and
// has to be edited together with the command it describes. The entry count that describe.hpp gives
// for table 2 includes these rows.
void append_repos_gitlab_loop_entries(nlohmann::json& table) {
  // Designated initializers must follow the member order of CatalogueRow, which is why `.mcp`
  // stands after `.covers`. Each row sets command, does, result and covers; only loop-summary sets
  // mcp too. A member left out is an empty view or list, for which append_rows writes no key:
  // `health` becomes an object of four keys, loop-summary one of five, with "mcp": "loop_summary"
  // as the fifth. One row may stand for several command paths: the pickers' row covers "gitlab
  // repos", "gitlab branches" and "gitlab mrs". The braced lists live only until this call ends,
  // which is enough because append_rows copies their texts into the JSON.
  append_rows(table, {
      {
       .command = "tavrel ws repos [workspace]",
       .does = "the repositories cloned in a workspace with their worktrees (ids, branches, status); read-only",
       .result = "{workspace, state, live, note, repos: [{repo, dir, path, default_branch, worktrees: [{id, branch, mr, path, environment, status}]}]}",
       .covers = {"ws repos"},
      },
      {
       .command = "tavrel ws repo add <group/project> [--workspace W]",
       .does = "clones a GitLab project into the workspace with the workspace credential (idempotent); the portal validates the project and that the workspace is yours",
       .result = "{repo, dir, path, web_url, default_branch, cloned_at, worktrees}",
       .covers = {"ws repo add"},
      },
      {
       .command = "tavrel ws worktree add --repo R [--branch B | --mr IID] [--environment E] [--workspace W]",
       .does = "adds a worktree of a cloned repository: a branch, or a merge request's source branch",
       .result = "{id, repo, branch, mr, path, environment, created_at}",
       .covers = {"ws worktree add"},
      },
      {
       .command = "tavrel ws worktree rm <worktree> [--force] --yes [--workspace W]",
       .does = "removes a worktree; refused (exit 5) without --yes, and by the portal (exit 5, data.code `dirty` or `unpushed`) when it holds work unless --force",
       .result = "{id, worktree, removed}",
       .covers = {"ws worktree rm"},
      },
      {
       .command = "tavrel ws credential add [--workspace W]",
       .does = "issues a new workspace git credential (the old one stops working); the value goes to the workspace and is never printed",
       .result = "{id, credential: {active, issued_at, last_used_at}}",
       .covers = {"ws credential add"},
      },
      {
       .command = "tavrel ws credential rm --yes [--workspace W]",
       .does = "revokes the workspace's git credential (exit 5 without --yes): git there gets no more GitLab tokens",
       .result = "{id, credential: {active, issued_at, last_used_at}}",
       .covers = {"ws credential rm"},
      },
      {
       .command = "tavrel ws hosts list | projects",
       .does = "list: the hosts workspaces run on (name, domain, enabled, reason); projects: makes sure every developer's project exists on every enabled host (idempotent; the portal decides who may)",
       .result = "{hosts: [...]}",
       .covers = {"ws hosts *"},
      },
      {
       .command = "tavrel gitlab status",
       .does = "whether your GitLab account is connected to the portal, as whom and with which scopes; connecting is the browser's",
       .result = "{configured, connected, gitlab_url, username, scopes, reconnect}",
       .covers = {"gitlab status"},
      },
      {
       .command = "tavrel setup git-identity",
       .does = "set a missing git identity from the connected GitLab account",
       .result = "{steps}",
       .covers = {"setup git-identity"},
      },
      {
       .command = "tavrel gitlab connect [--no-open]",
       .does = "starts connecting your GitLab account: asks the portal for GitLab's consent page (bound to you for 10 minutes) and opens it in the browser (--no-open: only prints it); accept there, the browser comes back to the portal's workspaces page; then tavrel gitlab status. Never share the page's address",
       .result = "{url, opened}",
       .covers = {"gitlab connect"},
      },
      {
       .command = "tavrel gitlab disconnect --yes",
       .does = "disconnects your GitLab account from the portal (exit 5 without --yes); connect again in the browser",
       .result = "{disconnected}",
       .covers = {"gitlab disconnect"},
      },
      {
       .command = "tavrel gitlab repos [--search TEXT] | branches --repo P [--search TEXT] | mrs --repo P",
       .does = "the pickers, read with your own GitLab account: projects, a project's branches, its open merge requests (exit 5, code gitlab_not_connected: connect GitLab in the portal first)",
       .result = "{repos: [...]} | {branches: [...]} | {merge_requests: [...]}",
       .covers = {"gitlab repos", "gitlab branches", "gitlab mrs"},
      },
      {
       .command = "tavrel issues dispatch (--issue IID... | --label L...) [--watch [--debounce-secs N] [--fallback-secs N] [--max-passes-per-min N]] [--project P] [--max N] [--concurrent N] [--max-hours H] [--stall-minutes M] [--agent K] [--dry-run]",
       .does = "stage 1 of the autonomy loop (runbook `docs/runbooks/autonomy.md`), run by an admin in the operator workspace; `--watch` (it needs the machine identity; `--label` is repeatable) stays running and makes the same pass at start, after the portal's wake-up events (`GET /api/events/stream`; debounced, capped per minute, never overlapping) and every `--fallback-secs` (reference: the runbook's section Watch mode); it refuses with exit 2 without `--issue` or `--label`; a real run reads the bot's GitLab token ONCE from Vault: a JWT login with your tavrel login on the mount and the role `tavrel-dispatcher`, then revoke-self, with `TAVREL_DISPATCH_VAULT_ROLE` and `TAVREL_DISPATCH_VAULT_MOUNT` as overrides; it reconciles the issues that it started: `agent::working` becomes `agent::review` when the bot's merge request `<iid>-*` has a green head pipeline and its description closes the issue, and becomes `agent::blocked` on a red pipeline or after `--max-hours`; it then picks open issues without `agent::hold`, `agent::working`, `agent::review` or `agent::blocked`, authored by a project member with access of at least 30 who is not the bot, or carrying `agent::ready` set by someone with access of at least 40; other issues get `agent::hold` and a note; an issue needs one `owner::corvexa|portal|miltrane` label, which fixes the paths that the agent may change; it claims at most `--max` issues (default 1) with at most `--concurrent` (default 2) `agent::working` issues overall, setting the label and a note as the bot, and refuses with exit 7 unless `ops capacity` reads the platform host with headroom; it starts `tavrel work <project>#<iid>` with the versioned prompt contract `prompts/dispatch-contract.md` in a worktree that acts as the bot: the bot's `user.name/email`, the git credential helper for the GitLab host's address set to `tavrel issues git-credential`, and `GLAB_CONFIG_DIR` in the agent's tab; `--dry-run` reads with your own GitLab token, reads no Vault and writes nothing; machine identity: when `~/.config/tavrel/dispatcher.json` exists (mode 0600; `TAVREL_DISPATCHER_CREDENTIALS`) the dispatcher uses Keycloak client credentials instead of your login (Vault role `tavrel-dispatcher-machine`; `TAVREL_DISPATCH_MACHINE_ROLE`), `--dry-run` and status then read GitLab with the bot token, and the result says `identity` (machine or person) and `vault_revoked`; events go to `$XDG_STATE_HOME/tavrel/dispatch.jsonl`; not an MCP tool: agents must not start agents.",
       .result = "{dry_run, project, contract, reconciled: [{iid, action: review|blocked|waiting|ignored, reason, mr, mr_url, pipeline, pipeline_status, elapsed_s, kind, applied}], claimed: [{iid, title, url, owner, paths, agent, branch, contract}], skipped: [{iid, reason, held, would_hold}], started: [{iid, branch, worktree, agent, tab}], failed: [{iid, error}]}",
       .covers = {"issues dispatch"},
      },
      {
       .command = "tavrel issues grants (list | get <id>)",
       .does = "read only your own execution delegation grants using your verified personal session; never uses protected machine credentials or authorizes execution",
       .result = "a list of own grants, or one own grant with its revision and revocation state",
       .covers = {"issues grants list", "issues grants get"},
      },
      {
       .command = "tavrel issues status [--project P]",
       .does = "read-only, with your own GitLab token: the open issues labelled agent::ready, working, review, blocked or hold, each with its merge request and pipeline state and the dispatcher's local timings (claimed_at, elapsed_s, kind, last_event)",
       .result = "{project, issues: [{iid, title, url, state: ready|working|review|blocked|hold, mr: {iid, url, pipeline: {id, status}}|null, claimed_at, elapsed_s, kind, last_event}]}",
       .covers = {"issues status"},
      },
      {
       .command = "tavrel loop-summary [--days N | --date YYYY-MM-DD]",
       .does = "read-only; its sources are the dispatcher's journal (`dispatch.jsonl`) and the loop-metrics spool in this machine's state directory, and GitLab for merges (the merge requests merged in the window, read with your own token); when GitLab cannot be read, the spool's count stays, with a warning; it gives one day of the autonomy loop; `--days` is a window of N days ending now (1 to 30, default 1); `--date` is one UTC calendar day instead, not together with `--days`; a missing file counts as empty; cost is null for a model without a `TAVREL_LOOP_PRICE_*` price.",
       .result = "{since, until, claimed, merged, merged_source: gitlab|spool, blocked, returned, rounds: {total, per_issue: {iid: n}}, tokens: {kind: {runs, input, output, cache_read, cache_write, cost_usd}}, cost_usd}",
       .covers = {"loop-summary"},
       .mcp = "loop_summary",
      },
      {
       .command = "tavrel health [--days N] [--project P] [--ref R] [--push]",
       .does = "read-only, from git (run it in a checkout with main fetched; `--ref` names it) and from GitLab with your own token; the repository's health as trends, never one score; for a window of N days (default 7, 1 to 90) and the window before it; `--push` also writes the current values as `tavrel_health_*` gauges to `TAVREL_HEALTH_METRICS_PUSH`, else to `TAVREL_LOOP_METRICS_PUSH`, else to the Prometheus import path `/api/v1/import/prometheus` of the lab's metrics host, whose address comes from the GitLab host; the value `off` disables the push; `--push` is not an MCP parameter; a source that cannot be read is null with a warning, never zero; `truncated` says that a listing was cut.",
       .result = "{generated_at, window_days, dora: {current, previous}: {from, to, merges, merges_per_day, lead_time_median_s, lead_time_p90_s, lead_time_fallbacks, reverts, main_broken, change_failure_rate, time_to_restore_median_s, main_red (current window only)}, debt: {hotspot_days, hotspots: [{path, commits, lines, score}], lizard_findings, jscpd_findings}, tests: {flaky, mutation_score}, board: {needs_human, blocked, ready, ready_oldest_age_s}, truncated, warnings, pushed}",
       .covers = {"health"},
      },
      {
       .command = "tavrel issues gate [--project P] [--mr IID]... [--max-lines N] [--max-lines-infra N] [--max-lines-big N]",
       .does = "stage 4 of the autonomy loop, a dry run; for each open merge request of the bot whose issue is `agent::review`, what the deterministic merge gate decides and why; from GitLab alone (diff, head pipeline, commits behind main, reviewers' verdicts on the head, `tier::N` labels), plus the kill switch and the Vault kv secret `automerge` when readable; it never merges and never writes; tier 0 can be eligible, and tier 1 when the `automerge` secret has a `reviewer_policy` (other-vendor, same-vendor-other-model or alpha-no-review); the secret's `max_tier` (0..3) raises the ceiling: person-only paths never merge; the other protected paths merge after `tier3_veto_hours` (default 2; 0 = no window), with both review lenses unless alpha-no-review is explicitly configured, and during that window the reason is `veto_window`; a merge request over the size limit, up to `--max-lines-big` (1000), needs both lenses and green checks; `agent::hold` on the issue or on the merge request stops it (`held`); `--merge` refuses (not enabled yet, exit 5).",
       .result = "{dry_run, project, identity, automerge: on|off|unknown, kill_switch, max_tier, tier3_veto_hours, reviewer_policy, warnings, mrs: [{iid, issue, url, head, decision: eligible|veto_window|held|needs_human, eligible, rules, tier, tier_computed, tier_label, reasons: [{code, text, ...}], lines, files, protected, pipeline: {status, sha}, behind, author_vendor, verdicts: {vendor: APPROVE|CHANGES}, votes, author_model, review_evidence: other-vendor|same-vendor|no-review, counted, tier_evidence}], not_evaluated: [iid]}",
       .covers = {"issues gate"},
      },
  });
}

}  // namespace tavrel::describe
