/*
 * Checks the exact wording of the author prompts, the recorded form of planned reviewers, and
 * which prompts reach a reviewer. The first two groups compare returned text only. The last runs a
 * fake herdr program through a real local runner, with a temporary JSON file as its state, and
 * afterwards reads the calls back from that file. Its expected count depends on all earlier sends
 * in the same test, so adding or removing one changes the total.
 */
#include "cli/src/issues/review/review_sendback.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "testing/build_dirs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(ReviewSendBack, FixAndGatePrompts) {
  // The pair covers both layouts: the first finding has a line number and padded texts that must
  // come out trimmed, the second has no line number and so no second colon part.
  const std::vector<kit::Finding> findings = {{"F1", "src/a.cpp", 12, " too wide ", " narrow it "},
                                              {"F2", "docs/b.md", std::nullopt, "stale", "update"}};
  const std::string fix = build_fix_prompt("https://gl/mr/7#note_9", 2, 3, findings, "https://gl/mr/7", false);
  EXPECT_TRUE(fix.starts_with("The review requested changes (MR note https://gl/mr/7#note_9; fix round 2 of at most 3). "
                              "Address each comment, run the checks, push, reply on each discussion, then wait for the "
                              "pipeline. Stay inside your contract"));
  EXPECT_NE(fix.find("\n\nFindings:\n- F1 src/a.cpp:12: too wide Fix: narrow it\n- F2 docs/b.md: stale Fix: update\n\n"
                     "A finding you are sure is wrong: do not change the code for it, write a line `REBUTTAL: <finding "
                     "id> <reason>` in a note on https://gl/mr/7; the reviewer answers once"),
            std::string::npos);
  // With no findings the prompt must end at its closing sentence, without the list or the rebuttal
  // text. The local delivery flag is set here to cover the other ending too.
  const std::string bare = build_fix_prompt("https://gl/mr/7", 1, 3, {}, "https://gl/mr/7", true);
  EXPECT_TRUE(bare.ends_with("is blocked for a person."));
  EXPECT_NE(bare.find("(the pre-push hook runs `just verify` and stamps the commit); there is no merge request pipeline "
                      "to wait for"),
            std::string::npos);
  // The run of blank lines inside the note must survive, which shows that the note is neither
  // trimmed nor reflowed.
  EXPECT_EQ(build_gate_prompt("Too big.\n\n\nSplit it.", 1, 2, false),
            "The merge gate sent this issue back (round 1 of at most 2). Its note follows; do what it says and nothing "
            "else, then wait for the pipeline.\n\nToo big.\n\n\nSplit it.");
}

TEST(ReviewSendBack, PlannedReviewersAsRecorded) {
  EXPECT_TRUE(write_planned_reviewers({}).empty());
  // The first slot has no effort and no route and must yield nulls; the second has both. Together
  // they pin one entry of the effort table, kHigh as "high".
  const std::vector<ReviewerSlot> slots = {
      {"codex", ModelChoice{"default", std::nullopt, std::nullopt}, "review", std::nullopt, Lens::kGeneral},
      {"claude", ModelChoice{"claude-opus", "opus", ReasoningEffort::kHigh}, "review2", "deep", Lens::kSecurityScope}};
  const auto planned = write_planned_reviewers(slots);
  ASSERT_EQ(planned.size(), 2u);
  // The default nlohmann object sorts its keys, so the expected text is alphabetical and does not
  // follow the order in which the members are written.
  EXPECT_EQ(planned[0].dump(),
            R"({"kind":"codex","label":"review","lens":"general","model":"default","reasoning":null,"route":null})");
  EXPECT_EQ(planned[1].dump(),
            R"({"kind":"claude","label":"review2","lens":"security-scope","model":"claude-opus","reasoning":"high","route":"deep"})");
}

TEST(ReviewSendBack, APromptReachesOnlyARunningReviewerAndFitsOneArgument) {
  tavrel::testing::TempDir dir;
  // One agent is listed, so the lookup can succeed for `repo-12-review` and must fail for
  // `repo-12-review2`, whose name merely begins the same way.
  dir.write("herdr.json", R"({"agents":[{"name":"repo-12-review","kind":"codex","tab_id":"t1","agent_status":"done"}],
                              "workspaces":[],"tabs":[]})");
  const Env env({{"TAVREL_HERDR_SESSION", "s1"},
                 {"TAVREL_HERDR_BIN", tavrel::testing::source_dir() + "/testing/fake_herdr/herdr"},
                 {"FAKE_HERDR_STATE", dir.file("herdr.json").string()},
                 {"TAVREL_WORKSPACE_DIR", dir.file("no-workspace").string()},
                 {"PATH", "/usr/bin:/bin"}},
                dir.path().string());
  LocalRunner runner(env);
  EXPECT_TRUE(prompt_reviewer_agent(runner, env, "repo-12-review", "check again"));
  EXPECT_EQ(prompt_reviewer_agent(runner, env, "repo-12-review2", "check again").error(),
            "the reviewer repo-12-review2 is not running");
  // One byte over the limit. The message counts 122881 bytes, which puts the limit itself at
  // 122880.
  const std::string huge(kMaxPromptBytes + 1, 'x');
  EXPECT_EQ(prompt_reviewer_agent(runner, env, "repo-12-review", huge).error(),
            "the prompt is too long for one argument (122881 bytes)");
  // A prompt of exactly the limit must still go through, so the bound is inclusive.
  EXPECT_TRUE(prompt_reviewer_agent(runner, env, "repo-12-review", std::string(kMaxPromptBytes, 'x')));

  // The calls herdr saw: the prompts that fit, never the one that did not.
  const auto state = records::parse_json_value(read_file_text(dir.file("herdr.json")).value_or("{}"));
  ASSERT_TRUE(state);
  std::size_t prompts = 0;
  for (const json& call : state->value("calls", json::array())) {
    const std::string text = call.dump();
    // Adds 1 for each recorded call whose JSON holds the quoted word, and 0 for others such as
    // lookups.
    prompts += text.find("\"prompt\"") != std::string::npos;
    EXPECT_EQ(text.find(huge), std::string::npos);
  }
  // The two are the short prompt and the one of exactly the limit. The unknown reviewer and the
  // oversized prompt add none.
  EXPECT_EQ(prompts, 2u);
  // This environment names no herdr session, so the refusal comes before any lookup of the agent.
  EXPECT_EQ(prompt_reviewer_agent(runner, Env({{"PATH", "/usr/bin:/bin"}}, "/"), "repo-12-review", "x").error(),
            "no herdr session here");
}

}  // namespace
}  // namespace tavrel
