#pragma once
// herdr's agents and workspaces as one typed list, lenient about where herdr puts its lists and
// strict about what counts as an agent.

#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {

/// One agent of herdr's list.
struct HerdrAgentEntry {
  std::string name;
  std::optional<std::string> tab_id;
  /// "workspace_id", else the tab id's part before its first colon.
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_status;
};

/// One workspace of herdr's list.
struct HerdrWorkspaceEntry {
  std::string id;
  std::string label;
  /// The linked worktree's absolute checkout path, when herdr names one.
  std::vector<std::string> checkout_paths;
};

/// herdr's agents and workspaces; entries that cannot be placed stay visible in `unattributed`.
struct HerdrInventory {
  std::vector<HerdrAgentEntry> agents;
  std::vector<HerdrWorkspaceEntry> workspaces;
  /// A workspace id (or none) for each entry that is no complete agent or has no workspace,
  /// and one none when the answer held no agent list at all.
  std::vector<std::optional<std::string>> unattributed;
  /// The workspace answer held a workspace list.
  bool workspaces_listed = false;
};

/// `agent list` and `workspace list` read into one inventory; none when the agent list cannot
/// be read (a failing workspace list only leaves the workspaces empty).
std::optional<HerdrInventory> list_herdr_agents(CommandRunner& runner, const HerdrContext& herdr);

}  // namespace tavrel
