#pragma once
// The agents status document: per offered kind whether it is installed and signed in, the
// commands that sign it in and, with an integration context, what tavrel knows of it there.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/agents/integration.hpp"
#include "cli/src/agents/manifest.hpp"

namespace tavrel {

/// The integration state and the folder asked about (`agents status --dir`).
struct IntegrationContext {
  const AgentsAddedRecord& record;
  std::optional<std::filesystem::path> folder;
};

/// The four advice texts on signing agents in from one's own machine.
const std::vector<std::string>& paste_advice();

/// One row per kind, in order.
nlohmann::json agent_kind_rows(const std::vector<AgentKind>& kinds, const Env& env, CommandRunner& runner,
                               const std::optional<IntegrationContext>& context);

/// {"agents": rows, "paste": advice} over the offered kinds; never fails.
nlohmann::json agents_status_document(const Env& env, CommandRunner& runner,
                                      const std::optional<IntegrationContext>& context);

/// The human form of the document: one line per row, then the advice.
std::string agents_status_text(const nlohmann::json& document);

}  // namespace tavrel
