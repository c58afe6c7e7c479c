#pragma once
// What keeps a reviewer from pushing or borrowing anyone else's credentials: its private glab
// folder on the runtime file system, the environment its agent gets (inherited tokens blanked),
// the fetch of the head with its identity alone, the per-worktree git settings (its identity,
// its one credential helper, a push address that is no repository), and its agent's flags.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {

/// The agent environment's entry that names glab's configuration folder.
inline constexpr std::string_view kGlabDirEntry = "GLAB_CONFIG_DIR=";

/// The variables an agent or git could take a token or a prompt program from.
inline constexpr std::string_view kReviewerBlankedVars[] = {"GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN",
                                                            "CI_JOB_TOKEN", "GITLAB_CI",           "GLAB_ENABLE_CI_AUTOLOGIN",
                                                            "GIT_ASKPASS",  "SSH_ASKPASS"};

/// `text` as one single-quoted shell word ("'" inside as '\'').
std::string single_quoted_word(std::string_view text);
/// "!unset …; GLAB_CONFIG_DIR='<dir>' GITLAB_HOST='<host>' GIT_TERMINAL_PROMPT=0 glab auth git-credential".
std::string reviewer_credential_helper(std::string_view host, const std::filesystem::path& glab_dir);
/// The agent's flags by kind: claude and agy skip permissions, codex bypasses its sandbox (and
/// gets `--model` with the seat's alias when it has one); any other kind none.
std::vector<std::string> reviewer_launch_args(std::string_view kind, const std::optional<std::string>& alias);

/// Writes the reviewer's glab configuration into the bot folder of the slot and gives
/// the agent's environment entries: its glab folder and host, no terminal prompts, the token and
/// prompt variables blanked, then the build cache entries.
std::expected<std::vector<std::string>, std::string> build_reviewer_environment(const Env& env, std::string_view project,
                                                                              std::uint64_t iid, std::string_view slot,
                                                                              std::string_view host,
                                                                              std::string_view gitlab_url,
                                                                              const BotIdentity& credentials);

/// `git fetch --quiet --prune origin` in the clone with every inherited helper and askpass
/// cleared and the reviewer's helper for the host alone, its glab reading the loop's own copy of
/// the reviewer's configuration (`kLoopGlabFolder`), never the one the reviewer writes.
std::expected<void, std::string> fetch_with_reviewer_identity(CommandRunner& runner, const Env& env,
                                                              const std::filesystem::path& clone, std::string_view host,
                                                              const std::vector<std::string>& entries);

/// The reviewer worktree's own settings: its identity, exactly one credential helper (its own),
/// and "no-push" as its push address. Repeating it changes nothing.
std::expected<void, std::string> configure_reviewer_worktree(CommandRunner& runner, const std::filesystem::path& clone,
                                                             const AgentClone& worktree, std::string_view host,
                                                             const BotIdentity& credentials,
                                                             const std::filesystem::path& glab_dir);

}  // namespace tavrel
