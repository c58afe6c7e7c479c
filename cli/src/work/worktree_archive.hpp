#pragma once
// Keeping a finished author worktree's unsaved work before the loop's cleanup removes it: a WIP
// commit, a secret scan, a push to refs/heads/archive/<folder>, and only then the removal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// The issue a worktree belongs to.
struct ArchiveIssue {
  std::uint64_t iid = 0;
  /// A branch that may go with Git's safe delete (the merged request's source branch).
  std::optional<std::string> deletable_branch;
  /// The branch the loop's journal says the worktree was made for: the only one the archive
  /// deletes, whatever the worktree's HEAD (its agent's to write) names.
  std::optional<std::string> branch;
};

/// What the cleanup collects and needs: its notes and the bot's push settings.
struct ArchiveNotes {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  PushSettings push;
  /// The loop's commit address, for a WIP commit in a worktree without an identity.
  std::string commit_email;
};

/// "{RuleID} in {File}" for each gitleaks finding ("unknown rule"/"unknown file" stand in).
std::vector<std::string> describe_secret_findings(const nlohmann::json& entries);

/// Removes a clean worktree, or archives its work first; any failure keeps the worktree with a
/// warning. Work counts as pushed only when the worktree's HEAD is on `issue.branch` and the
/// shared clone (the loop's, not the worktree's refs) has its commit on a remote branch. Never
/// fails.
void archive_worktree_wip(CommandRunner& runner, Output& out, const Env& env,
                          const std::filesystem::path& repo_dir, const std::filesystem::path& worktree,
                          const ArchiveIssue& issue, ArchiveNotes& notes);

}  // namespace tavrel
