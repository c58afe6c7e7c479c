// `issues tool-errors` end to end in this process: a transcript with a failed call holding a
// planted token, the dry run that sends and writes nothing, and the real run's journal lines and
// relay to a loopback collector, the token nowhere.

#include "cli/src/issues/core/tool_errors_run.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

constexpr const char* kToken = "glpat-AbCdEf1234567890XyZw9";

class ToolErrorsRun : public ::testing::Test {
 protected:
  ToolErrorsRun() {
    env_.set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_RELAY_URL", collector_.url() + "/")
        .set("TAVREL_PORTAL", collector_.url() + "/")
        .set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("CLAUDE_CONFIG_DIR", env_.temp().file("claude").string())
        .set("CODEX_HOME", env_.temp().file("codex").string())
        .unset("XDG_RUNTIME_DIR");
    env_.temp().write("config/dispatcher.json",
                      json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                           {"token_url", collector_.url() + "/token"}, {"portal", collector_.url()}}
                          .dump(),
                      0600);
    collector_.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
    collector_.on("POST", "/api/observability/events", Reply{200, "{}"});
    const json content = json::array(
        {{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}},
         {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", true},
          {"content", std::string("push refused for ") + kToken + "\nsecond line"}}});
    env_.temp().write("claude/projects/-w/a.jsonl",
                      json{{"type", "assistant"}, {"message", {{"content", content}}}}.dump() + "\n");
  }
  Outcome run(ToolErrorsArgs args) {
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const std::filesystem::path config = env_.config_dir();
    RunContext ctx{out_, env, config, services};
    return run_issues_tool_errors(args, ctx);
  }
  std::string journal() const {
    return env_.temp().exists("state/tavrel/dispatch.jsonl") ? env_.temp().read("state/tavrel/dispatch.jsonl") : "";
  }
  json result() const {
    const std::string& text = out_text_.text();
    const auto start = text.rfind('\n', text.size() - 2);
    return json::parse(text.substr(start == std::string::npos ? 0 : start + 1));
  }

  testing::LoopbackServer collector_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_{1'700'000'000};
  StringWriter out_text_, err_text_;
  Output out_{out_text_, err_text_, true};
};

TEST_F(ToolErrorsRun, ADryRunShowsTheMaskedSignaturesAndSendsOrWritesNothing) {
  ASSERT_EQ(run({.since_hours = 24, .dry_run = true}), 0);
  const json data = result()["data"];
  EXPECT_EQ(data["dry_run"], true);
  ASSERT_EQ(data["events"].size(), 1u);
  const json event = data["events"][0];
  EXPECT_EQ(event["tool"], "Bash");
  EXPECT_EQ(event["count"], 1);
  EXPECT_EQ(event["excerpt"].get<std::string>().find("second line"), std::string::npos);
  EXPECT_EQ(out_text_.text().find(kToken), std::string::npos);
  EXPECT_EQ(journal(), "");
  EXPECT_TRUE(collector_.requests().empty());
}

TEST_F(ToolErrorsRun, ARealRunJournalsEachEventAndRelaysItWithoutTheToken) {
  ASSERT_EQ(run({.since_hours = 24, .dry_run = false}), 0);
  const json data = result()["data"];
  EXPECT_EQ(data["dry_run"], false);
  const std::string signature = data["events"][0]["signature"];
  const json line = json::parse(journal());
  EXPECT_EQ(line["event"], "tool_error");
  EXPECT_EQ(line["area"], "portal");
  EXPECT_EQ(line["actor"], "tavrel-dispatcher");
  EXPECT_EQ(line["signature"], signature);
  EXPECT_EQ(line["ts"], 1'700'000'000);
  bool relayed = false;
  for (const auto& request : collector_.requests()) {
    EXPECT_EQ(request.body.find(kToken), std::string::npos);
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("events")) continue;  // the token request
    for (const json& event : body.at("events"))
      relayed = relayed || (event.value("kind", "") == "tool_error" && event.value("signature", "") == signature);
  }
  EXPECT_TRUE(relayed);
  EXPECT_EQ(journal().find(kToken), std::string::npos);
  EXPECT_EQ(out_text_.text().find(kToken), std::string::npos);
}

// The relay takes at most 100 of one run's signatures, counting what the run queued before; every
// signature is still journalled.
TEST_F(ToolErrorsRun, TheRelayQueueTakesSignaturesOnlyWhileItHoldsFewerThanAHundred) {
  json content = json::array();
  for (const char* tool : {"Read", "Edit", "Grep"}) {
    const std::string id = std::string("u-") + tool;
    content.push_back({{"type", "tool_use"}, {"id", id}, {"name", tool}});
    content.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", true},
                       {"content", std::string(tool) + " failed"}});
  }
  env_.temp().write("claude/projects/-w/b.jsonl",
                    json{{"type", "assistant"}, {"message", {{"content", content}}}}.dump() + "\n");
  for (int i = 0; i < 98; ++i) out_.telemetry_events().push_back({{"kind", "earlier"}, {"n", i}});
  // Without the metrics feed each journal line queues nothing of its own.
  env_.set("TAVREL_DISPATCH_JOURNAL", "0");

  ASSERT_EQ(run({.since_hours = 24, .dry_run = false}), 0);
  const json data = result()["data"];
  ASSERT_EQ(data["events"].size(), 4u);
  std::size_t journalled = 0;
  std::istringstream lines(journal());
  for (std::string line; std::getline(lines, line);)
    if (json::parse(line).value("event", "") == "tool_error") ++journalled;
  EXPECT_EQ(journalled, 4u);
  std::size_t relayed = 0;
  for (const auto& request : collector_.requests()) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("events")) continue;
    for (const json& event : body.at("events")) relayed += event.value("kind", "") == "tool_error" ? 1 : 0;
  }
  EXPECT_EQ(relayed, 2u);
}

}  // namespace
}  // namespace tavrel
