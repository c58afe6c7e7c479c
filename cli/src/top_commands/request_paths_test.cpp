// The agent-run and alerts list paths and the agent-run refusal texts.

#include "cli/src/top_commands/request_paths.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(AgentRunsListPath, ChecksLimitThenCursorAndEncodesTheCursor) {
  struct Case {
    std::optional<std::uint8_t> limit;
    std::optional<std::string> cursor;
    std::string expected;  // the path, or the failure's message
  } cases[] = {
      {100, std::nullopt, "/api/agent-runs?limit=100"},
      {std::nullopt, std::nullopt, "/api/agent-runs"},
      {5, "a/b=c", "/api/agent-runs?limit=5&before=a%2Fb%3Dc"},
      {std::nullopt, std::string(512, 'x'), "/api/agent-runs?before=" + std::string(512, 'x')},
      {0, std::nullopt, "Invalid list limit"},
      {101, "", "Invalid list limit"},
      {1, "", "Invalid cursor"},
      {std::nullopt, std::string(513, 'x'), "Invalid cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 40));
    auto path = agent_runs_list_path(c.limit, c.cursor);
    if (path) {
      EXPECT_EQ(*path, c.expected);
    } else {
      EXPECT_EQ(path.error().message, c.expected);
      EXPECT_EQ(path.error().code, exit_code::kUsage);
    }
  }
}

TEST(RefineAgentRunsFailure, RewordsOnlyNotFoundAndForbidden) {
  struct Case {
    std::optional<nlohmann::json> data;
    std::string message;
    std::optional<std::string> next;
  } cases[] = {
      {nlohmann::json{{"code", "not_found"}}, "no such run", "tavrel agent-runs list"},
      {nlohmann::json{{"code", "forbidden"}}, "Access denied", std::nullopt},
      {nlohmann::json{{"code", "other"}}, "no such run", "hint"},
      {nlohmann::json("not_found"), "no such run", "hint"},
      {std::nullopt, "no such run", "hint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data ? c.data->dump() : "no data");
    CommandError failure{"no such run", "hint", c.data, exit_code::kRefused};
    CommandError refined = refine_agent_runs_failure(failure);
    EXPECT_EQ(refined.message, c.message);
    EXPECT_EQ(refined.next, c.next);
    EXPECT_EQ(refined.code, exit_code::kRefused);
    EXPECT_EQ(refined.data, c.data);
  }
}

TEST(AlertsPath, LeavesOutAnEmptyArea) {
  EXPECT_EQ(alerts_path("firing", ""), "/api/alerts?status=firing");
  EXPECT_EQ(alerts_path("firing", std::nullopt), "/api/alerts?status=firing");
  EXPECT_EQ(alerts_path("a b", "db/x"), "/api/alerts?status=a%20b&area=db%2Fx");
}

}  // namespace
}  // namespace tavrel
