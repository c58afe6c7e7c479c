#pragma once
// A coding agent of a given kind started in a new herdr tab in a worktree, never reusing an
// agent that already has the name.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// The tab {"cwd","label","pane"} and agent {"kind","name","prompted","started"} objects.
struct OpenedAgentTab {
  nlohmann::json tab;
  nlohmann::json agent;
};

/// What a new agent tab is made of.
struct AgentTabRequest {
  std::string repo;
  std::filesystem::path worktree;
  std::string branch;
  /// The herdr name of the agent.
  std::string name;
  std::string kind;
  std::optional<std::string> prompt;
  /// Extra NAME=value entries of the tab's environment.
  std::vector<std::string> environment;
  /// Extra arguments for the agent, passed after "--".
  std::vector<std::string> agent_args;
};

/// Refuses when the agent (or its legacy name) exists, makes the tab (or a workspace when herdr
/// has none), starts the agent and hands it its prompt; exit 5 for refusals, 1 for failures.
std::expected<OpenedAgentTab, CommandError> open_agent_tab(CommandRunner& runner, Clock& clock,
                                                           const HerdrContext& herdr,
                                                           const AgentTabRequest& request);

/// The agent step of `work`: without herdr a warning and two nulls; else `open_agent_tab` under
/// the worktree's label, a failure carrying the branch, the worktree and the resume hint.
std::expected<OpenedAgentTab, CommandError> start_worktree_agent(
    CommandRunner& runner, Clock& clock, Output& out, const WorkspaceContext& context,
    const std::string& repo, const std::filesystem::path& worktree, const std::string& branch,
    const std::string& kind, const std::optional<std::string>& prompt,
    const std::vector<std::string>& environment);

}  // namespace tavrel
