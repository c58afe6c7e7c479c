#pragma once
// One run of `tavrel issues dispatch` without --watch: the start checks, the run lock, the
// set-up, the identity the run acts as, the bot user, and one dispatcher pass.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {

/// The run; its exit code is that of its final record (0 for a skipped, disabled or paused run).
/// The run lock, when taken, is released on every road out.
Outcome run_dispatch(const DispatchArgs& args, RunContext& ctx);

/// The journal's agent-run entries of a project's claimed issues whose last claim no cleanup
/// followed: the author's pane (with its gateway) and each further run's tab, with worktrees.
struct LiveAgentRun {
  std::string place;
  std::string worktree;
  bool live = true;
  std::optional<std::string> gateway;
  /// The issue of the run, whose HOME holds its transcripts: the author's (`author_home_path`), or
  /// with `reviewer_label` the HOME of that reviewer of the issue.
  std::optional<std::uint64_t> iid;
  std::optional<std::string> reviewer_label;
  bool operator==(const LiveAgentRun&) const = default;
};
std::vector<LiveAgentRun> live_agent_runs(const std::vector<nlohmann::json>& journal, std::string_view project);

}  // namespace tavrel
