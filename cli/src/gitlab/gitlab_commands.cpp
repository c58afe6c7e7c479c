/*
 * Carries out the GitLab, merge request and links commands by turning parsed arguments into portal
 * requests. Most branches share one path: build an address, read it through send, then emit the
 * raw JSON answer together with a text rendered from it. The first failing step ends the command
 * with its error, so the order of the steps decides which refusal a person sees. The gitlab
 * subcommands open the portal session before anything else, while the mr commands settle the
 * project and branch first.
 */
#include <fmt/format.h>

#include "cli/src/gitlab/gitlab.hpp"
#include "cli/src/services/gitlab_core/gitlab_texts.hpp"
#include "cli/src/services/gitlab_core/merge_request.hpp"
#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/host/browser.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_paths.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Bundles the run's own clock and HTTP service, so portal calls go through whatever services the
// context was given.
PortalHost portal_host(RunContext& ctx) { return PortalHost{ctx.services.clock, ctx.services.http}; }

// A read; refusals come as the portal client maps them, by status: only `links` rewords them.
std::expected<json, CommandError> send(PortalClient& client, std::string_view path) {
  return send_portal_read(client, PortalRead::get(path));
}

}  // namespace

Outcome run_gitlab_command(const grammar::Matches& matches, RunContext& ctx) {
  const GitlabCmd cmd = parse_gitlab_command(matches);
  // The session comes first: without one every subcommand is exit 4, --yes or not.
  PortalClient client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, portal_host(ctx)));

  if (std::holds_alternative<GitlabStatus>(cmd)) {
    const json answer = TAVREL_TRY(send(client, "/api/gitlab/status"));
    return ctx.out.emit_result(answer, render_gitlab_status(answer));
  }
  if (const auto* connect = std::get_if<GitlabConnect>(&cmd)) {
    const json answer = TAVREL_TRY(send(client, "/api/gitlab/connect"));
    // An answer that is not an object, has no "url", or holds something other than text there
    // gives an empty url and no error; {"url": 5} ends as opened false with url "".
    const auto url_it = answer.is_object() ? answer.find("url") : answer.end();
    const std::string url = url_it != answer.end() && url_it->is_string() ? url_it->get<std::string>() : "";
    // The conditions stop at the first false one, so the browser is started only with an address
    // and without no_open. A false result still emits the address.
    const bool opened =
        !url.empty() && !connect->no_open && open_in_browser(ctx.services.runner, kWindows, ctx.env, url);
    return ctx.out.emit_result(json{{"opened", opened}, {"url", url}}, render_gitlab_connect(opened, url));
  }
  if (const auto* disconnect = std::get_if<GitlabDisconnect>(&cmd)) {
    // This comes before the request, so a refusal leaves the connection as it was.
    if (!disconnect->yes)
      return fail(refused_without_yes("disconnecting GitLab"));
    // The answer's content is not used: the accepted request is the disconnection.
    TAVREL_TRY_VOID(send_portal_change_unread(client, {ChangeMethod::kPost, "/api/gitlab/disconnect"}));
    return ctx.out.emit_result(json{{"disconnected", true}}, "GitLab disconnected; connect again in the portal");
  }
  if (const auto* repos = std::get_if<GitlabRepos>(&cmd)) {
    const json answer = TAVREL_TRY(send(client, path_with_query("/api/gitlab/repos", {{"search", repos->search}})));
    return ctx.out.emit_result(answer, render_gitlab_repos(answer));
  }
  if (const auto* branches = std::get_if<GitlabBranches>(&cmd)) {
    const json answer = TAVREL_TRY(send(
        client,
        path_with_query("/api/gitlab/branches", {{"repo", branches->repo}, {"search", branches->search}})));
    return ctx.out.emit_result(answer, render_gitlab_branches(answer));
  }
  // The one alternative left: the others have returned above. A subcommand added without its own
  // branch would make std::get throw here.
  const auto& mrs = std::get<GitlabMrs>(cmd);
  const json answer = TAVREL_TRY(send(client, path_with_query("/api/gitlab/merge-requests", {{"repo", mrs.repo}})));
  return ctx.out.emit_result(answer, render_gitlab_merge_requests(answer));
}

Outcome run_mr_command(const grammar::Matches& matches, RunContext& ctx) {
  const MrCmd cmd = parse_mr_command(matches);
  CommandRunner& runner = ctx.services.runner;
  const std::filesystem::path cwd = ctx.env.cwd();
  if (const auto* open = std::get_if<MrOpenArgs>(&cmd)) {
    // The project and branch are settled before open_merge_request is called, so a folder that
    // yields neither fails without a request being sent.
    const ProjectAndBranch target = TAVREL_TRY(resolve_project_and_branch(runner, cwd, open->project, open->branch));
    const ChangeAnswer answer = TAVREL_TRY(open_merge_request(
        runner, portal_host(ctx), ctx.env, ctx.config_dir, cwd,
        MergeRequestDraft{open->title, target.project, target.branch, open->description, open->draft}));
    return answer.emit(ctx.out, answer.shown(render_opened_merge_request));
  }
  const auto& show = std::get<MrShowArgs>(cmd);
  std::string path;
  if (show.target) {
    const MergeRequestTarget target = TAVREL_TRY(parse_merge_request_target(*show.target));
    // The project is encoded because a character such as & in it would otherwise end the query
    // value early.
    path = fmt::format("/api/gitlab/merge-request?repo={}&iid={}", percent_encode(target.project), target.iid);
  } else {
    // With no explicit target the merge request is looked up by branch instead of by number.
    const ProjectAndBranch target = TAVREL_TRY(resolve_project_and_branch(runner, cwd, show.project, show.branch));
    path = fmt::format("/api/gitlab/merge-request?repo={}&branch={}", percent_encode(target.project),
                       percent_encode(target.branch));
  }
  // The target is settled first: a bad one fails before any sign-in check.
  PortalClient client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, portal_host(ctx)));
  const json answer = TAVREL_TRY(send(client, path));
  return ctx.out.emit_result(answer, render_merge_request_show(answer));
}

Outcome run_links_command(const grammar::Matches&, RunContext& ctx) {
  return inspect_portal_path(ctx.out, ctx.env, ctx.config_dir, portal_host(ctx), "/api/links", render_links_text);
}

}  // namespace tavrel
