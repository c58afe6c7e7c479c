// The skills this program carries for coding agents, one SKILL.md text each, in their fixed
// order. Every command and MCP tool they cite is one this build registers.

#include "cli/src/agents/skills.hpp"

#include <vector>

#include "cli/src/agents/skill_texts.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kAppsSkill = R"skill(---
name: tavrel-apps
description: Use when an agent must inspect an application's Tavrel definition, run a version in Try, inspect dependencies, deploy a GitLab build to an owned workspace machine, or plan and request a fleet change (deploy or go back).
---

# Application workflow

Read first, change only on request. The person's own identity is used; no token or connection string is ever printed. Every fleet change is a request that people approve.

## Prerequisites

`tavrel whoami --json` (MCP: `whoami`) must succeed; exit 4: the person runs `tavrel login`. `tavrel describe --json` lists every command and its exit codes.

## Inspect and run a version

1. `tavrel ops capacity --json` (MCP: `ops_capacity`): start nothing when the host cannot afford it.
2. `tavrel docs --json` (MCP: `docs_page`) for the application's page; `tavrel data ls --json` (MCP: `data_packs_list`) for its test data.
3. `tavrel try start <app> --json` (MCP: `try_start`), then `tavrel try show <id> --json` (MCP: `try_show`) and `tavrel try check <id> --json` (MCP: `try_check`).

## Deploy an MR to an owned workspace machine (developer)

1. `tavrel ws windows status --json` (MCP: `ws_windows_status`); attach with `tavrel ws windows attach --json` (MCP: `ws_windows_attach`).
2. `tavrel ws windows deploy <mr> --json` (MCP: `ws_windows_deploy`), then `tavrel ws windows deploy-status --json` (MCP: `ws_windows_deploy_status`).
3. Detach when done: `tavrel ws windows detach --json` (MCP: `ws_windows_detach`).

## Inspect applications in the fleet (operator)

- `tavrel changes --json` (MCP: `changes_timeline`) and `tavrel logs --json` (MCP: `logs_query`).
- `tavrel apps list --json` (MCP: `apps_list`), `tavrel apps show <app> --json` (MCP: `apps_show`), `tavrel apps events <app> --json` (MCP: `apps_events`), `tavrel apps timeline <app> --json` (MCP: `apps_timeline`).
- A migration problem becomes an issue: `tavrel apps migrations-issue <app> --json` (MCP: `apps_migrations_issue`).
- Dependencies: `tavrel apps deps graph --json` (MCP: `deps_graph`), `tavrel apps deps show <app> --json` (MCP: `deps_show`), `tavrel apps deps closure <app> --json` (MCP: `deps_closure`).

## Inspect fleet definitions

`tavrel fleet files --json` (MCP: `fleet_files`), `tavrel fleet objects --json` (MCP: `fleet_objects`), `tavrel fleet object <id> --json` (MCP: `fleet_object`), `tavrel fleet schemas --json` (MCP: `fleet_schemas`), `tavrel fleet sources --json` (MCP: `fleet_sources`).

## Propose a new version of a recipe

1. `tavrel installers show <installer> --json` (MCP: `installers_show`).
2. `tavrel recipes new-version <recipe> --json` (MCP: `recipes_new_version`) opens the proposal.
3. Object edits: `tavrel fleet object set <id> --json` (MCP: `fleet_object_set`) or `tavrel fleet object new --json` (MCP: `fleet_object_new`), after the person agreed.

## Edit a place

`tavrel fleet place list --json` (MCP: `fleet_place_list`), `tavrel fleet place show <place> --json` (MCP: `fleet_place_show`), then with the person's word `tavrel fleet place set <place> --json` (MCP: `fleet_place_set`). `tavrel sites map --json` (MCP: `sites_map`) shows where places are.

## Connect a new machine to the fleet (admin)

`tavrel fleet roles --json` (MCP: `fleet_roles`), then `tavrel fleet adopt <machine> --json` (MCP: `fleet_adopt`) once the person confirms.

## Lab machines

`tavrel fleet lab machines --json` (MCP: `fleet_lab_machines`); create one only on request: `tavrel fleet lab machine create --json` (MCP: `fleet_lab_machine_create`).

## External enrollment

`tavrel fleet envs --json` (MCP: `fleet_environments`) and `tavrel fleet env <env> --json` (MCP: `fleet_environment`) show where an outside machine enrolls.

## Change what the fleet runs: deploy or go back

1. `tavrel fleet versions --json` (MCP: `fleet_versions`) and `tavrel fleet plan --json` (MCP: `fleet_plan`).
2. `tavrel fleet change request --json` (MCP: `fleet_change_request`); follow it with `tavrel fleet change show <id> --json` (MCP: `fleet_change_show`) and `tavrel fleet change list --json` (MCP: `fleet_change_list`).
3. Operators process, reject, cancel, retry or move a change: `tavrel fleet change process <id> --json` (MCP: `fleet_change_process`), `tavrel fleet change reject <id> --json` (MCP: `fleet_change_reject`), `tavrel fleet change cancel <id> --json` (MCP: `fleet_change_cancel`), `tavrel fleet change retry <id> --json` (MCP: `fleet_change_retry`), `tavrel fleet change move <id> --json` (MCP: `fleet_change_move`).
4. `tavrel fleet calendar --json` (MCP: `fleet_calendar`) shows the windows; `tavrel fleet secrets --json` (MCP: `fleet_secrets`) lists secret names, never values.

## Operational runs

`tavrel ops describe --json` (MCP: `ops_describe`), `tavrel ops overview --json` (MCP: `ops_overview`), `tavrel ops run show <id> --json` (MCP: `ops_run_show`); a run starts or stops only when the person asks: `tavrel ops run start <run> --json` (MCP: `ops_run_start`), `tavrel ops run cancel <id> --json` (MCP: `ops_run_cancel`).

## Failures and cleanup

Exit 3: queued, run the same command again later. Exit 5: refused, follow `next`. A finding is handed on with `tavrel fix start <issue>` only when the person asks.
)skill";

constexpr std::string_view kDeliverySkill = R"skill(---
name: tavrel-delivery
description: Use when a Tavrel product owner or developer wants to take a request from plain language through a local worktree, tests, product review, GitLab, Fleet and production verification. For example «cambia el texto del botón de la aplicación de pedidos», «pruébalo», «publica mi cambio» or «¿ya funciona en producción?».
---

# From a request to a verified release

Speak the person's language and keep the commands behind the conversation.

## Resume before acting

`tavrel work targets --json` (MCP: `work_targets`) shows the worktrees and VMs already there; continue one before starting another.

## Build and test

1. `tavrel work <issue> --json` starts or resumes the worktree.
2. `tavrel dev --json` runs the service locally; its tests run there.

## Ask for a decision

Show the person the result and `tavrel share status --json` (MCP: `share_status`) when a colleague should look.

## Deliver when requested

`tavrel mr open --json` opens the merge request; `tavrel mr show --json` (MCP: `mr_show`) follows it. A fleet change is requested with `tavrel fleet change request --json` only when the person confirms.

## Verify the outcome

`tavrel logs --json` after the release shows whether it works in production.
)skill";

constexpr std::string_view kEvalsSkill = R"skill(---
name: tavrel-evals
description: Use when a skill is added or changed, to write and run its evals: deterministic cases that say which commands a skill must lead to and which it must never lead to.
---

# Evals for skills

An eval case holds an id, a prompt phrased as a person would ask, the registered commands the skill must cite (`must_cite`) and the ones it may cite only on a gating line (`never_run`).

## Format

One case per line of JSON: `{"id": "...", "prompt": "...", "must_cite": ["..."], "never_run": ["..."]}`.

## Run

Run the cases of the changed skill and of its neighbours; every case must pass before the skill ships.

## Writing a good case

1. Phrase the prompt as the person would, not with command words.
2. Name the smallest set of commands that must appear.
3. Add a mutation the skill must only gate, never run.
)skill";

constexpr std::string_view kParitySkill = R"skill(---
name: tavrel-parity
description: Use when a portal route, a CLI command or an MCP tool is added or changed, to keep API, CLI and MCP in parity, the skills in step, and to install the skills.
---

# Keeping API, CLI and MCP in parity

A route, its command and its tool change together, and the skills follow.

## Steps for a route

1. Declare the route's parity.
2. Add the command with its JSON output and exit codes.
3. Add its registry entry with an MCP tool or a stated exemption.
4. Shrink the list of parity gaps.
5. Cite the command in its area's skill as a workflow step.

## Checks

Every skill must cite only registered commands and tools; the install refuses otherwise.

## Distribution

`tavrel agents skills --json` installs the skills this CLI carries into the skill folder; `tavrel agents skills --check --json` only reports each skill as current, outdated, modified or missing and exits 11 when one is not current. A folder filled by a newer build is refused: `tavrel update` first.
)skill";

// Built on first use: some texts live in other source files.
const std::vector<EmbeddedSkill>& skills_table() {
  static const std::vector<EmbeddedSkill> skills = {
      {"admin", skill_texts::admin()},
      {"apps", kAppsSkill},
      {"ci", skill_texts::ci()},
      {"data", skill_texts::data()},
      {"delivery", kDeliverySkill},
      {"dev", skill_texts::dev()},
      {"evals", kEvalsSkill},
      {"fix-a-finding", skill_texts::fix_a_finding()},
      {"gitlab", skill_texts::gitlab()},
      {"loop", skill_texts::loop()},
      {"observe", skill_texts::observe()},
      {"ops", skill_texts::ops()},
      {"parity", kParitySkill},
      {"sql", skill_texts::sql()},
      {"try", skill_texts::try_skill()},
      {"workspaces", skill_texts::workspaces()},
      {"workstation", skill_texts::workstation()},
  };
  return skills;
}

}  // namespace

std::span<const EmbeddedSkill> embedded_skills() { return skills_table(); }

}  // namespace tavrel
