#include "cli/src/services/gitlab_core/merge_request.hpp"

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/services/portal/portal_change.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

std::expected<ProjectAndBranch, CommandError> resolve_project_and_branch(
    CommandRunner& runner, const fs::path& cwd, const std::optional<std::string>& project,
    const std::optional<std::string>& branch) {
  ProjectAndBranch out;
  // The project comes first, so that a folder that is no checkout reports its missing origin.
  out.project = project ? *project : TAVREL_TRY(project_from_origin(runner, cwd));
  if (branch) {
    out.branch = *branch;
    return out;
  }
  auto head = run_git_output(runner, cwd, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head || *head == "HEAD")
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "no branch checked out (detached HEAD?)"),
                               "git switch <branch>, or pass --branch <name>"));
  out.branch = std::move(*head);
  return out;
}

json merge_request_body(const MergeRequestDraft& draft, const std::optional<std::string>& title) {
  json body{{"branch", draft.branch}, {"draft", draft.draft}, {"repo", draft.project},
            {"title", title ? json(*title) : json()}};
  if (draft.description) body["description"] = *draft.description;
  return body;
}

std::expected<ChangeAnswer, CommandError> open_merge_request(CommandRunner& runner, PortalHost host, const Env& env,
                                                     const fs::path& config_dir, const fs::path& cwd,
                                                     const MergeRequestDraft& draft) {
  // The title is the checked-out commit's subject, not the named branch's: what is proposed is
  // what the person is looking at, and no branch text reaches git's command line here.
  std::optional<std::string> title = draft.title;
  if (!title) title = run_git_output(runner, cwd, {"log", "-1", "--format=%s"});
  const json body = merge_request_body(draft, title);
  PortalClient client = TAVREL_TRY(portal_client(config_dir, env, host));
  // A refusal reads as the portal client maps it, by status, like every GitLab account command.
  // The merge request opened, or found open, says the request was done.
  return send_portal_change(client, {ChangeMethod::kPost, "/api/gitlab/merge-requests", body}, {{"merge_request"}, SaidKind::kObject});
}

}  // namespace tavrel
