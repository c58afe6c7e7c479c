// `fix done`: the fix's branch pushed (never forced) and its merge request opened as the person,
// with "Closes #<iid>" so that merging it closes the issue.
#include <fmt/format.h>

#include "cli/src/fix/fix.hpp"
#include "cli/src/fix/fix_context.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/services/gitlab_core/gitlab_texts.hpp"
#include "cli/src/services/gitlab_core/merge_request.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds the answer for a fix that must not be pushed: exit code kRefused, a message and the next
// command to try. `data` is optional and is attached only when given, so that a caller reading
// JSON can tell cases apart by a code such as "dirty" or "nothing_committed" without parsing the
// message.
CommandError refusal(std::string message, std::string next, std::optional<json> data = std::nullopt) {
  CommandError error = with_next_hint(new_command_error(exit_code::kRefused, std::move(message)), std::move(next));
  return data ? with_error_data(std::move(error), std::move(*data)) : error;
}

// Nothing is pushed from the project's main branch, with uncommitted work, or with nothing
// committed beyond origin's default branch.
std::expected<void, CommandError> check_fix_pushable(CommandRunner& runner, const fs::path& root,
                                                     const std::string& branch) {
  // Stands in when origin/HEAD is not set in this clone, in which case `git symbolic-ref` fails
  // and prints no branch.
  std::string default_branch = "main";
  // The short form of the ref is "origin/<branch>", and "origin/" is 7 characters:
  // "origin/release/2" gives "release/2", slashes in the branch name kept.
  if (auto head = run_git_output(runner, root, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      head && head->starts_with("origin/"))
    default_branch = head->substr(7);
  // "main" and "master" are refused even where origin's default is another branch, say "develop".
  if (branch == default_branch || branch == "main" || branch == "master")
    return fail(refusal(fmt::format("{} is the project's main branch: nothing is pushed from it", branch),
                        "cd into the fix's own folder (tavrel fix ls)"));

  // Porcelain output has one line per changed path, untracked files included and ignored ones left
  // out. The context file must therefore stay excluded from git, or its presence alone would stop
  // the push.
  const std::string status = run_git_output(runner, root, {"status", "--porcelain"}).value_or("");
  const auto lines = text_lines(status);
  if (!lines.empty()) {
    std::string message = fmt::format("{} file(s) are not committed yet; the agent must commit them first:", lines.size());
    json files = json::array();
    for (const std::string_view line : lines) {
      message += fmt::format("\n  {}", line);
      files.push_back(std::string(line));
    }
    // The same lines go out twice: joined in the message for a person, and as the `files` array
    // for a program.
    return fail(refusal(std::move(message), "ask the agent to commit its work, then run tavrel fix done again",
                        json{{"code", "dirty"}, {"files", files}}));
  }
  // Counts the commits reachable from HEAD but not from origin's default branch as this clone last
  // saw it; nothing is fetched here. A branch three commits ahead gives "3", a fresh one "0".
  const auto count = run_git_output(runner, root, {"rev-list", "--count", "origin/" + default_branch + "..HEAD"});
  if (count && parse_unsigned_decimal(*count) == std::uint64_t{0})
    return fail(refusal("nothing is committed on this branch yet: there is nothing to propose",
                        "ask the agent to fix the finding and commit, then run tavrel fix done again",
                        json{{"code", "nothing_committed"}}));
  return {};
}

// The context file stands in the agent's own folder, so the issue and the project it names are
// taken only where they are the ones the fix was started for: the issue its branch was named for
// (`fix start` names it "<issue>" or "<issue>-<title>") and the project of the checkout's origin,
// which the push goes to. Otherwise the agent would choose the issue the merge closes and the
// project the person's merge request is opened in.
std::expected<void, CommandError> check_fix_marker(CommandRunner& runner, const fs::path& root, const FixMarker& marker,
                                                   const std::string& branch) {
  const std::string project = TAVREL_TRY(project_from_origin(runner, root));
  const std::string number = std::to_string(marker.issue);
  // The dash matters: for issue 4, branch "4" and "4-login" pass, while "42-login" does not,
  // though it also begins with a 4.
  if (project == marker.project && (branch == number || branch.starts_with(number + "-"))) return {};
  // From here on only the refusal's wording is worked out. The leading digits are the issue the
  // branch was named for: "42-login" gives "42", and an all-digit branch gives itself, since
  // `npos` takes the whole string.
  const std::string digits = branch.substr(0, branch.find_first_not_of("0123456789"));
  // Digits count as an issue only when the name ends there or a dash follows: "42abc" and "login"
  // both name no issue. The size is tested first so that the index stays inside the name.
  const std::string started = digits.empty() || (digits.size() < branch.size() && branch[digits.size()] != '-')
                                  ? fmt::format("its branch {} names no issue", tavrel::quoted(branch))
                                  : fmt::format("this fix was started for issue #{} of {}", digits, tavrel::quoted(project));
  return fail(refusal(fmt::format("{} names issue #{} of {}, but {}: nothing is pushed or opened", kFixContextFile,
                                  marker.issue, tavrel::quoted(marker.project), started),
                      "start the fix again with tavrel fix start <issue>, or open the merge request yourself"));
}

}  // namespace

// Runs every local check before the push, so a refusal leaves origin untouched, then pushes and
// only then opens the merge request, which needs the branch on the server. Running it again after
// a failure is the intended way on: the push has nothing new to send, and a merge request that
// exists already is reported instead of opened.
Outcome finish_fix(const FixDone& args, RunContext& ctx) {
  CommandRunner& runner = ctx.services.runner;
  const fs::path cwd = ctx.env.cwd();
  // The person may stand in a subfolder; git gives the top of this worktree, where the context
  // file is looked for.
  const auto top = run_git_output(runner, cwd, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty())
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "this directory is not a git checkout"),
                               "cd into the fix's folder (tavrel fix ls)"));
  const fs::path root = *top;
  const auto marker = read_fix_marker(root);
  if (!marker)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage,
                          fmt::format("{} is not a fix worktree (.tavrel/fix-context.md is missing)", *top)),
        "tavrel fix ls, then cd into one of them, or tavrel fix start <issue>"));
  // With a detached HEAD git succeeds and prints the literal word "HEAD", hence the second test
  // below.
  const auto branch = run_git_output(runner, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch || *branch == "HEAD") return fail(exit_code::kUsage, "no branch checked out (detached HEAD?)");
  TAVREL_TRY_VOID(check_fix_pushable(runner, root, *branch));
  TAVREL_TRY_VOID(check_fix_marker(runner, root, *marker, *branch));

  ctx.out.emit_step("pushing " + *branch);
  // Pushing HEAD sends the current branch to the same name on origin. `-u` records the upstream,
  // without which `fix ls` would go on showing the fix as not pushed. There is no force option, so
  // git rejects the push if origin's branch has commits this one lacks.
  const auto push = run_git_capture(runner, root, "git", {"push", "--quiet", "-u", "origin", "HEAD"});
  if (!push || !push->success)
    return fail(with_next_hint(git_failure_error("git push", push),
                               "run it again; if it keeps failing, ask who looks after your workspace (never force a push)"));

  MergeRequestDraft draft;
  // Already compared with the checkout's origin by check_fix_marker, so the merge request is
  // opened in the project that was just pushed to.
  draft.project = marker->project;
  draft.branch = *branch;
  draft.description = fmt::format("Closes #{}", marker->issue);
  draft.draft = args.draft;
  auto answer = open_merge_request(runner, PortalHost{ctx.services.clock, ctx.services.http}, ctx.env,
                                   ctx.config_dir, cwd, draft);
  if (!answer) {
    CommandError error = std::move(answer.error());
    // Replaces whatever hint the error carried: the push is done by now, so the person must learn
    // that only the merge request is still to come.
    error.next = fmt::format("the branch is pushed; run tavrel fix done again to open the merge request ({})",
                             read_fix_title(root).value_or(""));
    return fail(std::move(error));
  }
  const json& mr = answer->said();
  // Comparing JSON values does not throw on another type; anything but a plain true is worded as
  // already open.
  const bool created = answer->other("created") == json(true);
  const json data{{"issue", marker->issue},
                  {"branch", *branch},
                  {"pushed", true},
                  {"created", answer->other("created")},
                  {"merge_request", mr}};
  // The type is tested before each read because `get<std::string>()` throws on a value that is not
  // a string, and `[]` on a const object requires the key to exist. A missing title or URL prints
  // as empty.
  const std::string title = mr.is_object() && mr.contains("title") && mr["title"].is_string() ? mr["title"].get<std::string>() : "";
  const std::string url = mr.is_object() && mr.contains("web_url") && mr["web_url"].is_string() ? mr["web_url"].get<std::string>() : "";
  return ctx.out.emit_result(data, fmt::format("{} !{} {}\n  {}\n", created ? "merge request opened:" : "merge request already open:",
                                               json_form(mr, "iid"), one_line(title), one_line(url)));
}

}  // namespace tavrel
