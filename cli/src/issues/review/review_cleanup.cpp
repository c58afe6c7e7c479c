#include "cli/src/issues/review/review_cleanup.hpp"

#include <algorithm>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/issues/review/review_start.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

}  // namespace

std::optional<std::vector<json>> close_agent_tab(CommandRunner& runner, const HerdrContext& herdr, std::string_view tab,
                                                 std::string_view agent) {
  const auto listed = read_herdr_agent_list(runner, herdr);
  if (!listed) return std::nullopt;
  const std::vector<json> agents = collect_matching_objects(*listed, [&](const json& object) {
    return object.is_object() && event_text_is(object, "tab_id", tab) && object.contains("name");
  });
  // A recorded tab id outlives its tab: herdr may give it to a later one (a restarted session
  // counts its tabs anew). A tab the agent is not in is someone else's, its agents with it.
  if (std::ranges::none_of(agents, [&](const json& listed_agent) { return event_text_is(listed_agent, "name", agent); }))
    return std::nullopt;
  const auto closed = run_herdr_session_command(runner, herdr, {"tab", "close", std::string(tab)});
  if (!closed || !closed->success) return std::vector<json>{};
  return agents;
}

bool is_worktree_slot_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

void remove_review_worktrees(JournalContext& journal, std::string_view project, std::uint64_t iid,
                             const IssueRunState& state) {
  const auto home = require_home_dir(journal.env);
  if (!home) return;
  if (const WorkspaceContext context = build_herdr_environment(journal.env); context.herdr) {
    for (const ReviewSlot& slot : state.slots) {
      if (!slot.agent_name) continue;
      std::optional<std::string> tab = slot.tab;
      std::optional<std::vector<json>> stopped;
      if (tab) stopped = close_agent_tab(journal.runner, *context.herdr, *tab, *slot.agent_name);
      // No recorded tab, or one the agent is no longer in: the tab herdr lists it in now.
      if (!stopped) {
        tab.reset();
        if (const auto looked = herdr_lookup(journal.runner, *context.herdr, *slot.agent_name); looked) tab = *looked;
        if (tab && tab != slot.tab) stopped = close_agent_tab(journal.runner, *context.herdr, *tab, *slot.agent_name);
      }
      if (!stopped) continue;
      for (const json& agent : *stopped) {
        append_dispatch_event(journal, json{{"event", "agent_process_stopped"},
                                            {"project", project},
                                            {"iid", iid},
                                            {"agent_name", *slot.agent_name},
                                            {"tab", *tab},
                                            {"stopped", agent.value("name", json())},
                                            {"kind", agent.value("agent", json())}});
      }
    }
  }
  std::vector<std::string> names;
  for (const ReviewSlot& slot : state.slots) names.push_back(slot.label);
  names.insert(names.end(), {"review", "review2"});
  std::vector<std::string> seen;
  const std::string repo = repo_name_of_project(project);
  const fs::path clone = src_worktree_path(*home, repo);
  const fs::path worktrees = *home / "src" / (repo + ".worktrees");
  // Only a plain folder inside this repository's worktrees folder is ever removed by force: a
  // recorded name that could climb out of it, or a link on the way, is passed over.
  if (is_link_or_junction(worktrees)) return;
  for (const std::string& name : names) {
    if (std::ranges::find(seen, name) != seen.end()) continue;
    seen.push_back(name);
    if (!is_worktree_slot_name(name)) continue;
    const fs::path path = reviewer_worktree_path(*home, repo, iid, name);
    std::error_code ec;
    if (is_link_or_junction(path) || !fs::exists(path, ec)) continue;
    (void)remove_work_checkout(journal.runner, clone, path, true);
    remove_reviewer_folders(journal.env, project, iid, name);
  }
}

}  // namespace tavrel
