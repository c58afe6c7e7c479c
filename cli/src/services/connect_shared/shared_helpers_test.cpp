// The helpers other families use, as tables of their edge cases.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "testing/env_builder.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Every row goes through `gateway_for_agent_run`, which covers `read_gateway_settings` too. Three
// outcomes are told apart: settings, success without settings, and a usage error. The "Claude" row
// shows that the kind is compared exactly: with a capital it counts as another agent and gets no
// gateway.
TEST(GatewaySettings, OnlyPellowWithAClaudeAuthor) {
  struct Case {
    std::string what;
    testing::EnvBuilder::Vars vars;
    std::optional<std::string> gateway, model;
    bool only_claude;
    std::string kind;
    // Without a value and with an empty `error`, the call must succeed and give no settings.
    std::optional<std::string> settings;  // the model, when there are settings
    std::string error;
  } cases[] = {
      {"nothing asked", {}, std::nullopt, std::nullopt, false, "claude", std::nullopt, ""},
      {"from the environment", {{"TAVREL_DISPATCH_GATEWAY", "pellow"}, {"TAVREL_DISPATCH_GATEWAY_MODEL", "anthropic/opus"}},
       std::nullopt, std::nullopt, false, "claude", "anthropic/opus", ""},
      {"only claude, codex", {{"TAVREL_DISPATCH_GATEWAY", "pellow"}}, std::nullopt, std::nullopt, true, "codex", std::nullopt, ""},
      {"only claude, capital", {{"TAVREL_DISPATCH_GATEWAY", "pellow"}}, std::nullopt, std::nullopt, true, "Claude", std::nullopt, ""},
      {"codex author", {{"TAVREL_DISPATCH_GATEWAY", "pellow"}}, std::nullopt, std::nullopt, false, "codex", std::nullopt,
       "TAVREL_DISPATCH_GATEWAY currently supports only pellow with a claude author"},
      {"empty gateway given", {}, "", std::nullopt, false, "claude", std::nullopt,
       "TAVREL_DISPATCH_GATEWAY currently supports only pellow with a claude author"},
      {"two slashes", {}, "pellow", "a/b/c", false, "claude", std::nullopt,
       "TAVREL_DISPATCH_GATEWAY_MODEL must be a Pellow provider/model, group/name, or model identifier"},
      {"no model", {}, "pellow", std::nullopt, false, "claude", std::nullopt,
       "TAVREL_DISPATCH_GATEWAY_MODEL must be a Pellow provider/model, group/name, or model identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh builder for each row, so its variables come from that row alone.
    testing::EnvBuilder env(c.vars);
    auto got = gateway_for_agent_run(env.build(), c.gateway, c.model, c.only_claude, c.kind);
    if (!c.error.empty()) {
      // Must be an ASSERT: `error()` may be read only when there is no value. A failure here ends
      // the whole test, not just the row.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      // The number is written out because callers of the program see it as the exit code.
      EXPECT_EQ(got.error().code, 2);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.settings.has_value());
    if (c.settings) {
      EXPECT_EQ((*got)->model, *c.settings);
    }
  }
}

TEST(StoredForms, KeepTheirTextsExactly) {
  // Plain `json` keeps its keys sorted, so the expected text is alphabetical whatever order the
  // code lists them in.
  EXPECT_EQ(automatic_check_record("database", "starting the run opens it").dump(),
            R"({"automatic":true,"blocking":false,"hint":"starting the run opens it","id":"database","ok":false})");
  // The fields differ from one another, so two swapped ones would show; the -1 checks that times
  // are kept signed.
  KeptCertificate kept{"site", {"a.lab", "b.lab"}, "CA", "CAK", 10, "LEAF", "LK", -1};
  const auto text = kept_certificate_json(kept).dump();
  EXPECT_EQ(text, R"({"label":"site","names":["a.lab","b.lab"],"ca_cert":"CA","ca_key":"CAK","ca_not_after":10,)"
                  R"("leaf_cert":"LEAF","leaf_key":"LK","leaf_not_after":-1})");
  // Parsing into plain `json` sorts the keys, putting "ca_cert" before "label", so this round trip
  // also shows that an object is read by key and not by position.
  EXPECT_EQ(records::read_record(json::parse(text), read_kept_certificate), kept);
  EXPECT_EQ(records::read_record(json("sql_login"), read_regeneration_part), RegenerationPart::kSqlLogin);
  // Differs from "ruriva" only in its capital, so the match must be exact.
  auto odd = records::read_record(json("Ruriva"), read_regeneration_part);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unknown variant `Ruriva`, expected one of `checkpoint`, `sql_login`, `ruriva`");
  EXPECT_EQ(regeneration_part_name(RegenerationPart::kRuriva), "ruriva");
}

}  // namespace
}  // namespace tavrel
