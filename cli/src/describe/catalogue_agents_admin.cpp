// Command catalogue entries: Coding agents, the profile and administration.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds the command descriptions for coding agents, the user's profile and administration to the
// JSON table the caller passes in. The rows are fixed text: nothing is looked up, and the commands
// they describe are not run from here. Each row pairs a usage line with an explanation and the
// plain command names it stands for; the agents and profile rows also give the shape of the
// result, which the admin rows leave unset. The whole list goes to append_rows in a single call,
// and the table is the only output.
void append_agents_admin_entries(nlohmann::json& table) {
  // The `covers` names are the command words without "tavrel", arguments or options: `tavrel admin
  // users delete <id> [--purge] --yes` is covered by "admin users delete". A usage line that joins
  // several commands with a bar needs one full name for each, as the sessions row does with
  // "profile sessions", "profile revoke" and "profile sign-out-all". The texts repeat exit codes,
  // defaults and refusals of the commands, such as the 300 s of the agents login, so a change of
  // behaviour there has to be made here too. The fields of a row must keep the order command,
  // does, result, covers, since designated initializers follow the order of declaration; one may
  // be left out.
  append_rows(table, {
      {
       .command = "tavrel agents status",
       .does = "inside a workspace (no portal call): for each agent of the manifest /etc/tavrel/agents.json (TAVREL_AGENTS_MANIFEST overrides the path; images without one use a built-in table of claude, codex, opencode, pi, hermes) whether its CLI is installed and signed in (exit code of the manifest's status command when it has one, else the presence of its credential files, never their content; signed_in is null when not installed or unknown) and the command that signs in; plus the paste keys",
       .result = "{agents: [{kind, name, binary, version, installed, signed_in, login, runs, account, startable}], paste: [line]}",
       .covers = {"agents status"},
      },
      {
       .command = "tavrel agents login <kind> [--print | --workspace WS [--no-open] [--timeout SECONDS]]",
       .does = "<kind> is a kind from /etc/tavrel/agents.json (tavrel agents status). Interactive, CLI only (not an MCP tool). Inside a workspace (no --workspace): prints the copy/paste hints on stderr, then replaces itself with the manifest's login command for the agent; --print runs nothing and returns {kind, argv, mode, port}. With --workspace WS (ws-<user>-<name> or its short name; also the default outside a workspace when TAVREL_WORKSPACE is set): signs in from this machine without copy and paste (#74): the portal runs the agent's headless login in a `login-<kind>` herdr tab of the workspace, this opens the URL in your browser ($BROWSER, else xdg-open / open / rundll32; only https URLs; --no-open prints it), shows the one-time code, for a paste_code agent (claude, gemini, agy) asks `Paste the code shown in the browser:` and posts it (never printed or logged), and polls until the agent is signed in (--timeout, default 300 s; TAVREL_POLL_SECONDS between polls). Already signed in: nothing starts. Flows that need the workspace's own terminal (a localhost callback without device mode: needs_forwarding; a TUI or API-key sign-in: login_in_terminal) are refused with exit 5 and `next`. Prompts read TAVREL_ANSWERS_FILE (one answer per line) when set, else the terminal; with --json and no answers a paste_code agent exits 2",
       .result = "--print: {kind, argv, mode, port}; --workspace: {kind, state: signed_in, already}",
       .covers = {"agents login"},
      },
      {
       .command = "tavrel agents setup [--workspace WS] [--no-open] [--timeout SECONDS]",
       .does = "the accounts wizard for a first run (#74). Needs a terminal: with --json or without a TTY (and without TAVREL_ANSWERS_FILE) it exits 2 and `next` lists `tavrel agents login <kind> --workspace WS` for the agents that sign in with an account. Otherwise: prints the rules (personal accounts only; a Claude subscription only in Claude Code; omp, pi, hermes and opencode never signed in to the Anthropic provider), asks which accounts you have among the ones the workspace's agents use (Claude, ChatGPT, Google, GitHub, Cursor, xAI, Moonshot, Qwen; agents with their own API key are only listed as not asked), then signs each chosen account's agents in, one after another, as `agents login --workspace`. A failure or a flow that needs the workspace's terminal is a warning and the wizard goes on (exit 5 at the end if one failed). Writes the marker <config dir>/agents-wizard-done (no secret) for the first-run flow (#71). Not an MCP tool (it hands out sign-in flows)",
       .result = "{workspace, signed_in: [kind], in_terminal: [kind], failed: [kind], not_asked: [kind]}",
       .covers = {"agents setup"},
      },
      {
       .command = "tavrel profile",
       .does = "your own portal profile: the dotfiles repository that is cloned into ~/.dotfiles and applied (install.sh, or chezmoi) on the first boot of each NEW workspace; changing it never touches existing workspaces",
       .result = "{dotfiles: string|null}",
       .covers = {"profile"},
      },
      {
       .command = "tavrel profile dotfiles <url|group/project|none>",
       .does = "sets your dotfiles repository (https URL, git@host:path, or a GitLab project path stored as https://<gitlab>/<path>.git; max 512 characters; credentials in the URL are refused, 400 with the reason) or clears it with `none`. The GitLab host uses your own GitLab sign-in; other https hosts only public repositories. CLI only, not an MCP tool",
       .result = "{dotfiles: string|null}",
       .covers = {"profile dotfiles"},
      },
      {
       .command = "tavrel profile sessions | revoke <id> --yes | sign-out-all --yes",
       .does = "the signed-in sessions of your own Keycloak account: the web page (lab-portal), this CLI and the agents it runs (tavrel-cli, offline: long-lived); current marks the one this call came from. revoke ends one of yours (404 for any other), sign-out-all ends every one, this CLI's included (sign in again). Both need --yes and are audited; listing is an MCP tool, ending sessions is for the person only",
       .result = "sessions: {sessions: [{id, started, last_access (epoch ms), ip, clients, offline, current}]}; revoke: {revoked, audited}; sign-out-all: {sessions_ended, audited}",
       .covers = {"profile sessions", "profile revoke", "profile sign-out-all"},
      },
      {
       .command = "tavrel admin invite <username> --role ROLE --first-name NAME --last-name NAME --email EMAIL",
       .does = "invites a person (the email is required: Keycloak asks for it at the first login otherwise); MCP omits credentials",
       .covers = {"admin invite"},
      },
      {
       .command = "tavrel admin extend <who> [--dry-run]",
       .does = "extends an external person's access",
       .covers = {"admin extend"},
      },
      {
       .command = "tavrel admin offboard <who> [--plan ID] [--grace-days DAYS] [--dry-run]",
       .does = "previews the offboarding of a person; the plan id of a preview, given with `--plan`, confirms it",
       .covers = {"admin offboard"},
      },
      {
       .command = "tavrel admin lab-groups",
       .does = "lists the Labs groups with their optional GitLab links and project-scoped members; admins only",
       .covers = {"admin lab-groups"},
      },
      {
       .command = "tavrel admin users list [--search TEXT] [--page N] [--per-page N]",
       .does = "the people with their groups, last login and Incus project; admins only",
       .covers = {"admin users list"},
      },
      {
       .command = "tavrel admin users show <id>",
       .does = "one person's profile, groups, access, sessions and recent activity; admins only",
       .covers = {"admin users show"},
      },
      {
       .command = "tavrel admin users create <username> --first-name N --last-name N [--email E] [--group G]...",
       .does = "creates an account with a temporary password shown once; MCP omits it",
       .covers = {"admin users create"},
      },
      {
       .command = "tavrel admin users update <id> [--first-name N] [--last-name N] [--email E | --clear-email] [--enable | --disable --yes]",
       .does = "changes a person's name, email or enabled state; disabling needs `--yes`",
       .covers = {"admin users update"},
      },
      {
       .command = "tavrel admin users delete <id> [--purge] --yes",
       .does = "disables an account, or deletes it with `--purge`; refused without `--yes`",
       .covers = {"admin users delete"},
      },
      {
       .command = "tavrel admin users reset-password <id> --yes",
       .does = "a new temporary password (shown once; MCP omits it) and the person's sessions end; refused without --yes",
       .covers = {"admin users reset-password"},
      },
      {
       .command = "tavrel admin users logout <id> --yes",
       .does = "ends every session of a person; refused without `--yes`",
       .covers = {"admin users logout"},
      },
      {
       .command = "tavrel admin users groups preview <id> --group G...",
       .does = "the plan of a group change (joins, leaves, spaces, project) and its plan id; changes nothing; admins only",
       .covers = {"admin users groups preview"},
      },
      {
       .command = "tavrel admin users groups set <id> --group G... --plan PLAN_ID --yes",
       .does = "applies a previewed group change; refused without --yes, without --plan, or when the plan changed since the preview",
       .covers = {"admin users groups set"},
      },
      {
       .command = "tavrel admin groups",
       .does = "the groups, what each gives and its members; admins only",
       .covers = {"admin groups"},
      },
      {
       .command = "tavrel admin audit [--target USER] [--limit N]",
       .does = "the administrators' audit ledger, newest first; admins only",
       .covers = {"admin audit"},
      },
      {
       .command = "tavrel admin audit-verify",
       .does = "checks the audit ledger's hash chain; exits non-zero when it is broken or cannot be read (admins only)",
       .covers = {"admin audit-verify"},
      },
      {
       .command = "tavrel admin tick --yes",
       .does = "runs the people scheduler's pass now (reminders, offboardings of expired externals); refused without `--yes`",
       .covers = {"admin tick"},
      },
  });
}

}  // namespace tavrel::describe
