#pragma once
// The agent kinds this machine offers for herdr, from its agents manifest.

#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// The kinds of TAVREL_AGENTS_MANIFEST (else /etc/tavrel/agents.json) in manifest order,
/// leaving out entries with "herdr": false; the built-in kinds when the manifest is missing,
/// unreadable or names none.
std::vector<std::string> list_agent_kinds(const Env& env);

}  // namespace tavrel
