#pragma once
// A ready issue as the dispatcher's selection accepts it: written by a listed person, labelled
// `agent::ready` by that person (its label event), with every section the readiness check asks for.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_gitlab.hpp"

namespace tavrel::testing {

/// The loop's bot user id in these fixtures.
inline constexpr std::uint64_t kLoopBotId = 100;

/// A description with the sections of a ready issue.
inline const std::string kReadyIssueBody =
    "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n## Verification plan\nTests.\n"
    "## Tier hint\n1\n";

/// {"id", "username"}: "tavrel-agent" for the bot, "u<id>" for anyone else.
inline nlohmann::json loop_user(std::uint64_t id) {
  return {{"id", id}, {"username", id == kLoopBotId ? "tavrel-agent" : "u" + std::to_string(id)}};
}

/// Issue `iid` of `project` written by `person` and labelled `agent::ready` by them.
inline void add_ready_issue(FakeGitlab& gitlab, std::string_view project, std::uint64_t iid, std::uint64_t person,
                            std::vector<std::string> labels, std::string title, std::string description = kReadyIssueBody,
                            nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json issue{{"title", std::move(title)},      {"state", "opened"},    {"labels", std::move(labels)},
                       {"author", loop_user(person)},    {"description", std::move(description)},
                       {"project_id", 4},                {"created_at", "2026-12-01T10:00:00Z"}};
  issue.update(extra);
  gitlab.add_issue(project, iid, issue);
  gitlab.add_label_event(project, iid, {{"id", iid}, {"action", "add"}, {"label", {{"name", "agent::ready"}}},
                                        {"user", loop_user(person)}, {"created_at", "2026-12-02T10:00:00Z"}});
}

}  // namespace tavrel::testing
