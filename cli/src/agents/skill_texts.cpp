// The skills this program carries for coding agents, one SKILL.md text each, in their fixed
// order. Every command and MCP tool they cite is one this build registers.

#include "cli/src/agents/skills.hpp"

#include <vector>

#include "cli/src/agents/skill_texts.hpp"

namespace tavrel {

namespace {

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
      {"apps", skill_texts::apps()},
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
