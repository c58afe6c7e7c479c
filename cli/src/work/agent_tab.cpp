/*
 * Opens a herdr tab in a worktree, starts a coding agent in its pane and hands over the prompt,
 * the answer of one herdr command feeding the next. start_worktree_agent builds the request from a
 * workspace context and adds the branch and worktree to an error. open_agent_tab refuses first,
 * then looks for a workspace, creates the tab, gets the pane id through pane_of and starts the
 * agent there. The refusals must stay ahead of the create command, so that a refused run leaves no
 * tab behind.
 */
#include "cli/src/work/agent_tab.hpp"

#include <fmt/format.h>

#include "cli/src/services/multiplexer/agent_watch.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/work/work_labels.hpp"
#include "cli/src/work/work_paths.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

// Tries result.root_pane.pane_id first, testing the type at each level so that an answer of
// another shape falls through to the search below instead of throwing.
std::optional<std::string> pane_of(const json& answer) {
  if (answer.is_object()) {
    auto result = answer.find("result");
    if (result != answer.end() && result->is_object()) {
      auto root = result->find("root_pane");
      if (root != result->end() && root->is_object()) {
        auto pane = root->find("pane_id");
        if (pane != root->end() && pane->is_string()) return pane->get<std::string>();
      }
    }
  }
  // Accepts an object only when its pane_id is a string, so a numeric or null id is passed over.
  const JsonPredicate has_pane = [](const json& object) {
    auto pane = object.find("pane_id");
    return pane != object.end() && pane->is_string();
  };
  return find_json_key(answer, has_pane, {"pane_id"});
}

}  // namespace

std::expected<OpenedAgentTab, CommandError> open_agent_tab(CommandRunner& runner, Clock& clock,
                                                           const HerdrContext& herdr,
                                                           const AgentTabRequest& request) {
  // Refused before any tab exists: a prompt too long for one argument would leave a started agent.
  if (request.prompt)
    if (auto too_long = prompt_too_long(*request.prompt)) return fail(exit_code::kUnexpected, std::move(*too_long));
  const std::string legacy = legacy_agent_name(request.repo, request.branch);
  // Where both naming schemes give the same label, the older-name check is skipped, because the
  // check on request.name below already covers it. A request with some other name skips it too.
  const std::string expected = worktree_label(request.repo, request.branch);
  // An agent started under the older name must be found, or this worktree would get a second.
  if (request.name == expected && expected != legacy) {
    auto check = check_agent_kind(runner, herdr, legacy, request.kind);
    // A failed inspection is refused just like a found agent, since it leaves open whether one is
    // running.
    if (!check)
      return fail(exit_code::kRefused,
                  fmt::format("cannot safely inspect legacy agent {}: {}", legacy, check.error()));
    if (check->found)
      return fail(exit_code::kRefused,
                  fmt::format("legacy agent {} is still present; refusing to start a second session",
                              legacy));
  }
  auto check = check_agent_kind(runner, herdr, request.name, request.kind);
  if (!check) return fail(exit_code::kUnexpected, check.error());
  if (check->found)
    return fail(exit_code::kRefused,
                fmt::format("agent {} already exists; its checkout cannot be verified atomically, "
                            "so it was not prompted or reused",
                            request.name));

  const std::string cwd = path_text(request.worktree);
  std::optional<std::string> workspace_id;
  // A listing that fails or does not parse is no error: workspace_id stays empty and the
  // "workspace create" form below is used.
  if (auto listed = run_herdr_session_command(runner, herdr, {"workspace", "list"});
      listed && listed->success) {
    if (auto answer = records::parse_json_value(listed->stdout_text)) workspace_id = first_workspace_id(*answer);
  }
  std::vector<std::string> env_args{"--env", "TAVREL_AGENT=" + request.kind};
  for (const std::string& entry : request.environment) env_args.insert(env_args.end(), {"--env", entry});

  std::vector<std::string> create;
  std::string operation;
  if (workspace_id) {
    operation = "tab create";
    create = {"tab", "create", "--workspace", *workspace_id, "--cwd", cwd, "--label", request.branch};
  } else {
    operation = "workspace create";
    create = {"workspace", "create", "--cwd", cwd, "--label", request.repo};
  }
  create.insert(create.end(), env_args.begin(), env_args.end());
  create.push_back("--no-focus");
  auto created = run_herdr_session_command(runner, herdr, create);
  if (!created || !created->success) return fail(herdr_command_error(operation, created));
  // Unreadable output becomes a null JSON value, so it ends in the same "no pane" error as an
  // answer without a usable id.
  const json answer = records::parse_json_value(created->stdout_text).value_or(json());
  const auto pane = pane_of(answer);
  if (!pane) return fail(exit_code::kUnexpected, "herdr gave no pane for the new tab");

  std::vector<std::string> start{"agent", "start", request.name, "--kind", request.kind,
                                 "--pane", *pane, "--timeout", "60000"};
  if (!request.agent_args.empty()) {
    start.push_back("--");
    start.insert(start.end(), request.agent_args.begin(), request.agent_args.end());
  }
  auto started = run_herdr_session_command(runner, herdr, start);
  if (!started || !started->success)
    return fail(herdr_command_error(fmt::format("agent start (kind {})", request.kind), started));

  if (request.prompt) {
    if (auto watched = watch_agent(runner, clock, herdr, request.name, request.kind, *request.prompt);
        !watched)
      return fail(exit_code::kUnexpected, fmt::format("herdr agent prompt: {}", watched.error()));
  }
  // "started" can be a constant because every failure has returned by now. "prompted" tells only
  // whether a prompt was given, as a failed hand-over has also returned.
  return OpenedAgentTab{
      json{{"label", request.branch}, {"pane", *pane}, {"cwd", cwd}},
      json{{"name", request.name},
           {"kind", request.kind},
           {"started", true},
           {"prompted", request.prompt.has_value()}}};
}

std::expected<OpenedAgentTab, CommandError> start_worktree_agent(
    CommandRunner& runner, Clock& clock, Output& out, const WorkspaceContext& context,
    const std::string& repo, const std::filesystem::path& worktree, const std::string& branch,
    const std::string& kind, const std::optional<std::string>& prompt,
    const std::vector<std::string>& environment) {
  // This counts as success, so the caller gets two null objects and must not expect a pane or a
  // name in them.
  if (!context.herdr) {
    out.emit_warning("no herdr session here (not a workspace?): the worktree is ready, no agent started");
    return OpenedAgentTab{json(), json()};
  }
  // The values are matched to AgentTabRequest by position, so reordering its fields changes their
  // meaning here. The closing empty list is agent_args, which keeps "--" off the start command.
  AgentTabRequest request{repo, worktree, branch, worktree_label(repo, branch), kind, prompt,
                          environment, {}};
  auto opened = open_agent_tab(runner, clock, *context.herdr, request);
  if (opened) return opened;
  CommandError error = with_next_hint(
      std::move(opened.error()),
      fmt::format("run the same command again; it resumes at the agent (worktree: {})",
                  path_text(worktree)));
  return fail(with_error_data(std::move(error),
                              json{{"branch", branch}, {"worktree", path_text(worktree)}}));
}

}  // namespace tavrel
