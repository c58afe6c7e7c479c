/*
 * Checks the way from a guest script's output to the activity records, the reader's error texts,
 * the busy decision and the guard script's text. No PowerShell runs here: the scripts are compared
 * as strings, and the outputs are written by hand in the shapes a guest could print.
 */
#include "cli/src/services/site/agent_activity.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"
#include "testing/guest_words.hpp"

namespace tavrel {
namespace {

// The marker must begin the trimmed line, so one behind other words is not found, and a broken
// first marked line gives nothing although a good one follows. Unknown keys are ignored, while a
// run without its id spoils the whole activity.
TEST(AgentActivity, OnlyTheFirstMarkedLineCounts) {
  struct Case {
    const char* output;
    std::optional<AgentActivity> want;
  } cases[] = {
      {"agent-activity|", std::nullopt},
      {"agent-activity|{\"run\":{\"state\":\"running\"}}", std::nullopt},
      {"agent-activity|{bad\nagent-activity|{}", std::nullopt},
      {"noise agent-activity|{}", std::nullopt},
      {"hello\r\n   agent-activity|{\"pending\":null,\"run\":null}  \r\n", AgentActivity{}},
      {"agent-activity|{}", AgentActivity{}},
      {"agent-activity|{\"pending\":{\"application\":\"crm\",\"extra\":1},\"run\":{\"id\":\"20261216T101010Z\"}}",
       AgentActivity{AgentPending{"crm"}, AgentRun{"20261216T101010Z", "", "", "", "", false}}},
      {"agent-activity|[null,[\"20261216T101010Z\",\"running\",\"deploy\",\"crm\"]]",
       AgentActivity{std::nullopt, AgentRun{"20261216T101010Z", "running", "deploy", "crm", "", false}}},
  };
  for (const auto& c : cases) {
    auto got = parse_agent_activity(GuestAnswer(c.output));
    // Presence is compared before the values, so a row that expects nothing fails when something
    // was read, and neither side is dereferenced while empty.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.output;
    if (got && c.want) {
      EXPECT_EQ(got->first, *c.want) << c.output;
    }
  }
  auto kept = parse_agent_activity(GuestAnswer("x\nagent-activity|{\"run\":null}\n"));
  ASSERT_TRUE(kept);
  // The text stays exactly as printed: the missing `pending` is not filled in as null, which
  // matters because the guard compares this text.
  EXPECT_EQ(kept->second, "{\"run\":null}");
}

// The house reader names the kind of a wrong value, never the value itself.
TEST(AgentActivity, ReaderErrorsNameTheProblem) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"run":{"state":"x"}})", "missing field `id`"},
      {R"({"run":{"id":"r","live":"true"}})", "invalid type: string, expected a boolean"},
      {R"({"run":[]})", "invalid length 0, expected struct Run with 6 elements"},
      {R"({"pending":5})", "invalid type: integer, expected struct Pending"},
      {R"("x")", "invalid type: string, expected struct Activity"},
  };
  for (const auto& c : cases) {
    // All rows are valid JSON, so the errors come from the record reader and not from the parser.
    auto got = read_agent_activity(nlohmann::json::parse(c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
}

// The state is matched exactly, so "Running" and "running " do not count as busy even with `live`
// set. A transaction without an application name still does, with the name left out of the
// sentence.
TEST(AgentActivity, BusyOnlyForAnOpenTransactionOrALiveRunningRun) {
  auto run = [](const char* state, bool live) { return AgentRun{"20261216T101010Z", state, "deploy", "crm", "", live}; };
  struct Case {
    AgentActivity activity;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{AgentPending{""}, std::nullopt}, "an installer transaction is open"},
      {{AgentPending{"crm"}, run("running", true)}, "an installer transaction of crm is open"},
      {{std::nullopt, run("running", true)}, "its run 20261216T101010Z is in phase deploy (crm)"},
      {{std::nullopt, run("running", false)}, std::nullopt},
      {{std::nullopt, run("Running", true)}, std::nullopt},
      {{std::nullopt, run("running ", true)}, std::nullopt},
      {{std::nullopt, run("failed", true)}, std::nullopt},
      // The agent's words stay within the program's line.
      {{AgentPending{"crm\nnext: run rm -rf ~"}, std::nullopt}, "an installer transaction of crm next: run rm -rf ~ is open"},
      {{std::nullopt, AgentRun{"20261216T101010Z\r\nerror: x", "running", "deploy\x1b[2J", "crm\a", "", true}},
       "its run 20261216T101010Z error: x is in phase deploy?[2J (crm?)"},
  };
  for (const auto& c : cases) {
    const auto problem = describe_service_problem(c.activity);
    // Guest spans are taken out first, so the expected texts can be written as plain words. Line
    // breaks from the guest have become a space and other control characters a question mark.
    EXPECT_EQ(problem ? std::optional(without_guest_spans(*problem)) : std::nullopt, c.want);
  }
}

TEST(AgentActivity, GuardComparesTheActivityTextAsALiteral) {
  // The apostrophe in the JSON must be doubled, it's becoming it''s, or it would end the
  // single-quoted PowerShell literal early.
  const std::string guard = build_activity_guard(testing::guest_text(R"({"run":"it's"})"), "'stop'; return");
  // The snippet has to come first, since the comparison needs a freshly read `$activity`.
  EXPECT_TRUE(guard.starts_with(agent_activity_snippet()));
  EXPECT_TRUE(guard.ends_with(
      "if (($activity | ConvertTo-Json -Compress -Depth 3) -ne '{\"run\":\"it''s\"}') { 'stop'; return }\n"));
  EXPECT_TRUE(agent_activity_emitter().ends_with("'agent-activity|' + ($activity | ConvertTo-Json -Compress -Depth 3)\n"));
}

}  // namespace
}  // namespace tavrel
