#pragma once
// Which coding agent runs this program, for the portal's x-tavrel-agent header and the records
// that note it.

#include <optional>
#include <string>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// TAVREL_AGENT when not empty (unchanged); "claude-code" when CLAUDECODE is exactly "1";
/// "codex" when CODEX_SANDBOX or CODEX_HOME is not empty; otherwise none.
std::optional<std::string> detect_calling_agent(const Env& env);

}  // namespace tavrel
