#include "cli/src/agents/skills.hpp"

namespace tavrel {

Outcome install_skills(const AgentsSkills&, RunContext&) {
  return fail(with_next_hint(new_command_error(exit_code::kUnavailable, "tavrel agents skills is not available in this build yet"),
                             "tavrel help --all"));
}

}  // namespace tavrel
