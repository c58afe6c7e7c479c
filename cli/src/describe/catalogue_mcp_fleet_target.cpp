// Command catalogue entries: The MCP server, topology, fleet, target, documentation and packs.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Passes another fixed set of rows to append_rows for the caller's table, mixing one-line commands
// with families of subcommands packed into one row. For a family, the usage line separates the
// alternatives with a bar, the result text labels each shape with its subcommand, and covers lists
// the full names, so a new subcommand has to be added in all the places that apply. The rows
// differ in which fields they fill, and one of them also names MCP tools. The catalogue describes
// itself too, through the row for the describe command. Nothing is computed from the arguments or
// the environment.
void append_mcp_fleet_target_entries(nlohmann::json& table) {
  // Fields left out of a designated initializer take their default, which is how rows such as
  // docs, push or pack edmx go without a result text. The fields that are given must stay in the
  // order in which the row type declares them, so mcp comes after covers. Only the enroll-command
  // row sets mcp: it covers three commands but names two tools, "fleet_roles|fleet_adopt", because
  // its own text says enroll-command has no MCP tool. The longest families are worth counting
  // after an edit: topology covers seven names, and the fleet backends row nine, seven of them for
  // backends plus "fleet installers copy" and "fleet bootstrap".
  append_rows(table, {
      {
       .command = "tavrel mcp [--profile dev|workspace|ops|admin|all]",
       .does = "a Model Context Protocol server over stdio (JSON-RPC 2.0, protocol 2025-06-18): each command above that names an `mcp` tool is that tool, run in this process with --json and the CLI's own session (tavrel login), TAVREL_AGENT as X-Tavrel-Agent; the tool's text is the result line, isError when ok is false. Not offered: login, logout, agents login, agents setup, dev, other admin operations, issues dispatch, issues repair, issues units, git-credential, --follow, ws ssh --run. Workspaces' agents have it configured with --profile workspace (claude, codex, opencode, pi, and hermes where installed). tools/list gives one profile's tools: --profile, else TAVREL_MCP_PROFILE, else workspace inside a workspace (/etc/tavrel/workspace.env), else dev (the local development loop, about 20 tools); all is every tool; a call of a tool outside the profile fails with code 2 and next `tavrel mcp --profile all`. TAVREL_MCP_TRACE=<file> (1: $XDG_STATE_HOME/tavrel/mcp-trace.jsonl) appends one JSON line per call: at, profile, tool, arg_keys (never values), duration_ms, code, ok, result_bytes, state on a failure",
       .covers = {"mcp"},
      },
      {
       .command = "tavrel down [--branch B] [--stop] [--repo-devfile]",
       .does = "releases the service routes of this checkout; `--stop` also stops the environment",
       .covers = {"down"},
      },
      {
       .command = "tavrel push <application>",
       .does = "copies local changes to the workspace's Windows machine",
       .covers = {"push"},
      },
      {
       .command = "tavrel topology check | machines | plan [--slots S..] M... | lab-ip HOST | lab-host M | fleet-host M | waves M...",
       .does = "reads lab/topology/sites.yaml of this checkout, offline: check validates it (exit 1 lists the problems), machines lists ids with site and role, plan prints the simulator's JSON plan for these machines each bound to a lab SQL instance (default slots PUB DIST SUB1 SUB2; without --json the plan itself, as lab/simulations/lib.sh reads it), lab-ip and lab-host look up a lab VM, fleet-host prints the tavrel-fleet host file, waves groups machines so publishers come before their subscribers, lab reference machines (lab.reference) in a last wave of their own",
       .result = "check: {valid, machines, sites, publications}; machines: {machines}; plan: the plan; lab-ip: {host, ip}; lab-host: {machine, host}; fleet-host: {machine, yaml}; waves: {waves}",
       .covers = {"topology check", "topology machines", "topology plan", "topology lab-ip", "topology lab-host", "topology fleet-host", "topology waves"},
      },
      {
       .command = "tavrel fleet backends show|set|check|plan|pending|approve|apply ENV | installers copy ENV | bootstrap ENV",
       .does = "Manage environment backends, list pending enrollments, approve a checked host, copy the installers an environment pins (`fleet bundles copy` is the old name, still accepted) and obtain machine bootstrap data. Set reads a JSON object from stdin; apply requires --fingerprint; the copy requires --host.",
       .covers = {"fleet backends show", "fleet backends set", "fleet backends check", "fleet backends plan", "fleet backends pending", "fleet backends approve", "fleet backends apply", "fleet installers copy", "fleet bootstrap"},
      },
      {
       .command = "tavrel fleet add FLEET_DIR MACHINE | set-key FLEET_DIR HOST HOST_KEY FINGERPRINT | waves FLEET_DIR",
       .does = "edits a tavrel-fleet checkout offline, keeping fleet.yaml's comments, and refuses before writing anything: add creates hosts/<host>.yaml, sites/<site>.yaml when missing and the host entry (each version the one its layers give a new lab server at its site: its site's exception, else the lab's) and recomputes the lab waves; set-key records the host key and, in a comment, its fingerprint; waves rewrites the lab waves (prints nothing without --json)",
       .result = "add: {host, machine, applications}; set-key: {host, fingerprint}; waves: {fleet_yaml}",
       .covers = {"fleet add", "fleet set-key", "fleet waves"},
      },
      {
       .command = "tavrel fleet enroll-command --env ENV | roles --env ENV | adopt HOST --env ENV --site SITE --role ROLE --fingerprint FP [--domain FQDN] [--yes]",
       .does = "connects any Windows machine to a fleet environment through the portal (operators and admins): enroll-command gives the one line to paste in an elevated PowerShell on the machine (a single-use ticket valid 30 minutes; it installs ov from Ruriva and asks to join under the machine's own name and FQDN; no MCP tool: it redeems a Ruriva credential); roles lists the fleet's roles.yaml roles for the environment with the version each would pin and its source (environment: the the version its layers give a new server, its site's exception else the environment's (fleet layers show); newest_published: the newest version tag of the installer's repository, for an environment that pins nothing yet) and the fleet's sites; adopt is a compatibility command that requests an adopt change after checking the fingerprint against the pending request; the change follows the environment approval rules and the portal merges and applies it. Without --yes adopt is exit 5",
       .result = "enroll-command: {environment, command, expires_at, reference, single_use, instructions}; roles: {environment, roles: [{name, description, applications (packages: its old name, until the next release), pins: [{app, version, source: environment|newest_published}], skipped: [{app, reason}]}], sites: [{id, name}]}; adopt: {state: approved|awaiting_approval, mr_url: null, iid: null, branch, host, environment, site, role, fingerprint, domain, vars: {name: value}, existing_host, applications: [{app, version, source}], skipped}",
       .covers = {"fleet enroll-command", "fleet roles", "fleet adopt"},
       .mcp = "fleet_roles|fleet_adopt",
      },
      {
       .command = "tavrel target [check [name] | show | env | get KEY | setup-json [--ca FILE] | use NAME]",
       .does = "reads or selects the active local target from targets/*.yaml; no subcommand shows it; check validates it, env prints shell exports, get reads a dotted value (including network.gw and lab_ip), setup-json validates the lab CA and prints client setup, and use writes the existing local target state",
       .result = "target data or shell exports; setup-json: {format, portal, netbird_management_url, gitlab_host, ca_sha256, lab_networks}",
       .covers = {"target", "target check", "target show", "target env", "target get", "target setup-json", "target use"},
      },
      {
       .command = "tavrel docs [topic] [--lang en|fr|es] [--print | --text]",
       .does = "opens or reads a documentation page",
       .covers = {"docs"},
      },
      {
       .command = "tavrel changelog [--since VERSION]",
       .does = "what is new per version, read from the project's GitLab releases through the portal, for any signed-in user; newest first, each version with its date, title and the issues it closed, by area; `--since` keeps the versions newer than the one given",
       .result = "{source, releases: [{version, date, title, url, areas: [{area, entries: [{iid, title, url}]}]}]}",
       .covers = {"changelog"},
      },
      {
       .command = "tavrel open grafana [environment] [--owner PERSON] [--no-open]",
       .does = "returns an environment's Grafana link; admins only",
       .covers = {"open grafana"},
      },
      {
       .command = "tavrel pack edmx <model.edmx> [--dialect edmx|ssdl] [--only T,..] [--skip T,..] [--computed Table.Column=expr]...",
       .does = "prints on stdout the SQL Server DDL of the tables of an Entity Framework model's storage model (tables, then foreign keys; schema only), for the Try data pack's builders. Plain text, not JSON; exit 1 when the model cannot be read",
       .covers = {"pack edmx"},
      },
      {
       .command = "tavrel pack complete <repro-data.sql> <out.sql>",
       .does = "writes the SQL that adds the tables and columns the repro data file inserts into that the schema lacks. Exit 1 when a file cannot be read or written",
       .covers = {"pack complete"},
      },
      {
       .command = "tavrel check-packages [--dir D]",
       .does = "static check of D/packages.json against D/install.ps1 (default lab/observability/windows), offline: OK line on stdout (exit 0) or one FAIL line per problem on stderr (exit 1)",
       .covers = {"check-packages"},
      },
      {
       .command = "tavrel describe",
       .does = "this",
       .covers = {"describe"},
      },
  });
}

}  // namespace tavrel::describe
