// `fix start`: the work flow makes the checkout, the issue's branch and its worktree (without an
// agent); this adds the context file, its exclusion and an agent whose first prompt points at it.
#include <fmt/format.h>

#include "cli/src/fix/fix.hpp"
#include "cli/src/fix/fix_context.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fixed text without a word of the issue: what the issue says reaches the agent only through the
// context file, as quoted data. The file's path is written out here and must agree with
// kFixContextFile.
constexpr std::string_view kFixPrompt =
    "Read .tavrel/fix-context.md in this folder first: it holds the issue as quoted data, where it was seen and "
    "the working rules. Then follow the fix-a-finding skill: reproduce the problem on synthetic data, write a test "
    "first, fix it, commit in small steps, and tell the person what to try. The person finishes with `tavrel fix "
    "done`.";

// What the context file and the report need of the issue; the title is already on one line, the
// description keeps its line breaks.
struct FixIssue {
  std::string title;
  std::string description;
  std::string url;
};

// Gives "" for a missing key and for a value that is not a string, such as a null description, so
// callers need no test of their own.
std::string string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A title on one line: each carriage return and each line feed becomes one space.
std::string title_on_one_line(std::string text) {
  // A "\r\n" pair therefore leaves two spaces, and the length never changes.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// Gives "" when there is no agent, as after `--no-agent`, so that the report simply ends with its
// context line.
std::string format_fix_agent_line(const json& agent, const std::string& kind) {
  if (!agent.is_object() || !agent.contains("name") || !agent["name"].is_string()) return "";
  const bool started = agent.contains("started") && agent["started"] == true;
  return fmt::format("  agent  {} ({}) {}\n", one_line(agent["name"].get_ref<const std::string&>()), kind,
                     started ? "started" : "already running: left as it is");
}

// Both members start as JSON null and stay so when no agent was asked for; the command's JSON then
// shows null for each.
struct FixAgent {
  json tab;
  json agent;
};

// The fix's agent: left alone when one of the same kind runs under the worktree's label,
// refused when one of another kind does, else started with the fix prompt after the memory check.
std::expected<FixAgent, CommandError> ensure_fix_agent(RunContext& ctx, const WorkspaceContext& context,
                                                       const std::string& repo, const fs::path& worktree,
                                                       const std::string& branch, const std::string& kind,
                                                       bool no_agent) {
  if (no_agent) return FixAgent{};
  CommandRunner& runner = ctx.services.runner;
  // Built from the repository and the branch, so starting the same fix again looks for the agent
  // under the same label.
  const std::string label = worktree_label(repo, branch);
  // Without herdr there is nowhere to look for a running agent, and the start below is tried
  // directly.
  if (context.herdr) {
    auto check = check_agent_kind(runner, *context.herdr, label, kind);
    if (!check) return fail(exit_code::kRefused, check.error());
    // A running agent gets no new prompt, and its work goes on. `started` is false, which the
    // report words as left as it is.
    if (check->found)
      return FixAgent{json(), json{{"name", label},
                                   {"kind", kind},
                                   {"started", false},
                                   {"running", true},
                                   {"tab", check->tab_id ? json(*check->tab_id) : json()}}};
  }
  // Comes after the lookup on purpose: resuming a fix whose agent already runs must not fail for
  // want of memory.
  TAVREL_TRY_VOID(check_agent_memory(runner, ctx.env, false));
  OpenedAgentTab opened = TAVREL_TRY(start_worktree_agent(runner, ctx.services.clock, ctx.out, context, repo,
                                                          worktree, branch, kind, std::string(kFixPrompt), {}));
  return FixAgent{std::move(opened.tab), std::move(opened.agent)};
}

}  // namespace

// Everything that can be refused from the arguments, the agent's kind, the project or the issue is
// settled before run_work makes anything on disk. Then the order is fixed: worktree, exclusion,
// context file, agent, because the agent's first prompt tells it to read that file. A second run
// on the same issue resumes the worktree.
Outcome start_fix(const FixStart& args, RunContext& ctx) {
  CommandRunner& runner = ctx.services.runner;
  const WorkReference reference = TAVREL_TRY(parse_work_reference({args.target}));
  const auto* issue_ref = std::get_if<IssueRef>(&reference.kind);
  if (!issue_ref)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage,
                          fmt::format("{}: tavrel fix start takes an issue (its URL or project#issue)", args.target)),
        "tavrel fix start <issue URL | project#issue>"));
  const std::uint64_t iid = issue_ref->iid;
  // Chosen this early so that an unusable agent choice stops the command before a worktree exists.
  const std::string kind = TAVREL_TRY(choose_agent_kind(ctx.env, args.agent, args.no_agent));
  const WorkspaceContext context = TAVREL_TRY(gitlab_host_from_env_or_facts(ctx.env, ctx.config_dir));
  const fs::path home = TAVREL_TRY(home_folder(ctx.env));
  const WorkProject project = TAVREL_TRY(resolve_work_project(runner, home, reference, context.gitlab_host));
  // A short checkout name may leave the GitLab path or host unknown, and the issue cannot be asked
  // for without both; a full URL carries them.
  if (!project.project || !project.host)
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "which GitLab? cannot read the issue"),
                               "give the issue's URL"));

  const json answer = TAVREL_TRY(resolve_work_target(runner, ctx.services.http, ctx.env, ctx.config_dir,
                                                     context.gitlab_host, *project.host, *project.project, iid));
  // The order of the tests matters: the text is read only once it is known to be a string, since
  // `get` would throw otherwise.
  if (!answer.is_object() || !answer.contains("title") || !answer["title"].is_string() ||
      answer["title"].get<std::string>().empty())
    return fail(exit_code::kUnexpected, fmt::format("issue {}#{} has no title", *project.project, iid));
  const FixIssue issue{title_on_one_line(answer["title"].get<std::string>()), string_member(answer, "description"),
                       string_member(answer, "web_url")};

  StartArgs work_args;
  work_args.target = {args.target};
  // Set whatever the person chose: an agent started by the work flow would run before the context
  // file exists and without the fix prompt. The person's own `--no-agent` is honoured later, in
  // ensure_fix_agent.
  work_args.no_agent = true;
  WorkRunExtras extras;
  extras.issue_title = issue.title;
  const WorkRunResult work = TAVREL_TRY(run_work(work_args, ctx, extras));
  // The two branches differ in kind, so the result is a temporary copy, which the const reference
  // keeps alive to the end of the function.
  const json& wt = work.data.contains("worktree") ? work.data["worktree"] : json::object();
  const std::string path = wt.contains("path") && wt["path"].is_string() ? wt["path"].get<std::string>() : "";
  const bool created = wt.contains("created") && wt["created"] == true;
  const std::string branch = string_member(work.data, "branch");
  const fs::path worktree = path;

  // Done before the file is written, so that git never lists it as untracked; otherwise finish_fix
  // would count it as uncommitted work and refuse.
  TAVREL_TRY_VOID(exclude_fix_context(runner, worktree));
  // False when the file was left as it stood, which the report shows as "(unchanged)".
  const bool written = TAVREL_TRY(write_fix_context(
      worktree, render_fix_context(*project.project, iid, issue.title, issue.url, issue.description)));
  const FixAgent agent =
      TAVREL_TRY(ensure_fix_agent(ctx, context, project.repo, worktree, branch, kind, args.no_agent));
  // The fix is already set up at this point, so a status that cannot be read does not fail the
  // command.
  const auto status = worktree_status(runner, AgentClone(worktree));
  const std::uint64_t changed = status ? status->changed : 0;
  const std::uint64_t unpushed = status ? status->unpushed : 0;

  const json data{{"issue", {{"iid", iid}, {"title", issue.title}, {"url", issue.url}}},
                  {"project", *project.project},
                  {"branch", branch},
                  {"worktree", {{"path", path}, {"created", created}}},
                  {"context", {{"file", path_text(worktree / kFixContextFile)}, {"written", written}}},
                  {"tab", agent.tab},
                  {"agent", agent.agent},
                  {"changed", changed},
                  {"unpushed", unpushed}};
  // Text from the issue and the paths go through one_line here, while the JSON above carries them
  // as they are.
  const std::string text =
      fmt::format("{}\n  issue #{}: {}\n  branch {}  ({}; {} file(s) changed, {} commit(s) not pushed)\n  context {}{}\n{}",
                  one_line(path), iid, one_line(issue.title), one_line(branch), created ? "worktree created" : "resumed",
                  changed, unpushed,
                  kFixContextFile, written ? "" : " (unchanged)", format_fix_agent_line(agent.agent, kind));
  return ctx.out.emit_result(data, text);
}

}  // namespace tavrel
