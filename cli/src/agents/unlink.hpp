#pragma once
// `agents unlink`: takes back what tavrel added to the agents, each thing only while it is
// still what tavrel wrote, and keeps in the record only what could not be taken back now.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"

namespace tavrel {

/// The human line of one outcome item: outcome (8), kind (7), what, name.
std::string format_unlink_line(const nlohmann::json& item);

/// Removes tavrel's additions to one kind, or to every kind with additions.
Outcome unlink_agents(RunContext& ctx, const std::optional<std::string>& kind);

}  // namespace tavrel
