// The skills this program carries for coding agents, one SKILL.md text each, in their fixed
// order. Every command and MCP tool they cite is one this build registers.

#include "cli/src/agents/skills.hpp"

#include <vector>

#include "cli/src/agents/skill_texts.hpp"

namespace tavrel {

namespace {

// Built on first use: some texts live in other source files.
const std::vector<EmbeddedSkill>& skills_table() {
  static const std::vector<EmbeddedSkill> skills = {
      {"admin", skill_texts::admin()},
      {"apps", skill_texts::apps()},
      {"ci", skill_texts::ci()},
      {"data", skill_texts::data()},
      {"delivery", skill_texts::delivery()},
      {"dev", skill_texts::dev()},
      {"evals", skill_texts::evals()},
      {"fix-a-finding", skill_texts::fix_a_finding()},
      {"gitlab", skill_texts::gitlab()},
      {"loop", skill_texts::loop()},
      {"observe", skill_texts::observe()},
      {"ops", skill_texts::ops()},
      {"parity", skill_texts::parity()},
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
