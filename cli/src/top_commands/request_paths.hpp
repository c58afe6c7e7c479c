#pragma once
// The portal paths and failure texts of the commands handled at the top of the table (the
// agent-run list and the alerts list).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// "/api/agent-runs" with "limit=" (1 to 100) and "before=" (1 to 512 bytes, percent-encoded)
/// when given; exit 2 "Invalid list limit" or "Invalid cursor" otherwise, the limit first.
std::expected<std::string, CommandError> agent_runs_list_path(std::optional<std::uint8_t> limit,
                                                              const std::optional<std::string>& cursor);

/// A `not_found` refusal keeps its message and points at `tavrel agent-runs list`; a `forbidden`
/// one becomes "Access denied" without a hint; anything else is unchanged. Code and data stay.
CommandError refine_agent_runs_failure(CommandError failure);

/// "/api/alerts?status=<status>" and "&area=<area>" when an area is given and not empty.
std::string alerts_path(std::string_view status, const std::optional<std::string>& area);

}  // namespace tavrel
