#pragma once
// The one checkout of a work branch: found again among the shared clone's checkouts, or made
// through worktrunk, the multiplexer or plain git, in that order; or a clone of its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/work/work_reference.hpp"

namespace tavrel {

/// The worktree of a branch: the registry's path, whether this run made it, and how
/// ("existing", "worktrunk", "herdr" or "git").
struct PreparedWorktree {
  std::filesystem::path path;
  bool created = false;
  std::string via;
};

/// True when the checkout's `.config/wt.toml` (the worktrunk config whose hooks `wt switch`
/// runs) is, byte for byte but for surrounding space, the one `base` (else HEAD) commits.
bool wt_config_is_committed(CommandRunner& runner, const std::filesystem::path& repo,
                            const std::optional<std::string>& base);

/// The checkout on `branch` that `list_work_checkouts` finds (a registered worktree or a clone
/// of its own), else a new one at ~/src/<repo>.worktrees/<folder> (a folder taken by a
/// same-named branch moves the new one to "work-<label>" inside it): with `own_clone` a clone of
/// its own made by the program itself ("clone": no worktrunk or herdr, which make worktrees of
/// the shared clone with its hooks), else a worktree. When the creation fails and a checkout on
/// `branch` is then there (another run made it meanwhile), that one is answered as "existing".
std::expected<PreparedWorktree, CommandError> prepare_worktree(
    CommandRunner& runner, Output& out, const Env& env, const WorkspaceContext& context,
    const std::filesystem::path& home, const WorkProject& project, const std::string& branch,
    const std::optional<std::string>& base, bool own_clone = false);

/// Makes the worktree at `target` and answers the way that made it; worktrunk and herdr
/// failures are warnings, a `git worktree add` failure is exit 1.
std::expected<std::string, CommandError> create_worktree(
    CommandRunner& runner, Output& out, const Env& env, const WorkspaceContext& context,
    const WorkProject& project, const std::string& branch, const std::optional<std::string>& base,
    const std::filesystem::path& target);

/// The branch the existing folder `path` holds ("a detached HEAD" without one); exit 2 when it
/// is no worktree of this repository nor a clone of its own of it.
std::expected<std::string, CommandError> describe_existing_worktree(CommandRunner& runner,
                                                                    const WorkProject& project,
                                                                    const std::filesystem::path& path);

/// `list_work_checkouts` finds a checkout on `branch`.
bool branch_has_worktree(CommandRunner& runner, const WorkProject& project, std::string_view branch);

/// "<path> <detail>", exit 2, next "move it away, or pick another branch".
CommandError occupied_path_error(const std::filesystem::path& path, std::string_view detail);

}  // namespace tavrel
