/*
 * Runs herdr's two list commands and merges their JSON into one HerdrInventory. read_answer turns
 * a failed start, a failed exit or bad JSON into none, which ends the whole listing for agents but
 * only leaves the workspaces empty for the second command. Agent entries that are incomplete or
 * lack a workspace are recorded in unattributed instead of being lost.
 */
#include "cli/src/services/multiplexer/herdr_inventory.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

std::optional<std::string> text_of(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<json> read_answer(CommandRunner& runner, const HerdrContext& herdr,
                                std::vector<std::string> args) {
  auto run = run_herdr_session_command(runner, herdr, args);
  if (!run || !run->success) return std::nullopt;
  auto parsed = records::parse_json_value(run->stdout_text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<HerdrInventory> list_herdr_agents(CommandRunner& runner, const HerdrContext& herdr) {
  auto agents_answer = read_answer(runner, herdr, {"agent", "list"});
  if (!agents_answer) return std::nullopt;
  // A null value stands in for a failed workspace list, so the agents are still returned.
  const json workspaces_answer = read_answer(runner, herdr, {"workspace", "list"}).value_or(json());

  HerdrInventory inventory;
  if (const json* list = find_herdr_list(*agents_answer, "agents")) {
    for (const json& element : *list) {
      const auto tab_id = text_of(element, "tab_id");
      std::optional<std::string> workspace_id = text_of(element, "workspace_id");
      // Tab id ws3:t7 gives workspace ws3; t9 has no colon and gives none.
      if (!workspace_id && tab_id) {
        if (auto colon = tab_id->find(':'); colon != std::string::npos)
          workspace_id = tab_id->substr(0, colon);
      }
      const auto name = text_of(element, "name");
      const auto status = text_of(element, "agent_status");
      if (name && (tab_id || status)) {
        inventory.agents.push_back({*name, tab_id, workspace_id, status});
        // An agent without a workspace is recorded in both places: under agents by name and here
        // as none.
        if (!workspace_id) inventory.unattributed.emplace_back();
      } else {
        inventory.unattributed.push_back(workspace_id);
      }
    }
  } else {
    inventory.unattributed.emplace_back();
  }

  if (const json* list = find_herdr_list(workspaces_answer, "workspaces")) {
    inventory.workspaces_listed = true;
    for (const json& element : *list) {
      // workspace_id wins over id; an entry with neither is left out.
      auto id = text_of(element, "workspace_id");
      if (!id) id = text_of(element, "id");
      if (!id) continue;
      HerdrWorkspaceEntry entry{*id, text_of(element, "label").value_or(""), {}};
      auto worktree = element.find("worktree");
      if (worktree != element.end() && worktree->is_object()) {
        auto linked = worktree->find("is_linked_worktree");
        auto path = text_of(*worktree, "checkout_path");
        // Each type is checked first, so the text "true" does not count as linked; a relative path
        // is left out too.
        if (linked != worktree->end() && linked->is_boolean() && linked->get<bool>() && path &&
            path->starts_with('/'))
          entry.checkout_paths.push_back(*path);
      }
      inventory.workspaces.push_back(std::move(entry));
    }
  }
  return inventory;
}

}  // namespace tavrel
