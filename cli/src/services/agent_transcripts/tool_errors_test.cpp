// The failed tool calls of transcript fixtures (Claude and Codex, torn lines, repeats, names that
// could hide a secret, a planted token) as masked, counted and ordered events.

#include "cli/src/services/agent_transcripts/tool_errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/src/base/text/time.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

// Transcript folders of both agents under a private home.
struct Transcripts {
  Transcripts() {
    env = testing::EnvBuilder(dir, {{"CODEX_HOME", dir.file("codex").string()},
                                    {"CLAUDE_CONFIG_DIR", dir.file("claude").string()}})
              .build();
  }
  // `config` and `home`: where the agent keeps them, the loop's own folders unless told.
  void claude(const std::string& name, const std::vector<json>& contents, const std::string& config = "claude") {
    std::string text;
    for (const json& content : contents) text += json{{"type", "assistant"}, {"message", {{"content", content}}}}.dump() + "\n";
    dir.write(config + "/projects/-w/" + name, text + "{\"torn\":\"tool_result");
  }
  void codex(const std::string& name, const std::vector<json>& payloads, const std::string& home = "codex") {
    std::string text = json{{"type", "session_meta"}, {"payload", {{"cwd", "/w"}}}}.dump() + "\n";
    for (const json& payload : payloads) text += json{{"type", "response_item"}, {"payload", payload}}.dump() + "\n";
    dir.write(home + "/sessions/2026/01/02/" + name, text);
  }
  void age(const std::string& file, std::uint64_t seconds) {
    const auto path = dir.file(file);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(seconds));
  }
  std::vector<json> events(std::uint64_t hours = 24) const {
    return collect_tool_errors(env, hours * 3600, system_unix_time());
  }
  testing::TempDir dir;
  Env env;
};

json use(const std::string& id, const std::string& name) { return {{"type", "tool_use"}, {"id", id}, {"name", name}}; }
json result(const std::string& id, json content, json is_error = true) {
  json r{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  if (!is_error.is_null()) r["is_error"] = is_error;
  return r;
}

TEST(CollectToolErrors, FindsClaudeAndCodexFailuresCountsThemAndMasksTheirText) {
  Transcripts t;
  t.claude("a.jsonl", {json::array({use("t1", "Bash"), use("t2", "Read")}),
                       json::array({result("t1", "permission denied\nsecond line")}),
                       json::array({result("t1", "permission denied")}),  // the same call again
                       json::array({result("t2", json::array({{{"text", "no such"}}, {{"text", "file"}}}))}),
                       json::array({result("t3", "fine", false), result("t4", "fine", nullptr)}),
                       json::array({result("t5", "permission denied")}),  // its tool_use is elsewhere
                       json::array({result("t6", "   ")}),
                       json::array({use("t7", "Bash"), result("t7", "token glpat-AbCdEf1234567890XyZw9 refused")}),
                       // A password given to a command as the word after its option.
                       json::array({use("t8", "Bash"), result("t8", "mysql --password swordfish: access denied")})});
  t.codex("rollout-a.jsonl",
          {{{"type", "function_call"}, {"call_id", "c1"}, {"name", "shell"}},
           {{"type", "function_call_output"}, {"call_id", "c1"},
            {"output", json{{"output", "permission denied"}, {"metadata", {{"exit_code", 1}}}}.dump()}},
           {{"type", "function_call"}, {"call_id", "c2"}, {"name", "shell"}},
           {{"type", "function_call_output"}, {"call_id", "c2"},
            {"output", json{{"output", "ok"}, {"metadata", {{"exit_code", 0}}}}.dump()}},
           {{"type", "function_call_output"}, {"call_id", "c3"}, {"output", "UNSUPPORTED CALL: apply"}}});
  const auto events = t.events();
  std::vector<std::string> seen;
  for (const json& event : events) {
    EXPECT_EQ(event["kind"], "tool_error");
    EXPECT_EQ(event["signature"].get<std::string>().size(), 16u);
    EXPECT_EQ(event.dump().find("AbCdEf1234567890XyZw9"), std::string::npos) << event;
    EXPECT_EQ(event.dump().find("swordfish"), std::string::npos) << event;
    seen.push_back(event["agent"].get<std::string>() + " " + event["tool"].get<std::string>() + " " +
                   std::to_string(event["count"].get<int>()) + " " + event["excerpt"].get<std::string>());
  }
  ASSERT_EQ(seen.size(), 7u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "claude Bash 1 permission denied");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "claude unknown 1 permission denied"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "claude Read 1 no such file"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "codex shell 1 permission denied"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "codex unknown 1 UNSUPPORTED CALL: apply"), seen.end());
}

TEST(CollectToolErrors, ReadsTheTranscriptsUnderEveryRunsOwnHome) {
  Transcripts t;
  const std::string runs = "home/.cache/tavrel/home/";
  t.claude("a.jsonl", {json::array({use("t1", "Bash"), result("t1", "author failed")})}, runs + "g_p-3/.claude");
  t.codex("rollout-a.jsonl", {{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "unsupported call: x"}}},
          runs + "g_p-3-review/.codex");
  std::vector<std::string> seen;
  for (const json& event : t.events()) seen.push_back(event["agent"].get<std::string>() + " " + event["excerpt"].get<std::string>());
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"claude author failed", "codex unsupported call: x"}));
}

TEST(CollectToolErrors, NamesThatCouldHideASecretAreUnknown) {
  struct Case {
    std::string name, reported;
  } cases[] = {{"mcp__github__create_issue", "mcp__github__create_issue"},
               {"tool_" + std::string("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd"), "unknown"},
               {"two words", "unknown"},
               {std::string(65, 'a'), "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transcripts t;
    t.claude("a.jsonl", {json::array({use("t1", c.name), result("t1", "failed")})});
    const auto events = t.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tool"], c.reported);
  }
}

TEST(CollectToolErrors, TwoCallsOfOneErrorCountTwiceAndTheWindowAndBoundsHold) {
  Transcripts t;
  t.claude("a.jsonl", {json::array({use("t1", "Bash"), result("t1", "boom")}),
                       json::array({use("t2", "Bash"), result("t2", "boom")})});
  t.claude("old.jsonl", {json::array({use("t9", "Bash"), result("t9", "old")})});
  t.age("claude/projects/-w/old.jsonl", 3600 + 1);
  auto events = t.events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["count"], 2);
  EXPECT_EQ(events[0]["excerpt"], "boom");

  // 150 signatures over both agents: the 100 with most calls, claude before codex on a tie.
  Transcripts many;
  std::vector<json> contents;
  std::vector<json> payloads;
  // The masks fold digits, so each error text differs in letters.
  auto word = [](int i) { return std::string("err ") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26); };
  for (int i = 0; i < 75; ++i) {
    contents.push_back(json::array({use("a" + std::to_string(i), "Bash"), result("a" + std::to_string(i), word(i))}));
    payloads.push_back({{"type", "function_call_output"}, {"call_id", "b" + std::to_string(i)},
                        {"output", "unsupported call " + word(i)}});
  }
  contents.push_back(json::array({use("x", "Bash"), result("x", word(0))}));
  many.claude("a.jsonl", contents);
  many.codex("rollout-a.jsonl", payloads);
  events = many.events();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events[0]["count"], 2);
  for (std::size_t i = 1; i < 75; ++i) EXPECT_EQ(events[i]["agent"], "claude") << i;
  EXPECT_EQ(events[75]["agent"], "codex");
}

TEST(CollectToolErrors, ReadsNoFurtherThanTheFileAllowanceEvenInsideOneLine) {
  // A failing call on the line after a long filler: read while the line ends inside the
  // allowance, cut (and so no JSON) when the allowance ends inside it.
  const std::string failing =
      json{{"type", "assistant"}, {"message", {{"content", json::array({use("t1", "Bash"), result("t1", "boom")})}}}}
          .dump() +
      "\n";
  struct Case {
    const char* name;
    std::size_t filler;
    std::size_t events;
  } cases[] = {{"the line ends inside", kToolErrorFileBytes - 1 - failing.size() - 10, 1},
               {"the allowance ends inside the line", kToolErrorFileBytes - 1 - failing.size() / 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transcripts t;
    t.dir.write("claude/projects/-w/a.jsonl", std::string(c.filler, 'x') + "\n" + failing);
    EXPECT_EQ(t.events().size(), c.events);
  }
}

}  // namespace
}  // namespace tavrel
