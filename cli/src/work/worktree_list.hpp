#pragma once
// The person's worktrees under ~/src/*.worktrees with their Git status.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// One worktree folder and what `git status` says of it.
struct LocalWorktree {
  std::string repo;
  std::string branch;
  std::filesystem::path path;
  std::optional<std::string> upstream;
  std::optional<std::uint64_t> ahead;
  std::optional<std::uint64_t> behind;
  std::uint64_t changed = 0;
  std::uint64_t unpushed = 0;
};

/// The status fields of one worktree.
struct LocalWorktreeStatus {
  std::string branch;
  std::optional<std::string> upstream;
  std::optional<std::uint64_t> ahead;
  std::optional<std::uint64_t> behind;
  std::uint64_t changed = 0;
  std::uint64_t unpushed = 0;
};

/// Every folder with a `.git` in ~/src/<repo>.worktrees, by repository then folder; never fails.
std::vector<LocalWorktree> list_local_worktrees(CommandRunner& runner, const std::filesystem::path& home);

/// The branch of a worktree on none, as git's status names it.
inline constexpr std::string_view kDetachedBranch = "(detached)";

/// `git status --porcelain=v2 --branch` read (plus `git rev-list` when there is no ahead
/// count), run as in any checkout an agent may have written; none when git status cannot run there.
/// A clone of its own is on the branch of its record (`own_clone_branch`), else detached: never on
/// the one its HEAD names.
std::optional<LocalWorktreeStatus> worktree_status(CommandRunner& runner, const AgentClone& checkout);

/// The status of porcelain v2 output, `unpushed` left for the caller.
LocalWorktreeStatus parse_status_porcelain(std::string_view text);

/// {"ahead","behind","branch","changed","path","repo","unpushed","upstream"}.
nlohmann::json local_worktree_json(const LocalWorktree& worktree);

}  // namespace tavrel
