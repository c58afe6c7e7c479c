/*
 * Names the calling coding agent from environment variables alone; the first match wins, so a set
 * TAVREL_AGENT overrides both products' markers.
 */
#include "cli/src/base/host/agent.hpp"

namespace tavrel {

std::optional<std::string> detect_calling_agent(const Env& env) {
  if (auto agent = env.get_nonempty("TAVREL_AGENT")) return std::string(*agent);
  if (env.get("CLAUDECODE") == std::optional<std::string_view>("1")) return "claude-code";
  if (env.get_nonempty("CODEX_SANDBOX") || env.get_nonempty("CODEX_HOME")) return "codex";
  return std::nullopt;
}

}  // namespace tavrel
