// The repositories, worktrees, Git credential and hosts of workspaces. The two removals change
// nothing and call nothing without --yes.

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/ws/ws_handlers.hpp"
#include "cli/src/services/ws_core/ws_text.hpp"

namespace tavrel {

namespace {

// A removal is only sent when asked for twice: without --yes the refusal names the change and
// repeats the command as given, with the confirmation.
std::expected<void, CommandError> refuse_without_yes(bool yes, std::string_view change) {
  // An empty result means go on. Callers ask this before their first portal call, because even
  // looking up a workspace by short name sends a request.
  if (yes) return {};
  return fail(refused_without_yes(change));
}

// The body is decoded before anything is printed, so an answer that does not decode fails with no
// output. The JSON result is the portal's body as it came, unread keys included; only the text
// form is built from the decoded list.
Outcome repos(const WsRepos& c, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, c.workspace));
  const std::string path = TAVREL_TRY(workspace_path(id, "/repos"));
  auto answer = TAVREL_TRY(call_portal(run.client, path));
  auto list = TAVREL_TRY(read_portal_answer(answer, path, read_repo_list));
  return run.ctx.out.emit_result(answer.body, repos_text(list));
}

Outcome repo_add(const WsRepoAdd& c, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, c.workspace));
  const std::string path = TAVREL_TRY(workspace_path(id, "/repos"));
  // `WorkspaceSaid{}` names no member as proof of the change. The proof is `read_repo` below: an
  // answer lacking a field it needs, such as `cloned_at`, fails instead of being reported as
  // cloned.
  auto answer = TAVREL_TRY(call_portal(run.client, WorkspaceChange::post(path, nlohmann::json{{"repo", c.repo}}), WorkspaceSaid{}));
  auto repo = TAVREL_TRY(read_portal_answer(answer, path, read_repo));
  return run.ctx.out.emit_result(answer.body,
                                 one_line(repo.repo) + " cloned in " + one_line(id) + " at " + one_line(repo.path) + "\n");
}

// Optional members are put in the body only when given, so the portal sees an absent key and not a
// null. `--repo g/p --mr 12` sends {"mr":12,"repo":"g/p"} with no `branch`.
Outcome worktree_add(const WsWorktreeAdd& c, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, c.workspace));
  nlohmann::json body = {{"repo", c.repo}};
  if (c.branch) body["branch"] = *c.branch;
  if (c.mr) body["mr"] = *c.mr;
  if (c.environment) body["environment"] = *c.environment;
  const std::string path = TAVREL_TRY(workspace_path(id, "/worktrees"));
  auto answer = TAVREL_TRY(call_portal(run.client, WorkspaceChange::post(path, body), WorkspaceSaid{}));
  auto worktree = TAVREL_TRY(read_portal_answer(answer, path, read_worktree));
  return run.ctx.out.emit_result(answer.body,
                                 "worktree " + one_line(worktree.id) + " on " + one_line(worktree.branch) + " at " +
                                     one_line(worktree.path) + "\n");
}

Outcome worktree_rm(const WsWorktreeRm& c, WsRun& run) {
  // Must stay ahead of the look-up: a refused removal sends no request at all, not even the
  // workspace listing.
  if (auto refused = refuse_without_yes(c.yes, "removing the worktree " + c.worktree); !refused)
    return fail(std::move(refused.error()));
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, c.workspace));
  // The worktree id is one segment with the whole unreserved set kept ("~" as it is).
  const PathValue worktree{c.worktree, "worktree id", false, false, true};
  // The query is added after the id is encoded, or its "?" would be escaped into the segment.
  // Worktree "a b" with --force ends in `/worktrees/a%20b?force=true`.
  const std::string path = TAVREL_TRY(workspace_path(id, "/worktrees/")) +
                           TAVREL_TRY(request_path("{}", {worktree})) + (c.force ? "?force=true" : "");
  // A removal may be answered with an empty 204, so there is no body to show and the result is
  // made from the ids at hand. A body that is not JSON, such as a sign-in page, still fails here.
  TAVREL_TRY_VOID(call_portal_unread(run.client, WorkspaceChange::remove(path)));
  return run.ctx.out.emit_result({{"id", id}, {"removed", true}, {"worktree", c.worktree}},
                                 c.worktree + " removed from " + id + "\n");
}

// Issuing and revoking differ only in the method; both are answered with a workspace record, from
// which the credential part is shown. This does not ask for confirmation, so a caller passing
// `kDelete` must have checked --yes.
Outcome credential(WorkspaceChange::Method method, const std::optional<std::string>& workspace, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, workspace));
  const std::string path = TAVREL_TRY(workspace_path(id, "/credential"));
  auto answer = TAVREL_TRY(request_workspace(run.client, WorkspaceChange{method, path}));
  nlohmann::json data = credential_data(answer.workspace);
  return run.ctx.out.emit_result(data, credential_text(data));
}

Outcome hosts(bool projects, WsRun& run) {
  // The POST counts as done only if its answer holds an array at `/hosts`; the plain listing
  // changes nothing and needs no such proof.
  auto answer = TAVREL_TRY(projects ? call_portal(run.client, WorkspaceChange::post("/api/workspaces/hosts/projects"),
                                                WorkspaceSaid{"/hosts", SaidKind::kArray})
                                    : call_portal(run.client, "/api/workspaces/hosts"));
  return run.ctx.out.emit_result(answer.body, hosts_text(answer.body));
}

}  // namespace

// Some alternatives of `WsCommand` are variants themselves, so the choice is made in two steps.
// Where the inner type is taken with `std::get`, an alternative added later without a branch here
// throws `std::bad_variant_access`.
Outcome run_ws_repo(const WsCommand& command, WsRun& run) {
  if (const auto* c = std::get_if<WsRepos>(&command)) return repos(*c, run);
  if (const auto* c = std::get_if<RepositoryCommand>(&command)) return repo_add(std::get<WsRepoAdd>(*c), run);
  if (const auto* c = std::get_if<WorktreeCommand>(&command)) {
    if (const auto* add = std::get_if<WsWorktreeAdd>(c)) return worktree_add(*add, run);
    return worktree_rm(std::get<WsWorktreeRm>(*c), run);
  }
  if (const auto* c = std::get_if<CredentialCommand>(&command)) {
    if (const auto* add = std::get_if<WsCredentialAdd>(c))
      return credential(WorkspaceChange::Method::kPost, add->workspace, run);
    const auto& rm = std::get<WsCredentialRm>(*c);
    // Checked here because `credential` starts with the workspace look-up, which may already send
    // a request.
    if (auto refused = refuse_without_yes(rm.yes, "revoking the workspace credential"); !refused)
      return fail(std::move(refused.error()));
    return credential(WorkspaceChange::Method::kDelete, rm.workspace, run);
  }
  if (const auto* c = std::get_if<HostsCommand>(&command)) return hosts(std::holds_alternative<WsHostsProjects>(*c), run);
  // Reached only when the caller routes a command of another group here, which is a programming
  // error and not a user's mistake.
  throw std::logic_error("internal error: not a repository, worktree, credential or hosts case");
}

}  // namespace tavrel
