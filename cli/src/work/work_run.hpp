#pragma once
// `tavrel work <target>`: from an issue, a merge request or a branch to a checkout, a work
// branch, a worktree and an agent in a herdr tab, resuming at the first missing step.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/work/work_reference.hpp"

namespace tavrel {

/// The start form's arguments.
struct StartArgs {
  std::vector<std::string> target;
  std::optional<std::string> agent;
  std::optional<std::string> prompt;
  bool no_agent = false;
};

/// What a caller adds to a run (the command line gives nothing).
struct WorkRunExtras {
  /// NAME=value entries of the agent's environment.
  std::vector<std::string> agent_env;
  /// The worktree's Git identity (user name, user email).
  std::optional<std::pair<std::string, std::string>> identity;
  /// A credential helper for the GitLab host, set in the worktree.
  std::optional<std::string> credential_helper;
  /// The issue's title when the caller has read it (no GitLab request is made then).
  std::optional<std::string> issue_title;
  /// The branch must be made by this run from the default base: origin holding it, or a local
  /// branch of that name with commits the base lacks, is refused (exit 5).
  bool new_branch = false;
  /// The agent works in a clone of its own (`make_own_clone`), not a worktree of the shared clone.
  bool own_clone = false;
  /// The tab's whole environment, made once its worktree is there (given with the folder of the
  /// project's worktrees and the shared clone): where given, it stands in the tab for
  /// `agent_env`, which the agent's sandbox sets inside, so that neither the tab nor herdr's
  /// command line holds it. A failure ends the run before the agent starts.
  std::function<std::expected<std::vector<std::string>, CommandError>(
      const std::filesystem::path& worktree, const std::filesystem::path& worktrees, const std::filesystem::path& shared)>
      worktree_env;
};

/// Nothing when a run may make `branch` from `base` now: origin does not hold it, and a local
/// branch of that name holds no commit `base` lacks; else the refusal naming it (exit 5).
std::expected<void, CommandError> check_new_branch(CommandRunner& runner, const WorkProject& project,
                                                  const std::string& branch, const std::string& base);

/// A finished run: the result data and its human text.
struct WorkRunResult {
  nlohmann::json data;
  std::string text;
};

/// Carries the run out and returns its record (not yet emitted); the first failing step ends it
/// and what earlier steps made stays.
std::expected<WorkRunResult, CommandError> run_work(const StartArgs& args, RunContext& ctx,
                                                    const WorkRunExtras& extras);

/// The --agent value, else TAVREL_DEFAULT_AGENT, else "claude"; checked against the agents
/// manifest unless `no_agent` (exit 2 "unknown agent kind ...").
std::expected<std::string, CommandError> choose_agent_kind(const Env& env,
                                                           const std::optional<std::string>& agent,
                                                           bool no_agent);

/// Sets the extras' identity and credential helper as the worktree's own configuration; the
/// repository's switch for it in `checkout`, the worktree's own when it is that clone.
std::expected<void, CommandError> set_worktree_identity(CommandRunner& runner,
                                                        const std::filesystem::path& checkout,
                                                        const AgentClone& worktree,
                                                        const std::optional<std::string>& host,
                                                        const WorkRunExtras& extras);

/// The path, the branch line "(worktree created|already there[, repository cloned])" and, when
/// the agent value names one, the agent line.
std::string format_work_summary(const std::filesystem::path& worktree, const std::string& branch,
                                bool created, bool cloned, const nlohmann::json& agent,
                                const std::string& kind, const nlohmann::json& tab);

}  // namespace tavrel
