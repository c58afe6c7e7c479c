#pragma once
// The read-only work commands: `work targets` (also what a bare `tavrel` runs), `work ls`, and
// `work rm`, which removes one worktree that holds no unsaved work.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/work/vm_targets.hpp"
#include "cli/src/work/worktree_list.hpp"

namespace tavrel {

/// This machine's tools, its worktrees and the recorded VMs (only `vm` probed in its guest).
Outcome list_work_targets(VmContext& vms, const std::optional<std::string>& vm);

/// Every worktree under ~/src/*.worktrees with its status.
Outcome run_work_ls(RunContext& ctx);

/// The two lines of one worktree in `work ls`.
std::string format_local_worktree_block(const LocalWorktree& worktree);

/// The human text of `work targets` from its data.
std::string format_work_targets(const nlohmann::json& data);

/// Removes the worktree the argument names (by path, branch, folder name or repo/branch),
/// refusing unsaved work unless `force`; a merge request's "mr-N" branch goes with it.
Outcome remove_worktree(RunContext& ctx, const std::string& arg, bool force);

/// Whether the argument names the worktree: its path (relative to `cwd` unless absolute), its
/// branch, its folder's name, or "<repo>/<branch>".
bool worktree_matches_argument(const LocalWorktree& worktree, const std::string& arg, const std::filesystem::path& cwd);

/// An entry of herdr's worktree list that stands for the worktree: an object whose "path" or
/// "cwd" names the same place.
bool herdr_entry_matches_worktree(const nlohmann::json& entry, const LocalWorktree& worktree);

/// The one worktree the argument names; exit 2 when none or several match.
std::expected<LocalWorktree, CommandError> resolve_worktree_argument(
    const std::vector<LocalWorktree>& worktrees, const std::string& arg, const std::filesystem::path& cwd);

}  // namespace tavrel
