#pragma once
// Which project and branch a merge-request command is about, and opening the branch's merge
// request as the person through the portal (which holds their GitLab connection): shared by
// `mr open`, `mr show` and `fix done`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// A GitLab project path and one of its branches.
struct ProjectAndBranch {
  std::string project;
  std::string branch;
};

/// The given project, else the origin's project path (exit 2 "this directory is not a checkout
/// with a GitLab origin"); then the given branch, else the checked-out one (exit 2 "no branch
/// checked out (detached HEAD?)"). Given values are used unchanged.
std::expected<ProjectAndBranch, CommandError> resolve_project_and_branch(
    CommandRunner& runner, const std::filesystem::path& cwd, const std::optional<std::string>& project,
    const std::optional<std::string>& branch);

/// What a new merge request is made of.
struct MergeRequestDraft {
  /// None: the subject of the checkout's last commit (null when git cannot say).
  std::optional<std::string> title;
  std::string project;
  std::string branch;
  std::optional<std::string> description;
  bool draft = false;
};

/// The portal's body of a merge request: branch, description (only when given), draft, repo and
/// title (null when none).
nlohmann::json merge_request_body(const MergeRequestDraft& draft, const std::optional<std::string>& title);

/// Reads the default title in `cwd`, then POSTs the body to /api/gitlab/merge-requests with the
/// person's portal client; the portal's answer ({"created", "merge_request"}), said by its
/// "merge_request" object (without one: an unexpected answer, exit 1), or exit 4 without a
/// session and the portal's refusals as `send_portal_request` maps them.
std::expected<ChangeAnswer, CommandError> open_merge_request(CommandRunner& runner, PortalHost host, const Env& env,
                                                             const std::filesystem::path& config_dir,
                                                             const std::filesystem::path& cwd,
                                                             const MergeRequestDraft& draft);

}  // namespace tavrel
