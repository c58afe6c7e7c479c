#pragma once
// Where checkouts and worktrees live under ~/src (the home folder is `home_folder`'s), how a
// branch names its folder, Git's worktree registry as entries, and when two paths name one place.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One worktree of Git's registry.
struct WorktreeEntry {
  /// The folder as Git prints it.
  std::filesystem::path path;
  /// The short branch; none for a detached HEAD or a bare entry.
  std::optional<std::string> branch;
  /// A clone of its own beside the shared clone's worktrees (`list_work_checkouts`), not one of them.
  bool own_clone = false;
  /// A worktree git's registry holds locked: not to be removed.
  bool locked = false;
  /// Locked as "initializing": what `git worktree add` leaves when it is killed before its
  /// checkout ends, the worktree registered on its branch with its files only part checked out.
  bool unfinished = false;
};

/// Reads a porcelain listing's "locked" field into `entry` (`locked`, and `unfinished` for the
/// reason git gives a worktree it is still making); false for any other field.
bool read_worktree_lock_field(std::string_view field, WorktreeEntry& entry);

/// `<home>/src/<repo>`, the repository's main checkout.
std::filesystem::path src_worktree_path(const std::filesystem::path& home, std::string_view repo);
/// `<home>/src/<repo>.worktrees`, the folder of its worktrees.
std::filesystem::path make_worktree_path(const std::filesystem::path& home, std::string_view repo);
/// `make_worktree_path` joined with `worktree_folder_name(branch)`.
std::filesystem::path branch_worktree_path(const std::filesystem::path& home,
                                           std::string_view repo, std::string_view branch);

/// The branch with every character other than an ASCII letter, digit, "-", "." or "_" (a
/// whole UTF-8 character counting as one) replaced by "-".
std::string worktree_folder_name(std::string_view branch);

/// The entries of `git worktree list --porcelain -z` run in `dir`; empty when git fails. Git's
/// registry alone, for a person's worktrees: the loop's roads take `list_work_checkouts`.
// checkouts-ok: declared for the person's `work` commands
std::vector<WorktreeEntry> parse_worktree_list(CommandRunner& runner, const std::filesystem::path& dir);
/// The entries of a porcelain worktree listing written with -z (each field ends in NUL, each entry
/// in one more).
// checkouts-ok: declared for the person's `work` commands
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text);

/// The first entry on exactly this branch.
std::optional<WorktreeEntry> find_worktree_by_branch(const std::vector<WorktreeEntry>& entries,
                                                     std::string_view branch);
/// The first entry naming the same place as `path`.
std::optional<WorktreeEntry> find_worktree_by_path(const std::vector<WorktreeEntry>& entries,
                                                   const std::filesystem::path& path);

/// True when the paths are equal component by component ("." and extra separators aside), or
/// when both exist and resolve to the same canonical path.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// The path's text; what is not valid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tavrel
