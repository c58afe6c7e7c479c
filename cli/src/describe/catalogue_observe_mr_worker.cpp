// Command catalogue entries: Observation, reports, merge requests and the CI worker.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Supplies append_rows with rows for commands that mostly talk to the portal or GitLab, again
// writing through the table reference and returning nothing. Here each row covers exactly one
// command, and subcommands such as those of worker have separate rows, so every one carries its
// own behaviour and result shape. The rows lean on each other in prose: mr show sends the reader
// to ci failures for logs, and worker pause, resume and guard describe one shared rule, that a
// manual pause is never lifted by the guard. Changing such a rule therefore means rewording
// several rows together.
void append_observe_mr_worker_entries(nlohmann::json& table) {
  // Result texts are a notation for readers held in plain strings, so the compiler checks neither
  // their braces nor their field names. A bar between two braced shapes means either may come
  // back, as in logs, where the --follow form ends with {lines, polls, ended}; a bar inside a
  // field lists its values, as in pause_reason: manual|battery|load|null. Limits quoted in the
  // prose, such as 5 diagnostics an hour, 16 KiB or the guard's 15 s, are copies that enforce
  // nothing here. Quotation marks inside a text need a backslash, as in the report diagnostic row,
  // because these are ordinary literals.
  append_rows(table, {
      {
       .command = "tavrel alerts [--status firing|resolved|all] [--area corvexa|portal|miltrane]",
       .does = "the alerts the portal turned into GitLab issues (Alertmanager webhook, docs/runbooks/alerts.md), firing by default, each with its issue",
       .result = "{alerts: [{fingerprint, alertname, severity, area, status, issue_iid, issue_url, first_seen, last_seen, count}]}",
       .covers = {"alerts"},
      },
      {
       .command = "tavrel links",
       .does = "the platform's tools the caller may use, in the API's order",
       .result = "{links: [{id, url, name, description, audience}]}",
       .covers = {"links"},
      },
      {
       .command = "tavrel logs [environment] [--since 1h] [--level L] [--grep TEXT] [--app A] [--limit N] [--follow [--for S]] [--owner U] [--logsql Q]",
       .does = "the logs of your environments, newest first (--follow: new lines as {type: log, data} until --for or Ctrl-C); restricted to you by the portal; --owner and --logsql for admins",
       .result = "{query, scope, range, count, truncated, lines} | {lines, polls, ended}",
       .covers = {"logs"},
      },
      {
       .command = "tavrel metrics [environment] [--cpu|--memory|--query PROMQL] [--since 1h] [--instant] [--owner U]",
       .does = "CPU (cores) or memory (bytes) per instance, or your PromQL, restricted to you by the portal",
       .result = "{query, scope, unit, range, step, data: {resultType, result}}",
       .covers = {"metrics"},
      },
      {
       .command = "tavrel changes [--since 2h] [--type merge|deploy|apply|build|rollback|revert] [--area corvexa|portal|miltrane] [--limit N]",
       .does = "what changed lately (merges, deploys, applies, builds, rollbacks, reverts), newest first; every member sees every change",
       .result = "{range, count, truncated, changes: [{time, type, area, sha, ref, actor, target, outcome, url, msg}]}",
       .covers = {"changes"},
      },
      {
       .command = "tavrel ci failures [--ref main] [--since 24h] [--limit N]",
       .does = "the failed jobs of the project's failed pipelines with the last 60 lines of each log (ANSI stripped, secret-looking lines dropped), read with your own GitLab account (exit 5, code gitlab_not_connected: connect GitLab in the portal first)",
       .result = "{project, ref, range, count, failures: [{pipeline_id, pipeline_url, ref, sha, job_id, job_name, stage, failure_reason, finished_at, web_url, log_tail}]}",
       .covers = {"ci failures"},
      },
      {
       .command = "tavrel report file --repo G/P --finding ID --title T (--body TEXT | --body-file PATH) --environment E --version V [--report NAME]",
       .does = "files ONE finding of a test report as an issue in the application's GitLab project, with your own GitLab account, never a service token; the issue holds the tester's words verbatim, then a footer (Tested on: environment version, Report) and a hidden marker; labels `from::tester` and `status::asked`; it never assigns, closes or edits; idempotent per project and finding, open or closed: the issue already filed is returned (`created` false) and nothing is written; one call per finding; reading the report document is the agent's job; exit 5, code `gitlab_not_connected`: connect GitLab in the portal first.",
       .result = "{created, issue: {iid, title, web_url}}",
       .covers = {"report file"},
      },
      {
       .command = "tavrel report diagnostic --title T (--body TEXT | --body-file PATH) --environment E --version V",
       .does = "files a diagnostic through the portal's own GitLab account when yours is not connected (the desktop app's Diagnostic falls back to it); it is an issue in the platform's project that starts with \"Reported by <your username> from the desktop app\", then the text with quick actions made inert, then the footer (Tested on, Report: `desktop-diagnostic`); labels `from::tester` and `status::asked`; the author is always you; at most 5 an hour (exit 5, code `rate_limited`, with `retry_after`); body 16 KiB at most; exit 7, code `not_configured`, when the portal has no GitLab account for it.",
       .result = "{created, via: portal, issue: {iid, title, web_url}}",
       .covers = {"report diagnostic"},
      },
      {
       .command = "tavrel mr open [--title T] [--draft] [--description TEXT] [--project P] [--branch B]",
       .does = "opens the merge request of the current worktree's branch into the default branch (project from origin, branch from HEAD, unless given), with your own GitLab account, never a service token; idempotent: an open one is returned (`created` false); never merges: merging is the merge gate's; exit 5, code `gitlab_not_connected`: connect GitLab in the portal first.",
       .result = "{created, merge_request: {iid, title, source_branch, author, draft, web_url, updated_at}}",
       .covers = {"mr open"},
      },
      {
       .command = "tavrel mr show [<project!iid>] [--project P] [--branch B]",
       .does = "read-only, with your own GitLab account: a merge request's state, merge status, head pipeline and its failed jobs (no logs: `ci failures` has them); default: the open merge request of this checkout's branch",
       .result = "{merge_request, state, merge_status, pipeline: {id, status, web_url}|null, failed_jobs: [{id, name, stage, failure_reason, web_url}]}",
       .covers = {"mr show"},
      },
      {
       .command = "tavrel worker on [--project G/P]... [--cpus N] [--memory 4g]",
       .does = "lends this machine to the project's CI (default: this checkout's origin) as a GitLab project runner; the portal creates and enables the runner when you are a Developer of the project (exit 5 otherwise); the first time, this machine installs the pinned `gitlab-runner` (SHA-256 checked) and runs it as a user systemd service: one job at a time, docker or podman, unprivileged, no host mounts, CPU and memory capped; idempotent: one more `--project` reuses the runner; the token is never printed; Windows needs WSL2 (exit 12).",
       .result = "{runner_id, projects, installed, service}",
       .covers = {"worker on"},
      },
      {
       .command = "tavrel worker off [--project G/P]...",
       .does = "stops lending this machine to a project (default: every project); when the portal says the runner is deleted, the local service is stopped, unregistered and removed",
       .result = "{runner_id, projects, deleted}",
       .covers = {"worker off"},
      },
      {
       .command = "tavrel worker status",
       .does = "read-only: your runners as the portal lists them (`paused` as GitLab has it, null when GitLab cannot be read) and this machine's local service state, with whether it is paused and why",
       .result = "{workers: [{runner_id, host, os, projects, status, paused, created_at}], local: {runner_id, service, paused, pause_reason: manual|battery|load|null, registering: {runner_id, project}|null}}",
       .covers = {"worker status"},
      },
      {
       .command = "tavrel worker pause",
       .does = "stops this machine from taking new CI jobs (GitLab's runner `paused`, through the portal; a job that runs goes on); the guard never resumes a pause the person asked for; idempotent; when this machine is not lent it exits 12 with `tavrel worker on`",
       .result = "{runner_id, paused: true, reason: manual}",
       .covers = {"worker pause"},
      },
      {
       .command = "tavrel worker resume",
       .does = "lets this machine take CI jobs again, after a manual or an automatic pause; idempotent",
       .result = "{runner_id, paused: false}",
       .covers = {"worker resume"},
      },
      {
       .command = "tavrel worker guard [--interval SECONDS] [--ticks N]",
       .does = "hidden; the loop of `tavrel-worker-guard.service`, a user service bound to the runner's and installed by `worker on`; every 15 s it reads the power supply and the 1-minute load; on battery it pauses the runner at once (reason battery); a load above the core count for 2 minutes pauses it (reason load); it resumes the runner after 2 minutes on mains with the load at or under the core count; it never resumes a manual pause.",
       .result = "{runner_id, ticks}",
       .covers = {"worker guard"},
      },
  });
}

}  // namespace tavrel::describe
