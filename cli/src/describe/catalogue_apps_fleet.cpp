// Command catalogue entries: Applications and the fleet.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds the help rows for `tavrel chat approve`, `tavrel apps` and `tavrel fleet` to the caller's
// JSON table. The body is one append_rows call over a literal list, with no branch, no state of
// its own and no return value; the table passed by reference is the only output. No command runs
// here: the rows are descriptive text, so a change to a command's flags, exit codes, refusal codes
// or JSON keys does not reach them unless the strings are edited too. Nothing is caught, so an
// exception raised while the rows are built or appended passes to the caller.
void append_apps_fleet_entries(nlohmann::json& table) {
  // Designators must keep the row type's member order (command, does, result, covers, mcp), or C++
  // rejects the list; a row may leave one out, as the lab machines row does with `result`. One row
  // can hold several commands: alternatives after ` | ` drop the shared prefix, while `covers`
  // spells each path out, so `lab machine create MACHINE` is listed as `fleet lab machine create`.
  // The two lists need not match: the plan row covers nine paths but names eight tools, since
  // approval has none. In the layers and secrets rows `mcp` also carries a remark in parentheses,
  // so it is not purely a list of names.
  append_rows(table, {
      {
       .command = "tavrel chat approve <project> <iid> --digest <digest>",
       .does = "asks to approve a proposed issue (admins); CLI and delegated tokens are refused with exit 5 and a next step to open Chat in the portal web page, where the digest-bound decision is applied with the admin's own GitLab token and audited",
       .result = "{project, iid, digest, label, approved_by, changed}",
       .covers = {"chat approve"},
      },
      {
       .command = "tavrel apps list [--refresh]",
       .does = "every application of the fleet: desired version, health and reason, counts per host (operators and admins)",
       .result = "{generated_at, fleet, summary, applications: [{name, desired_version, status, reason, counts, hosts}], sites}",
       .covers = {"apps list"},
      },
      {
       .command = "tavrel apps show <app>",
       .does = "one application: hosts, links, configuration keys and update history",
       .result = "{name, status, hosts: [{..., last_update (also as last_deployment until the next release)}], links, config, updates (also as deployments, its old name, until the next release), history_problems}",
       .covers = {"apps show"},
      },
      {
       .command = "tavrel apps events <app> <host> <id> [--after N]",
       .does = "one update of an application on a server as it runs: summary and events after the cursor (use `next`)",
       .result = "{update (also as deployment, its old name, until the next release), events, next}",
       .covers = {"apps events"},
      },
      {
       .command = "tavrel apps timeline <env> <host> <app> [--since T] [--before T] [--limit N] [--kind K,K]",
       .does = "one application's evidence on one server from the ov indexer: events newest first (never stdout or stderr), its incidents on that server and its latest release's health in the environment; page back with `next_before`",
       .result = "{available, events: [{id, time, application, kind, level, message, version, deployment, execution, pid, exit_code}], next_before, incidents: [{fingerprint, first, last, count, versions, message}], release: {version, executions, failed_executions, failure_rate, possible_regression, baseline_version, baseline_executions, ...}|null}",
       .covers = {"apps timeline"},
      },
      {
       .command = "tavrel apps migrations-issue <env> <host> <app>",
       .does = "a GitLab issue for developers in the application's repository (the repository taken from the application's `tavrel-fleet` recipe); made when the application's `migrations` health check fails on that server; its content is a read-only diagnosis from the telemetry: the cause, the probe time, the failing execution's error lines, the versions and next steps; written as the portal's fleet user; asking again notes the open issue.",
       .result = "{url, iid, project, existing}",
       .covers = {"apps migrations-issue"},
      },
      {
       .command = "tavrel fleet lab machines | lab machine create MACHINE",
       .does = "List lab topology machines with fleet and VM state; create a lab machine and request its adoption after enrollment. Creation refuses immediately when capacity is unavailable.",
       .covers = {"fleet lab machines", "fleet lab machine create"},
       .mcp = "fleet_lab_machines|fleet_lab_machine_create",
      },
      {
       .command = "tavrel fleet objects KIND | object KIND ID [--text] | envs | env ENV | versions ENV APP",
       .does = "`objects` lists fleet object definitions; `object` reads one, with its parsed fields, its repository file and its raw text (`--text` prints that text); then what each fleet environment runs (for operators, admins and functional users): `envs` lists the connected and the defined-only environments in promotion order (order 0 first, by the definitions' order, environments whose order is unset last, then fewer approvals first, then by name), each with its servers, applications, pending changes and last result; its standard approval count (lab and dev 0, preprod and production 1; individual change kinds may differ); its state, the worst of its servers' states, as Today and the card read it; its servers per non-ok state: failing, unreachable (together with the ones with no signal), pending approval, unobserved (no source reports them); per application the versions running, newest first, the fleet's pin, `at_desired` (everything read runs the pinned release; 16.0.5044.1000 is 16.0.5044) and `behind` (the newer release that the nearest earlier environment that pins it runs, given when something runs here; unknown is not behind), and `latest` when the environment's level updates itself, that is follows the latest of a line: the version applied, the newer one published on that line (`available`) or why the published versions could not be read (`unread`); and the exceptions whose until date has passed (`expired`); `env` shows one environment with its servers (each with its state, one of defined, ok, pending_approval, no_signal, unobserved, unreachable, failing, retiring, retired; whether it answers; when it was read and from where; no_signal when its agent sent nothing for 30 minutes, with {last_event_at, agent_version, last_report: {application, at, message}|null}; the sources that could not be read; place, role and second instances from the fleet definitions; actions: the kinds the caller may plan on it) and their applications (each with its state and why: unknown when not read, never shown as not installed), and the environment's changes and can_request; `versions` lists an application's versions, newest first, with where each runs; unreadable per-object YAML files are returned in `problems` and printed as warnings on standard error instead of failing the whole read.",
       .result = "objects: {objects: [{kind, id, title}], problems: [{path, line?, message}]}; object: {kind, id, fields, file, text, problems}; envs: {environments: [{name, connected, label, risk, order, servers, applications, pending_changes, last_result: {ok, at, change_id}|null, needs_approvals, state, server_problems: {failing, unreachable, pending_approval, unobserved}, versions: [{application, running, desired, at_desired, behind, latest: {follows, applied, available, unread}|null}], expired: [{application, level, target, reason, until}]}], problems}; env: {name, connected, risk, needs_approvals, can_request, servers, changes, problems}; versions: [{version, published, signed, current_on}]",
       .covers = {"fleet objects", "fleet object", "fleet envs", "fleet env", "fleet versions"},
       .mcp = "fleet_objects|fleet_object|fleet_environments|fleet_environment|fleet_versions",
      },
      {
       .command = "tavrel fleet layers show ENV APP | layers check --dir DIR | layers migrate --dir DIR",
       .does = "a server's version comes from three layers, and the most specific wins: server, then site, then environment; the environment layer is `environments/<env>.yaml` with `versions: {default: latest, <app>: X | {latest: next}}`; an environment without a default goes by its purpose: lab and test follow latest, preprod and production keep the version their servers run; the site and server layers are `sites/<site>.yaml` and `hosts/<HOST>.yaml` with `versions: {<env>: {<app>: {version: X | latest: <line>, reason, until}}}`, and such an exception needs a reason; `fleet.yaml` always pins exact versions; a level that follows latest resolves to the version its servers already have; `show` gives the tree for one application in one environment: the environment's value, follows and applied version, the sites and servers with an exception, and every server's version and origin; `check` gives what the layers of a `tavrel-fleet` checkout refuse: an exception without a reason, a site that is not a place of the environment, a line `next` or `release` without `allow_prerelease`, servers under one latest-following level with different pins, a `fleet.yaml` pin that differs from its level; it exits 1 with the problems; `migrate` writes into each environment that its purpose pins `versions: {<app>: the version most of its servers run}` (into lab and test environments nothing) and makes every server whose pin differs from its level's majority a server exception with the reason \"differed when the layers were introduced\"; it never touches `fleet.yaml`, and writes nothing when the result would not pass `check`.",
       .result = "show: {environment, application, level: {value, follows, applied}, sites: [{site, value, follows, applied, reason, until, expired, servers}], exceptions: [{server, value, follows, applied, reason, until, expired}], servers: [{server, version, origin, site?, follows, exception?}]}; check: {problems: []} or exit 1 with data.problems: [{path, message}]; migrate: {files, pinned: {env: {app: version}}, exceptions: {env: count}}",
       .covers = {"fleet layers show", "fleet layers check", "fleet layers migrate"},
       .mcp = "fleet_layers (show only; check and migrate are offline on a local checkout)",
      },
      {
       .command = "tavrel fleet files APP [PATH]",
       .does = "an application's configuration files, which are the fleet's `templates/<app>/`; without PATH the list, with each file's format, how many settings it shows and the values it uses; with PATH one file as settings (ini section, JSON or YAML parent path, XML element path; each value as fixed text and the values it takes, by name only, never resolved); a certificate or key as a card that never carries its content; any other format with parsed false and the values it uses; for operators and admins.",
       .result = "list: {files: [{path, format, parsed, count, uses: [{scope, name}]}]}; one: {path, format, parsed, count, uses, settings: [{group, name, value: [{kind: text, text}|{kind: reference, scope, name}], help?}], card?: {kind}}",
       .covers = {"fleet files"},
       .mcp = "fleet_files",
      },
      {
       .command = "tavrel fleet schemas | sources SOURCE [--q Q] [--application APP] [--environment ENV] [--locale LOCALE] [--project PROJECT] [--repository REPOSITORY] [--prefix PREFIX] | object set KIND ID --file F.json | object new KIND ID --file F.json",
       .does = "list object schemas and source options or propose object fields from a JSON file as a merge request (operators and admins; developers may read the gitlab-commit source, the commits a new version of a recipe is taken from)",
       .result = "schemas: {kinds}; sources: {options}; set and new: {url, iid}",
       .covers = {"fleet schemas", "fleet sources", "fleet object set", "fleet object new"},
       .mcp = "fleet_schemas|fleet_sources|fleet_object_set|fleet_object_new",
      },
      {
       .command = "tavrel fleet secrets ENV | secret set ENV PATH --field NAME...",
       .does = "`secrets` lists the secrets that an environment's applications need, the missing ones first, with applications, servers, fields and Vault metadata only, never values; `secret set` reads each field's value from standard input in `--field` order, one line per field, never from command-line arguments, and writes them write-only to `kv/data/tavrel/<env>/pending/<path>` (operators and admins only; audited; promotion to live is a later step); a secret in the environment's own Vault (`own_vault`; dev and preprod) is set there, never through the portal: refused with 409 `secret_in_own_vault`.",
       .result = "secrets: {environment, can_write, secrets: [{path, applications, servers, fields, present, created_time, updated_time, version, tls_not_after, own_vault}]}; secret set: {written, pending_path}",
       .covers = {"fleet secrets", "fleet secret set"},
       .mcp = "fleet_secrets (list only; secret set is exempt: agents never handle secret values)",
      },
      {
       .command = "tavrel fleet place list | show ID | set ID --label-es ES --label-en EN --label-fr FR --country CODE --time-zone Z [--weekend DAY]... [--from HH:MM --to HH:MM]",
       .does = "list or show places and their environments and servers (unreadable per-object YAML files are returned in `problems` and printed as warnings on stderr); set proposes all editable fields as a merge request, with no proposal when unchanged (operators and admins)",
       .result = "list: {places: [{id, label, country, time_zone, weekend, office_hours, holidays, environments, servers}], problems: [{path, line?, message}]}; show: one place plus problems; set: {url, iid} (null when unchanged)",
       .covers = {"fleet place list", "fleet place show", "fleet place set"},
       .mcp = "fleet_place_list|fleet_place_show|fleet_place_set",
      },
      {
       .command = "tavrel fleet plan ENV update|back APP [VERSION] [--server S]... | plan ENV update --app NAME@VERSION... | plan ENV add|remove|pause|resume SERVER... [--server S]... [--app NAME[@VERSION]]... | plan ENV add SERVER... --role R | plan ENV retire|unretire|forget SERVER [--delete-machine] | plan ENV role SERVER --role R | plan ENV rekey SERVER --fingerprint F | plan ENV move SERVER --to ENV | plan ENV adopt MACHINE --site S --role R --fingerprint F [--domain D] [--confirm ID]... | change request ENV (the arguments of plan) | change list ENV | change show ENV ID [--follow] | change process ENV ID | change approve ENV ID | change reject ENV ID --reason R | change cancel ENV ID | change retry ENV ID",
       .does = "fleet changes (`docs/design/fleet-changes.md`); `plan` shows what a change would do (servers, steps, blockers with their fix, warnings) and stores nothing; the kinds: add installs applications on servers, NAME@VERSION or by default what most servers of the environment pin; remove uninstalls them; pause pauses their updates and resume resumes them, and pause with no `--app` pauses every application of the servers (maintenance); retire uninstalls every application of one server, unretire undoes it, and forget takes a retired server out of the fleet once it reported retired; role gives one server another role, installing what the role adds and uninstalling what it drops; add `--role` installs every application of a role that a server lacks; rekey trusts a new key; move transfers a server to another environment; adopt checks a waiting machine's fingerprint and adds it to the fleet with the selected site and role (these kinds: `docs/design/fleet-lifecycle.md`); `request` asks for the change: remove, retire, forget, role, adopt, rekey and move are allowed to an agent only in the lab, else 403 `forbidden`, and in production they need a named approver, else 409 `no_approvers`; rekey always needs one approval; a move needs a separate approval for each of its source and destination environments that requires one; an ordinary lab adoption needs one, while a platform-created lab adoption needs none; other lab and dev changes and a pause anywhere need none; otherwise approval is needed, on the portal's web page; approve from the command line is refused with exit 5 and says where to go: there is no MCP tool for it, agents never approve; once approved, the portal merges the fleet's merge request, follows main's pipeline, plays the environment's apply and records each server's result; `retry` runs the failed apply of a change again (GitLab retries its apply job; within 24 hours of a failure while applying, as cancel; a retry done in GitLab itself is noticed and ends the change done, with the progress `retried_in_gitlab`); `show --follow` streams the change's progress: with `--json` one line per step, an object with the single key `progress` whose value is an object, then one line, an object with the single key `change`; exit 0 when the change is done, 1 when not; `process` reads live what happens behind the change's steps while it runs and for a day after it ended: who merged it, the merge guard job, the other jobs of the fleet pipeline, its apply job with the last 20 lines of its log, what each server of its plan reports, and what could not be read; refusals keep the portal's {code, message} in data, with the codes `blocked` (with the plan), `bad_request` (a field missing for the kind), `one_application` (a back, or a site or server level, of several applications), `one_server` (retire, unretire, forget, role, adopt, rekey or move of more than one server), `not_yet`, `no_approvers`, `plan_changed`, `same_person`, `not_approver`, `wrong_state`, `reaching_servers` (cancel of a running change already merged in the fleet), `not_at_apply`, `too_old`, `superseded` (retry), `unavailable`, `expired`, `unknown_environment`, `unknown_change`, `forbidden`, `not_configured`; `TAVREL_APPS_CREDENTIALS` (the devvm-build runner's credentials file, mode 0600) makes every call with that client's own token.",
       .result = "plan: {kind, environment, application?, version?, previous_version?, summary, servers: [{name, from?, to?, steps}], blockers, warnings, needs_approvals, fingerprint}; change: {id, kind, environment, plan, requested_by, requested_at, state, approvals, rejection, progress, result, details, undo?, again?, can_approve, can_cancel, cancel_refused?, can_retry, retry_refused?} (undo: the request body of its inverse; again: its own request body, on a failed, cancelled, rejected or expired change the caller may ask for again; cancel_refused: reaching_servers on a running change already merged; retry_refused: too_old on a change that failed while applying more than 24 hours ago); list: [{id, kind, environment, state, summary, requested_by, requested_at}]; process: {live, merged?, guard?, jobs, apply?: {..., log}, servers, unread}",
       .covers = {"fleet plan", "fleet change request", "fleet change list", "fleet change show", "fleet change process", "fleet change approve", "fleet change reject", "fleet change cancel", "fleet change retry"},
       .mcp = "fleet_plan|fleet_change_request|fleet_change_list|fleet_change_show|fleet_change_process|fleet_change_reject|fleet_change_cancel|fleet_change_retry",
      },
      {
       .command = "tavrel fleet change request ... [--at T | --next-window] | change move ENV ID --at T|--next-window|--now | calendar ENV [--from T] [--to T] | windows set ENV [--time-zone Z] --window \"sat,sun 02:00-06:00\"...|--none | freeze add ENV [--from T] --to T --reason R | freeze remove ENV ID",
       .does = "when fleet changes start (`docs/design/fleet-scheduling.md`); a request may name a time (RFC 3339, at most 90 days ahead) or the environment's next maintenance window; `now`, in an environment with windows, is its next window; a scheduled change is approved like any other, before its time; at its time the plan is computed again, and a changed plan sends the change back to awaiting approval (waiting.code `plan_changed_since_approval`); `move` gives a change that has not started another time, at most 90 days after it was requested, allowed as for cancel: the requester, an operator or an admin, an agent only its own; the time is part of the approval: outside the lab an approved change goes back to awaiting approval (waiting.code `moved_needs_approval`); a change going back skips windows, freezes and holidays; `calendar` lists a period's scheduled changes, window openings (in UTC), freezes and place holidays, for 14 days by default and at most 62; `windows set` replaces the environment's weekly windows in its IANA time zone (default Europe/Paris); `freeze add` holds every change but back until `--to`; both `windows set` and `freeze add` are for an operator or an admin who is one of the environment's approvers, never an agent (no MCP tool); refusals in data.code: `outside_window` and `frozen` (data.detail.params next or until), `no_windows`, `bad_time`, `bad_window`, `bad_reason`, `unknown_freeze`.",
       .result = "change: {..., schedule: {how: at|next_window, at}, waiting: {code, params, text}|absent, can_move}; calendar: {environment, time_zone, from, to, windows, openings: [{starts_at, ends_at}], freezes: [{id, starts_at, ends_at, reason, created_by, created_at}], holidays: [{place, name, starts_at, ends_at}], changes, can_edit}; windows: {environment, time_zone, windows, updated_by, updated_at}; freeze: {id, environment, starts_at, ends_at, reason, created_by, created_at, held}",
       .covers = {"fleet change move", "fleet calendar", "fleet windows set", "fleet freeze add", "fleet freeze remove"},
       .mcp = "fleet_change_move|fleet_calendar",
      },
      {
       .command = "tavrel apps deps graph",
       .does = "the dependency graph of the applications: edges, databases, compatibility findings",
       .result = "{summary, graph}",
       .covers = {"apps deps graph"},
      },
      {
       .command = "tavrel apps deps show <app>",
       .does = "one application's dependencies and dependents",
       .result = "the portal's AppDependencies",
       .covers = {"apps deps show"},
      },
      {
       .command = "tavrel apps deps closure --app app=version... [--include-prereleases]",
       .does = "everything to install together with the given applications at the given versions",
       .result = "{ready, includes, ...}",
       .covers = {"apps deps closure"},
      },
  });
}

}  // namespace tavrel::describe
