#pragma once
// Git steps that end a command when they fail, and the small Git facts the worktree commands
// read: a remote's host and project, the person's stored GitLab credential, an origin fetch and
// a bot push that checks what the remote holds afterwards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// A failed Git step as "<what>: <detail>", the detail being "git is not installed" when git
/// could not start (`run` absent), else Git's trimmed standard error; exit 1, no next hint. A
/// transfer that ended on the stall limit is `git_stall_error` instead.
CommandError git_failure_error(std::string_view what, const std::optional<CapturedRun>& run);

/// "<what> stalled: the remote sent nothing for a while (<git's error>)", exit 7, next hint to
/// check the network and run the command again.
CommandError git_stall_error(std::string_view what, std::string_view stderr_text);

/// Runs `git args` in `folder`; on failure the `git_failure_error` of "git " and the arguments
/// joined by one space.
std::expected<void, CommandError> run_git_checked(CommandRunner& runner,
                                                  const std::filesystem::path& folder,
                                                  const std::vector<std::string>& args);

/// The GitLab host and project path of a remote address (https://host/group/app.git,
/// git@host:group/app.git, ssh://git@host:2222/group/app); none when it names no path.
std::optional<std::pair<std::string, std::string>> repo_path_from_url(std::string_view url);

/// The project path of the checkout's origin; exit 2 "this directory is not a checkout with a
/// GitLab origin" (next "run it in a worktree, or pass --project <group/project>") otherwise.
std::expected<std::string, CommandError> project_from_origin(CommandRunner& runner,
                                                             const std::filesystem::path& folder);

/// The password `git credential fill` gives for https://<host>; none when git cannot start,
/// fails or names none.
std::optional<std::string> git_credential_token(CommandRunner& runner, std::string_view host);

/// The "https://<host>[:<port>]" of an https remote address (user name dropped, host lowered),
/// the scope a credential helper of that address alone is configured under; none for any other
/// scheme or an address whose host holds more than letters, digits and ".-_:[]".
std::optional<std::string> https_credential_scope(std::string_view url);

/// How an origin fetch went.
enum class FetchOutcome { kFetched, kFailed, kNotTried };

/// `git fetch --quiet --prune origin` in `checkout`, or nothing at all when `offline`.
FetchOutcome fetch_origin(CommandRunner& runner, const std::filesystem::path& checkout,
                          bool offline);

/// The bot account that pushes archive branches.
struct PushSettings {
  std::string user;
  std::string token;
};

/// Pushes `commit` to `ref` on origin as the bot from the loop's own shared clone `checkout`
/// (never an agent's: that one is an `AgentClone`'s, below) unless origin already has it there,
/// then checks that it does. The bot's token is offered only to origin's https address; the ref,
/// or an error text ("the push to {ref} failed ({exit}): {detail}", "{ref} on the remote is not
/// {commit}").
std::expected<std::string, std::string> push_shared_branch_with_bot(CommandRunner& runner,
                                                                    const std::filesystem::path& checkout,
                                                                    std::string_view commit, std::string_view ref,
                                                                    const PushSettings& settings);

/// The same from an agent's checkout, every git run there through `clone`.
std::expected<std::string, std::string> push_branch_with_bot(CommandRunner& runner, const AgentClone& clone,
                                                             std::string_view commit, std::string_view ref,
                                                             const PushSettings& settings);

/// `git fetch --quiet origin <ref>` in `checkout` as the bot (its credentials offered as the
/// push offers them), then the fetched commit; or "fetching {ref} failed: {detail}", "git
/// rev-parse failed".
std::expected<std::string, std::string> fetch_with_bot(CommandRunner& runner, const std::filesystem::path& checkout,
                                                       std::string_view ref, const PushSettings& settings);

/// Fetches merge request `mr`'s head and pushes it to "refs/heads/archive/<branch>" as the bot;
/// the archive ref, verified on the remote, or the failing step's error text.
std::expected<std::string, std::string> archive_merge_request_head(CommandRunner& runner,
                                                                   const std::filesystem::path& checkout,
                                                                   std::uint64_t mr, std::string_view branch,
                                                                   const PushSettings& settings);

}  // namespace tavrel
