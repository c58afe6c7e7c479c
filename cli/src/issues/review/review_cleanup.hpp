#pragma once
// What an issue's review rounds leave behind, removed when the issue moves on: each reviewer's
// herdr tab (its stopped agents journaled) and each reviewer worktree beside the checkout. Best
// effort: nothing here fails its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {

/// Closes the tab while herdr lists the agent named `agent` in it; the agents herdr listed in it
/// before (none when the close failed), or nothing, the tab left, when herdr cannot be read or
/// does not list the agent in that tab.
std::optional<std::vector<nlohmann::json>> close_agent_tab(CommandRunner& runner, const HerdrContext& herdr,
                                                           std::string_view tab, std::string_view agent);

/// True for a slot name that may become part of a worktree path: letters, digits and "-" only.
bool is_worktree_slot_name(std::string_view name);

/// Closes every reviewer slot's tab (the recorded one while its agent is in it, else the one herdr
/// lists its agent in) and journals its stopped agents, then removes with `--force` the worktree
/// of each slot, then of "review" and "review2", that exists inside `<home>/src/<repo>.worktrees/`;
/// names of other characters and linked paths are passed over.
void remove_review_worktrees(JournalContext& journal, std::string_view project, std::uint64_t iid,
                             const IssueRunState& state);

}  // namespace tavrel
