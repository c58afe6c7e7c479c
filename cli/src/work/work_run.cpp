/*
 * Carries a work target from its words to a ready worktree with, if wanted, an agent in a tab.
 * `run_work` drives the steps in order, each using what the one before it settled: reference,
 * checkout, branch, worktree, identity, agent. The first failure returns at once and nothing is
 * rolled back. The other functions are its parts: `choose_agent_kind` and `check_new_branch` can
 * refuse the run, `set_worktree_identity` writes Git settings, and `format_work_summary` builds
 * the text shown to a person.
 */
#include "cli/src/work/work_run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/work/agent_kinds.hpp"
#include "cli/src/work/agent_tab.hpp"
#include "cli/src/work/work_checkout.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_paths.hpp"
#include "cli/src/work/worktree_create.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

// With `no_agent` the kind comes back unchecked, as no agent is started with it; a kind missing
// from the list then does no harm to the run.
std::expected<std::string, CommandError> choose_agent_kind(const Env& env,
                                                           const std::optional<std::string>& agent,
                                                           bool no_agent) {
  std::string kind = agent ? *agent : std::string(env.get_nonempty("TAVREL_DEFAULT_AGENT").value_or("claude"));
  if (no_agent) return kind;
  const auto kinds = list_agent_kinds(env);
  if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return kind;
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage,
                        fmt::format("unknown agent kind {}; a kind from /etc/tavrel/agents.json: {}",
                                    kind, fmt::join(kinds, ", "))),
      "tavrel agents status"));
}


// Collects the settings as steps and hands them to the worktree in one `configure` call. The
// switch for per-worktree configuration comes first, because Git reads a worktree's own settings
// file just while that switch is on.
std::expected<void, CommandError> set_worktree_identity(CommandRunner& runner,
                                                        const fs::path& checkout,
                                                        const AgentClone& worktree,
                                                        const std::optional<std::string>& host,
                                                        const WorkRunExtras& extras) {
  if (!extras.identity && !extras.credential_helper) return {};
  // The clone's own configuration is written as it stands, never replaced: its agent's sandbox
  // may be live, and keeps the file read-only only while it is the same file.
  std::vector<CloneConfigStep> steps;
  // An agent's own clone is its own repository, so the switch joins the steps written there. A
  // worktree of the shared clone depends on the shared repository's configuration, so the switch
  // is set in that one by a separate git command.
  if (same_path(checkout, worktree.folder()))
    steps.push_back({{"extensions.worktreeConfig", "true"}, false});
  else
    // shared-clone: the project's clone
    TAVREL_TRY_VOID(run_git_checked(runner, checkout, {"config", "extensions.worktreeConfig", "true"}));
  if (extras.identity) {
    steps.push_back({{"user.name", extras.identity->first}, true});
    steps.push_back({{"user.email", extras.identity->second}, true});
  }
  // The setting's key is built from the host, so without a known host the helper is left out and
  // the identity alone is written.
  if (extras.credential_helper && host) {
    // An empty helper entry resets Git's list, so the worktree asks only the given helper.
    const std::string key = fmt::format("credential.https://{}.helper", *host);
    // The order matters: the replacing step clears earlier entries for this key, and the adding
    // step then puts the helper after the empty one. Swapped, the helper would be wiped; as it
    // stands, a second run leaves the same two entries.
    steps.push_back({{"--replace-all", key, ""}, true});
    steps.push_back({{"--add", key, *extras.credential_helper}, true});
  }
  if (auto configured = worktree.configure(runner, steps); !configured)
    return fail(exit_code::kUnexpected, "the worktree's settings: " + configured.error());
  return {};
}

// Only reads the repository. The reason found is kept in `held` and put into the refusal, and an
// empty `held` means the branch may be made.
std::expected<void, CommandError> check_new_branch(CommandRunner& runner, const WorkProject& project,
                                                  const std::string& branch, const std::string& base) {
  const fs::path& checkout = project.repo_dir;
  std::string held;
  // Origin is asked first and refuses whatever the branch holds there. A local branch passes when
  // its tip is already part of `base`: one left three commits behind is fine, one with a single
  // commit of its own is not. A merge-base call that fails, say for a base Git cannot resolve,
  // refuses too.
  if (remote_branch_exists(runner, checkout, branch)) held = "is already on origin";
  else if (ref_exists(runner, checkout, branch) &&
           // shared-clone: the project's clone
           !git_succeeds(runner, checkout, {"merge-base", "--is-ancestor", "refs/heads/" + branch, base}))
    held = "is already here with commits that " + base + " does not hold";
  if (held.empty()) return {};
  return fail(with_next_hint(
      new_command_error(exit_code::kRefused,
                        fmt::format("the branch {} {}, and this run was to make it from {}: no author works on "
                                    "commits it did not make",
                                    branch, held, base)),
      "a person decides: delete the branch, or start the work on it by hand"));
}

// Values go through `one_line` so that a line break in a path, branch or name cannot add lines to
// the summary. The text ends without a line break.
std::string format_work_summary(const fs::path& worktree, const std::string& branch, bool created,
                                bool cloned, const json& agent, const std::string& kind,
                                const json& tab) {
  std::string text = one_line(path_text(worktree)) + "\n";
  text += fmt::format("  branch {}  ({}{})", one_line(branch),
                      created ? "worktree created" : "worktree already there",
                      cloned ? ", repository cloned" : "");
  // A run without an agent passes null, which is no object, so the agent line is left out. The
  // `contains` test must come before the lookup, because reading a missing key of a const json
  // object is undefined.
  if (agent.is_object() && agent.contains("name") && agent["name"].is_string()) {
    // A tab without a text label still gets its line, with "?" in the label's place.
    const std::string label =
        tab.is_object() && tab.contains("label") && tab["label"].is_string() ? one_line(tab["label"].get_ref<const std::string&>()) : "?";
    text += fmt::format("\n  agent  {} ({}) in tab {}", one_line(agent["name"].get_ref<const std::string&>()), kind, label);
  }
  return text;
}

std::expected<WorkRunResult, CommandError> run_work(const StartArgs& args, RunContext& ctx,
                                                    const WorkRunExtras& extras) {
  CommandRunner& runner = ctx.services.runner;
  const fs::path home = TAVREL_TRY(home_folder(ctx.env));
  const WorkspaceContext context = TAVREL_TRY(gitlab_host_from_env_or_facts(ctx.env, ctx.config_dir));
  // The kind and the target are checked before anything is cloned or created, so a mistyped
  // argument leaves nothing behind.
  const std::string kind = TAVREL_TRY(choose_agent_kind(ctx.env, args.agent, args.no_agent));
  const WorkReference reference = TAVREL_TRY(parse_work_reference(args.target));
  const WorkProject project = TAVREL_TRY(resolve_work_project(runner, home, reference, context.gitlab_host));
  const bool cloned = TAVREL_TRY(clone_repo_if_missing(runner, ctx.out, home, project, reference));
  // Reads the checkout, so it has to come after the clone step.
  const std::string default_base = default_branch_ref(runner, project.repo_dir);
  const BranchChoice choice = TAVREL_TRY(choose_work_branch(
      runner, project, reference, default_base,
      BranchInputs{extras.issue_title, ctx.services.http, ctx.env, ctx.config_dir, context.gitlab_host}));
  // Must run before the branch is prepared: afterwards a branch made by this run could not be told
  // from one that was there before. The comparison is with the default base, not with
  // `choice.base`.
  if (extras.new_branch) TAVREL_TRY_VOID(check_new_branch(runner, project, choice.branch, default_base));
  TAVREL_TRY_VOID(prepare_work_branch(runner, ctx.out, project, choice));
  const PreparedWorktree worktree = TAVREL_TRY(prepare_worktree(
      runner, ctx.out, ctx.env, context, home, project, choice.branch, choice.base, extras.own_clone));
  if (extras.identity || extras.credential_helper) {
    // The settings are written through the checkout entry looked up for this path, so a worktree
    // that `listed_checkout` does not find ends the run here.
    const auto listed = listed_checkout(runner, project.repo_dir, worktree.path);
    if (!listed) return fail(exit_code::kUnexpected, path_text(worktree.path) + " is no checkout of " + path_text(project.repo_dir));
    // Comes before the agent starts, so that its first commit already carries this identity.
    TAVREL_TRY_VOID(set_worktree_identity(runner, project.repo_dir, *listed, project.host, extras));
  }

  // Both stay null when no agent is wanted and appear as null in the result data.
  json tab;
  json agent;
  if (!args.no_agent) {
    // A copy, as `extras` is const; `worktree_env`, where given, replaces the whole list rather
    // than adding to it.
    std::vector<std::string> agent_env = extras.agent_env;
    if (extras.worktree_env)
      agent_env = TAVREL_TRY(extras.worktree_env(worktree.path, make_worktree_path(home, project.repo), project.repo_dir));
    OpenedAgentTab opened = TAVREL_TRY(start_worktree_agent(
        runner, ctx.services.clock, ctx.out, context, project.repo, worktree.path, choice.branch,
        kind, args.prompt, agent_env));
    tab = std::move(opened.tab);
    agent = std::move(opened.agent);
  }
  // `tab` and `agent` are copied into the data, not moved, because the summary below still reads
  // them.
  json data{{"target", reference_kind_name(reference)},
            {"project", project.project.value_or(project.repo)},
            {"repo", project.repo},
            {"repo_dir", path_text(project.repo_dir)},
            {"cloned", cloned},
            {"branch", choice.branch},
            {"base", choice.base ? json(*choice.base) : json()},
            {"worktree", {{"path", path_text(worktree.path)},
                          {"created", worktree.created},
                          {"via", worktree.via},
                          {"branch", choice.branch}}},
            {"workspace", context.in_workspace},
            {"tab", tab},
            {"agent", agent}};
  std::string text = format_work_summary(worktree.path, choice.branch, worktree.created, cloned,
                                         agent, kind, tab);
  return WorkRunResult{std::move(data), std::move(text)};
}

}  // namespace tavrel
