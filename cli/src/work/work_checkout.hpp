#pragma once
// The checkout of a work run (cloned when missing, checked against the project, refreshed),
// its default base, the branch of each kind of target, and the issue's title from GitLab.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/work/work_reference.hpp"

namespace tavrel {

class HttpClientFactory;

/// The branch a run works on, where a new one starts, and a merge request's number.
struct BranchChoice {
  std::string branch;
  std::optional<std::string> base;
  std::optional<std::uint64_t> merge_request;
};

/// The links in the shared clone `shared`'s git folder outside its objects: git writes through
/// such a link (a reflog line appended, a ref or a config written), wherever it leads; and each
/// folder there that cannot be listed (its owner may still pass through it), which may hold one.
/// At most `kCloneLinksListed` of them, in the order the folders list them; a link below is never
/// entered.
inline constexpr std::size_t kCloneLinksListed = 1000;
std::vector<std::filesystem::path> clone_git_links(const std::filesystem::path& shared);

/// The pass's sweep of the shared clone `shared`: each link `clone_git_links` finds is removed as
/// itself and each folder it cannot list made listable to its owner (where `apply`, listing again
/// until none is left), with a warning naming it and where a link led.
void sweep_clone_git_links(Output& out, const std::filesystem::path& shared, bool apply);
/// The same sweep begun from `listed`, what `clone_git_links(shared)` gave a moment before (a pass
/// lists while its journal is still being read, and acts only once it is read): each entry is
/// looked at again as it is acted on, and a full listing is listed again.
void sweep_clone_git_links(Output& out, const std::filesystem::path& shared, bool apply,
                           std::vector<std::filesystem::path> listed);

/// Clones https://<host>/<project>.git into the checkout when it has no .git (true), checks a
/// GitLab path's origin, and fetches origin otherwise (a failed fetch is only a warning). A link
/// in the checkout's git folder outside its objects, or a folder there that cannot be listed, is
/// refused before any git writes there (exit 6, naming it). The
/// clone is made in the hidden sibling `.<repo>.cloning` and renamed into place when whole; that
/// sibling found already there, or a checkout with no commit and no files (a clone cut short
/// in place), is refused with exit 5 naming the folder; so is a checkout folder that is not empty.
std::expected<bool, CommandError> clone_repo_if_missing(CommandRunner& runner, Output& out,
                                                        const std::filesystem::path& home,
                                                        const WorkProject& project,
                                                        const WorkReference& reference);

/// The checkout's origin must name `project` (and `host`, ASCII case ignored); exit 5
/// "checkout {folder} does not have the requested project as its origin" otherwise.
std::expected<void, CommandError> check_checkout_origin(CommandRunner& runner,
                                                        const std::filesystem::path& checkout,
                                                        std::string_view project,
                                                        const std::optional<std::string>& host);

/// origin/HEAD's short name, else origin/main, else origin/master, else "HEAD".
std::string default_branch_ref(CommandRunner& runner, const std::filesystem::path& checkout);

/// A local branch of that name exists.
bool ref_exists(CommandRunner& runner, const std::filesystem::path& folder, std::string_view branch);
/// origin/<branch> exists.
bool remote_branch_exists(CommandRunner& runner, const std::filesystem::path& folder,
                          std::string_view branch);

/// The smallest local branch named "<iid>" or "<iid>-…", else such a branch of origin.
std::optional<std::string> find_issue_branch(CommandRunner& runner, const std::filesystem::path& folder,
                                             std::uint64_t iid);

/// The person's GitLab token for the lab's GitLab host: TAVREL_GITLAB_TOKEN, else git's stored
/// credential for the host; exit 4 "no GitLab token for {host} (git credential gave none)"
/// otherwise. A host that may be another one goes through `gitlab_token_for` instead.
std::expected<std::string, CommandError> person_gitlab_token(CommandRunner& runner, const Env& env,
                                                             std::string_view host);

/// The token for a GitLab at `host` that an address or a checkout named, which may be another
/// GitLab than the lab's (`lab_host`, none when unknown): TAVREL_GITLAB_TOKEN, the lab's token,
/// only when the request goes to the lab's GitLab (the host is the lab's, or TAVREL_GITLAB_URL
/// names the address every request goes to); else git's stored credential for the host alone.
std::expected<std::string, CommandError> gitlab_token_for(CommandRunner& runner, const Env& env,
                                                          const std::optional<std::string>& lab_host,
                                                          std::string_view host);

/// GETs the issue from GitLab's REST API with `gitlab_token_for` the host (TAVREL_GITLAB_URL,
/// else https://<host>); exit 4 without a token, 5 for a refusal, 7 when GitLab is unreachable or
/// its answer was cut short; a whole body that does not read as JSON (not UTF-8 included) is JSON
/// null.
std::expected<nlohmann::json, CommandError> resolve_work_target(
    CommandRunner& runner, HttpClientFactory& http, const Env& env,
    const std::filesystem::path& config_dir, const std::optional<std::string>& lab_host,
    std::string_view host, std::string_view project, std::uint64_t iid);

/// What a run needs to choose its branch: the issue title when the caller has one, and how to
/// ask GitLab for it otherwise.
struct BranchInputs {
  const std::optional<std::string>& issue_title;
  HttpClientFactory& http;
  const Env& env;
  const std::filesystem::path& config_dir;
  /// The lab's GitLab host, when known: only its GitLab gets TAVREL_GITLAB_TOKEN.
  std::optional<std::string> lab_host = {};
};

/// The branch and base for the reference's kind (an issue's branch is found again, else named
/// from its title).
std::expected<BranchChoice, CommandError> choose_work_branch(CommandRunner& runner,
                                                             const WorkProject& project,
                                                             const WorkReference& reference,
                                                             const std::string& default_base,
                                                             const BranchInputs& inputs);

/// Makes the branch ready: a merge request's head fetched into its branch (unless a worktree
/// holds it), a base-less branch without a local branch made to track origin.
std::expected<void, CommandError> prepare_work_branch(CommandRunner& runner, Output& out,
                                                      const WorkProject& project,
                                                      const BranchChoice& choice);

}  // namespace tavrel
