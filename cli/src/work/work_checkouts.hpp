#pragma once
// The checkouts of a shared clone as the loop finds them: the worktrees git registers in it, and
// the clones of their own beside them in `<home>/src/<repo>.worktrees` that borrow its objects
// (git's alternates) and write nothing into it. An agent works in a clone of its own, whose
// objects and refs are its own while the shared clone's stay read-only to it; every road that
// looks for a checkout of the loop's, or removes one, goes through here rather than asking the
// shared clone's worktree registry alone.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/work/work_paths.hpp"

namespace tavrel {

/// The folder beside the shared clone that holds its worktrees and clones of their own:
/// `<shared>.worktrees` (`~/src/<repo>.worktrees` for `~/src/<repo>`).
std::filesystem::path work_checkouts_folder(const std::filesystem::path& shared);

/// The shared clone's registered worktrees (itself first, as git lists them), then each folder of
/// `work_checkouts_folder(shared)` that is a clone of its own borrowing the shared clone's
/// objects, with the branch the loop made it for (`own_clone_branch`; never what its HEAD, which
/// its agent writes, names). Empty when neither is there.
std::vector<WorktreeEntry> list_work_checkouts(CommandRunner& runner, const std::filesystem::path& shared);

/// The branch the loop made a clone of its own for, from the loop's record in its `.git` (kept
/// fixed for its agent like its configuration); none for a clone made detached (its record is
/// empty), one without the record, or a name with anything a line or an option could be made of:
/// such a clone is detached, whatever its HEAD says.
std::optional<std::string> own_clone_branch(const std::filesystem::path& clone);

/// True when `folder` is a clone of its own that the loop made of `shared`: a folder (not a link)
/// of `work_checkouts_folder(shared)`, its `.git` a folder whose `commondir` names itself. Its
/// alternates are not read: the loop knows which clone it borrowed from, and what they name
/// is no agent's to decide.
bool is_own_clone_of(const std::filesystem::path& folder, const std::filesystem::path& shared);

/// Where a clone of its own starts: on `branch` made from `base` (nothing tracked), on the shared
/// clone's branch `branch` when no base is given, or detached at `detach` (a full commit sha).
struct OwnCloneStart {
  std::string branch;
  std::optional<std::string> base;
  std::optional<std::string> detach;
};

/// Makes `target` (absent) a clone of its own of `shared`: a repository with no hooks and no
/// template, borrowing the shared clone's objects, with the shared clone's origin address, its
/// remote branches and, without a base, its local `branch`; then checks out as `start` says.
/// Its config (and an empty `config.worktree`), hooks, alternates, a `commondir` naming itself and
/// the record of its branch are what the loop reads there, so an agent's sandbox keeps them fixed. Every git run has the hooks off. A failure
/// leaves no folder; its words name the step. The clone is made whole beside `target` and named
/// `target` last: a run killed before leaves no clone under that name.
std::expected<void, std::string> make_own_clone(CommandRunner& runner, const std::filesystem::path& shared,
                                                const std::filesystem::path& target, const OwnCloneStart& start);

/// Makes the record of a clone of its own made before every clone carried one: empty (detached,
/// as such a clone reads already), so that there is one for its sandbox to fix and no agent
/// writes a branch there. A record that is there is kept.
std::expected<void, std::string> keep_own_clone_record(const std::filesystem::path& clone);

/// The files and folders of a clone of its own that its agent must not change: what the loop's
/// git reads there besides the work (see `make_own_clone`); only those that are there.
std::vector<std::filesystem::path> own_clone_fixed_paths(const std::filesystem::path& clone);

/// The checkout at `path` that the listing of `shared`'s checkouts holds (a registered worktree
/// or a clone of its own, never the shared clone itself), as the one door of git into it; none
/// when the listing holds nothing there.
std::optional<AgentClone> listed_checkout(CommandRunner& runner, const std::filesystem::path& shared,
                                          const std::filesystem::path& path);

/// Removes a checkout of the shared clone: a registered worktree through git (`--force` as
/// given), a clone of its own by removing its folder; anything else at `path` is left. True when
/// nothing is there afterwards.
bool remove_work_checkout(CommandRunner& runner, const std::filesystem::path& shared,
                          const std::filesystem::path& path, bool force);

}  // namespace tavrel
