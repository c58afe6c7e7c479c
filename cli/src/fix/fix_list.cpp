// `fix ls`: the worktrees under ~/src whose context file carries a fix marker, with their push
// state and, when the portal can say, their merge request. Read-only; works without a session.
#include <fmt/format.h>

#include "cli/src/fix/fix.hpp"
#include "cli/src/fix/fix_context.hpp"
#include "cli/src/services/gitlab_core/gitlab_texts.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

json member_or_null(const json& object, std::string_view key) {
  if (!object.is_object()) return json();
  auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

// The merge request of the fix's branch, or null when it is unknown (no session, a refusal, an
// answer that is not JSON): an unknown merge request is shown as such, never as a failure.
json fix_merge_request(RunContext& ctx, const FixMarker& marker, const std::string& branch) {
  auto client = portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
  if (!client) return json();
  auto answer = send_portal_read(*client, PortalRead::get(fmt::format("/api/gitlab/merge-request?repo={}&branch={}",
                                                percent_encode(marker.project), percent_encode(branch))));
  if (!answer || answer->is_null()) return json();
  const json mr = member_or_null(*answer, "merge_request");
  return json{{"iid", member_or_null(mr, "iid")}, {"state", member_or_null(*answer, "state")},
              {"url", member_or_null(mr, "web_url")}};
}

}  // namespace

Outcome list_fixes(RunContext& ctx) {
  const auto home = TAVREL_TRY(home_folder(ctx.env));
  json fixes = json::array();
  std::string text;
  for (const LocalWorktree& worktree : list_local_worktrees(ctx.services.runner, home)) {
    const auto marker = read_fix_marker(worktree.path);
    if (!marker) continue;
    const std::string title = read_fix_title(worktree.path).value_or("");
    const bool pushed = worktree.upstream.has_value() && worktree.unpushed == 0;
    const json mr = fix_merge_request(ctx, *marker, worktree.branch);
    fixes.push_back({{"issue", marker->issue},
                     {"title", title},
                     {"project", marker->project},
                     {"branch", worktree.branch},
                     {"path", path_text(worktree.path)},
                     {"pushed", pushed},
                     {"changed", worktree.changed},
                     {"unpushed", worktree.unpushed},
                     {"merge_request", mr}});
    const std::string state = mr.is_object() && mr["state"].is_string() ? mr["state"].get<std::string>() : "-";
    text += fmt::format("#{} {}\n  {}  {}  {} file(s) changed, {} commit(s) not pushed\n  merge request: {}\n  {}\n",
                        marker->issue, one_line(title), one_line(worktree.branch), pushed ? "pushed" : "not pushed",
                        worktree.changed, worktree.unpushed,
                        mr.is_null() ? "none yet" : fmt::format("!{} {}", json_form(mr, "iid"), one_line(state)),
                        one_line(path_text(worktree.path)));
  }
  if (fixes.empty()) text = "no fixes under ~/src: tavrel fix start <issue>";
  return ctx.out.emit_result(json{{"fixes", fixes}}, text);
}

}  // namespace tavrel
