#pragma once
// `agents skills`: the skills this program carries, installed into the agents' skill folder.

#include "cli/src/agents/agents.hpp"

namespace tavrel {

/// Installs (or with `check` only reports) the carried skills.
Outcome install_skills(const AgentsSkills& skills, RunContext& ctx);

}  // namespace tavrel
