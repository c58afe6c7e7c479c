/*
 * Finds out what became of the author agent of an earlier claim. It rebuilds the agent's name from
 * the project and branch, replays the journal for the pane and worktree of its run, and asks herdr
 * about that name. Only when the agent is found and is a claude one are its transcripts read for
 * the model. An unreadable herdr is an error, while an absent agent is an empty result, so callers
 * must keep the two apart.
 */
#include "cli/src/issues/review/review_observe.hpp"

#include <algorithm>
#include <map>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/issues/review/review_slots.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/agent_helpers/agent_helpers.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

}  // namespace

std::optional<std::string> claude_session_model(const TranscriptPlaces& places, const fs::path& worktree,
                                                TranscriptBudget& budget, const AgentLineSkipped& skipped) {
  // Streaming writes one message on several lines: the message id is the key, the last line wins.
  std::map<std::string, std::string> models;
  // All transcripts share one map and one budget, so a message id that occurs in two files counts
  // once.
  for (const AgentFile& file : places.claude_transcripts(worktree, true, skipped)) {
    AgentFileLines lines(file, skipped, AgentFileSpan::within(budget));
    while (const auto line = lines.next()) {
      // A cheap text test that spares parsing lines which cannot name a model.
      if (line->find("\"model\"") == std::string_view::npos) continue;
      const auto value = agent_line_json(*line);
      if (!value || !event_text_is(*value, "type", "assistant")) continue;
      const json* message = records::member_at(*value, "message");
      const json* model = message ? records::member_at(*message, "model") : nullptr;
      if (!model || !model->is_string()) continue;
      const auto name = normalize_claude_model(model->get_ref<const std::string&>());
      if (!name) continue;
      const json* id = records::member_at(*message, "id");
      // Without an id the key is the path and the current map size. The size grows with each new
      // key, so two such messages, say at sizes 2 and 3, stay separate.
      const std::string key = id && id->is_string() ? id->get<std::string>()
                                                    : file.path().string() + ":" + std::to_string(models.size());
      models[key] = *name;
    }
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& [key, name] : models) ++counts[name];
  std::optional<std::string> best;
  // Starting at zero with a strict comparison leaves the result empty when no message was counted.
  std::size_t most = 0;
  // The counts are in name order, so the first of equal counts is the name that sorts first.
  for (const auto& [name, count] : counts)
    if (count > most) best = name, most = count;
  return best;
}

EarlierAuthorObservation observe_author_agent(CommandRunner& runner, const Env& env, std::string_view project,
                                              std::uint64_t iid, std::string_view title,
                                              const std::optional<std::string>& branch, std::string_view kind,
                                              const std::vector<json>& journal, TranscriptBudget& budget) {
  const WorkspaceContext context = build_herdr_environment(env);
  if (!context.herdr) return std::nullopt;
  // The branch given by the caller wins; otherwise the name is derived from the issue's number and
  // title.
  const std::string name =
      worktree_label(repo_name_of_project(project), branch.value_or(make_issue_branch_name(iid, title)));
  const IssueRunState run = replay_issue_run_state(journal, project, iid);
  const AgentTabStatus status = run_herdr(runner, *context.herdr, name);
  // Must be told apart from not found, because an unanswered question does not show that the
  // author is gone.
  if (status.state == AgentTabStatus::State::kUnavailable)
    return std::unexpected("herdr could not say whether the author " + name + " is still running");
  if (status.state == AgentTabStatus::State::kNotFound) return std::nullopt;
  // An agent of the name in another pane is not the one the claim started.
  if (run.pane && !herdr_tab_lookup(runner, *context.herdr, name, run.pane)) return std::nullopt;
  std::optional<std::string> model;
  // Without a recorded worktree, or for another kind, the author is still returned, just without a
  // model.
  if (kind == "claude" && run.worktree) model = claude_session_model(TranscriptPlaces::of_author(env, project, iid), *run.worktree, budget);
  return EarlierAuthor{status.tab_id, model};
}

std::string author_label(std::string_view text) { return slugify_text("author::", text); }

}  // namespace tavrel
