// Command catalogue entries: Machines, apps, sites, installers, vendor, portal and observability.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Hands a fixed list of command descriptions to append_rows together with the caller's JSON table,
// which is taken by reference so that rows can go into the caller's own object; nothing is
// returned. Each row pairs a usage line with prose on behaviour, the shape of the output and the
// plain command names the row accounts for. None of these commands runs here: roles, exit codes,
// defaults and old names are only text, so a change in a command's behaviour has to be carried
// into its row by hand. There is no branch, so every call passes the same rows.
void append_machines_inventory_entries(nlohmann::json& table) {
  // One row may stand for several commands, and covers spells each of them out without options or
  // placeholders. The usage "tavrel vendor list | show ITEM" becomes "vendor list" and "vendor
  // show", while "portal setup [devices | report-device]" gives three names because the bare form
  // counts too. An alias can be listed as well: the recipes new-version row also covers
  // "installers new-version", which its usage line does not show. Keep the comma between two
  // names, since C++ joins adjacent string literals: without it the vendor pair would compile as
  // the single name "vendor listvendor show".
  append_rows(table, {
      {
       .command = "tavrel try free <project/name>... [--scenario ID] [--yes]",
       .does = "switches machines off to make room (admins): only what a fresh plan still proposes, the portal checks again; without --yes exit 5 with the command",
       .result = "{stopped: [...], refused: [[machine, why]], plan}",
       .covers = {"try free"},
      },
      {
       .command = "tavrel machines ls",
       .does = "lists the machines the person may see with project/name, kind, operating system, state and address; read-only",
       .result = "{machines: [{project, name, kind, os, state, agent, ipv4, terminal}]}",
       .covers = {"machines ls"},
      },
      {
       .command = "tavrel machines apps <project/name> [--refresh]",
       .does = "what a running machine runs (cached by the portal; --refresh collects again); a stopped machine is a conflict (exit 5)",
       .result = "{project, name, hostname, collected_at, cached, ...}",
       .covers = {"machines apps"},
      },
      {
       .command = "tavrel catalog apps [APP]",
       .does = "the central app catalog this tavrel uses: the portal's (GET /api/catalog/apps, read at run time from its PORTAL_CATALOG_DIR) when it can be read, else the copy built into tavrel (offline, not signed in, an older portal, or TAVREL_CATALOG=builtin); without APP one line per app, with APP its whole manifest; exit 2 for an unknown app, naming the known ones",
       .result = "{source: {source: portal, url, location} | {source: builtin, reason}, apps: [{app, product, scope, repository, dev_mode, dev_services}]} | {source, app: <manifest>}",
       .covers = {"catalog apps"},
      },
      {
       .command = "tavrel sites map [--env all|prod|preprod|<fleet environment>] | show SITE",
       .does = "read-only Tavrel server inventory: the sites topology (preprod, production) merged with every tavrel-fleet environment (a fleet host named like a planned host replaces it): map lists sites grouped by wave with hosts (lifecycle planned|pending|defined|enrolled, host key fingerprint, environments; pending: a machine that asked to join an environment and waits for its adoption, with requested_at and domain, in a site pending-<env> unless it was already planned or defined), engines, profiles and SQL replication edges; show inspects one site by id or host name",
       .result = "map: {generated_at, fleet_source, summary, waves, replication, sites}; show: {site, replication, fleet_source}",
       .covers = {"sites map", "sites show"},
      },
      {
       .command = "tavrel installers list | show NAME | watch NAME",
       .does = "the fleet's recipes and installers as the portal's Installers view reads them (members; read-only; `tavrel packages ...` and the MCP tools packages_list and packages_show are the old names, still accepted until clients move): list gives each recipe's version, Ruriva's newest installer version and its state (failed, building, not_published, unknown, published; problems first) with the environments that pin it; show gives one recipe in plain words (requires, needed by, sources, installer, Windows features, firewall rules, scheduled tasks, service, probes, versions, changes, where it runs, the latest build's validate/build/publish steps and log tail, notes); watch follows the build's Server-Sent Events, one line per step change, and exits 1 when the build ends failed (no MCP tool: a person's terminal)",
       .result = "list: {fleet, ruriva, gitlab, vendor, summary, installers (packages: its old name, until the next release)}; show: {name, description, kind, version, published, state, recipe, versions, changes, runs_on, build, notes}; watch --json: one {event, data} line per event",
       .covers = {"installers list", "installers show", "installers watch"},
      },
      {
       .command = "tavrel recipes new-version NAME --source SOURCE --ref SHA --version VERSION",
       .does = "proposes a new version of a recipe built from git (operators, developers and admins; `tavrel packages new-version` and the MCP tool packages_new_version are the old names, still accepted until clients move): one merge request in tavrel-fleet that sets the recipe's metadata.version and that git source's ref, nothing else; proposed by a person, the portal has it merged once its checks pass, and an agent's proposal waits for a person (422 when the ref is not a full commit id, the version is not newer, or the source is not git)",
       .result = "{state: opened|existing|pinned, mr_url, iid, branch, commit, merge: asked|not_yet|moved|person|null}",
       .covers = {"recipes new-version", "installers new-version"},
      },
      {
       .command = "tavrel recipes follow NAME IID [--commit SHA] [--version VERSION]",
       .does = "where a proposed version stands (its merge request's checks, merged, its installer built and published, or why it failed), for operators, developers and admins; when a person runs it, it asks GitLab again to merge the portal's commit as long as GitLab has not taken it",
       .result = "{iid, mr_url, state, merge, checks, merged, build, phase: checks|merged|building|published|failed, failure: {code, message}}",
       .covers = {"recipes follow"},
      },
      {
       .command = "tavrel vendor list | show ITEM",
       .does = "the fleet's vendor inventory (tavrel-fleet vendor.yaml) and Ruriva's copies (members; read-only): list gives each vendor file's version, state (approved, incoming, missing, unknown), publisher check, who uses it and the newest Renovate update (available false: no vendor.yaml yet); show gives origin, sha256, publisher check, Ruriva's copy and whether its sha256 matches, signed/attested/SBOM, scans, installers and machines, newer upstream",
       .result = "list: {available, registry, approved, incoming, ruriva, gitlab, items}; show: {name, version, kind, url, file, sha256, verify, state, artifact, signed, attested, sbom, scans, used_by: [{recipe, source}], machines: [{environment, host, recipe (package: its old name, until the next release), version}], updates, notes}",
       .covers = {"vendor list", "vendor show"},
      },
      {
       .command = "tavrel portal version",
       .does = "the portal's version and commit",
       .result = "{version, commit}",
       .covers = {"portal version"},
      },
      {
       .command = "tavrel portal entry",
       .does = "the services of the portal's entry page and whether each answers; the person's own services when signed in",
       .result = "{host, portal_url, signed_in, roles, status_error, services: [{id, url, status}]}",
       .covers = {"portal entry"},
      },
      {
       .command = "tavrel portal setup [devices | report-device]",
       .does = "checks the person's own setup or lists the person's device reports, read-only; `report-device` explicitly submits this device's report to the person's own account",
       .result = "setup checks or your device report data",
       .covers = {"portal setup", "portal setup devices", "portal setup report-device"},
      },
      {
       .command = "tavrel observability describe",
       .does = "what the portal's observability offers the person (configured sources, the person's scope, the limits and every operation); read-only",
       .result = "{configured, you, limits, labels, operations}",
       .covers = {"observability describe"},
      },
      {
       .command = "tavrel observability hits [environment] [--since D] [--step S] [--level L] [--grep W] [--app A] [--owner O] [--logsql Q]",
       .does = "counts of log lines per time bucket, split by level, for a chart; read-only; the portal scopes the query as it does for `logs`",
       .result = "{query, scope, range, step, hits: [{fields: {level}, timestamps, values, total}]}",
       .covers = {"observability hits"},
      },
      {
       .command = "tavrel observability friction [--since D] [--area corvexa|portal|miltrane]",
       .does = "the agents' tool-error friction per day, owner area and signature, newest day then busiest first, with up to 3 sanitized examples each (masked printable ASCII, never a transcript or payload); admins only (403 for anyone else), an unknown area is exit 5; read-only",
       .result = "{scope: {kind: all|area, area}, range, count, truncated, friction: [{day, area, signature, tool, count, examples}]}",
       .covers = {"observability friction"},
      },
  });
}

}  // namespace tavrel::describe
