/*
 * Tests what can be learned about the agent that wrote a change: the model named in its Claude
 * transcripts, whether it still runs and in which tab, and the label made from its kind or model
 * text. Small builders write transcript lines into a temporary folder and point an environment at
 * it, while a fake herdr program answers from a state file. The observing code then works on these
 * files, and the author results are flattened to text so that one comparison covers every outcome.
 */
#include "cli/src/issues/review/review_observe.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// One transcript line with its newline, so that calls can be joined with + into a whole file.
// Without an id the key is left out altogether, not written as null.
std::string assistant(const char* model, std::optional<std::string> id) {
  json message{{"model", model}, {"content", json::array()}};
  if (id) message["id"] = *id;
  return json{{"type", "assistant"}, {"message", message}}.dump() + "\n";
}

// Keeps the three outcomes apart: an error is "undetermined", an empty optional is "absent", and a
// found author shows "-" for a tab or model that is not known.
std::string show(const EarlierAuthorObservation& seen) {
  if (!seen) return "undetermined: " + seen.error();
  if (!*seen) return "absent";
  return "tab " + (*seen)->tab.value_or("-") + ", model " + (*seen)->model.value_or("-");
}

// A Claude transcript folder of /w/p-12 under CLAUDE_CONFIG_DIR.
struct ClaudeHome {
  Env env() const { return testing::EnvBuilder(dir, {{"CLAUDE_CONFIG_DIR", dir.file("claude").string()}}).build(); }
  void write(const std::string& name, const std::string& text) const { dir.write("claude/projects/-w-p-12/" + name, text); }
  testing::TempDir dir;
};

TEST(ReviewObserve, TheClaudeModelIsThatOfMostMessagesNotOfMostLines) {
  // Five lines share the id m1 and so count once. Against the single m2 line that is a tie of 1 to
  // 1, and opus wins although it is written last, so the first name means name order and not file
  // order.
  const std::string streamed = assistant("claude-sonnet-4-5", "m1") + assistant("claude-sonnet-4-5", "m1") +
                               assistant("claude-sonnet-4-5", "m1") + assistant("claude-sonnet-4-5", "m1") +
                               assistant("claude-sonnet-4-5", "m1");
  // Three lines that must not count: one that is no valid JSON although it mentions a model, a
  // user turn with a model, and an assistant turn whose model holds a space and an exclamation
  // mark, ended by a carriage return and newline.
  const std::string noise = "{\"model\": broken\n" + json{{"type", "user"}, {"message", {{"model", "claude-haiku-3"}}}}.dump() +
                            "\n" + assistant("bad name!", "m9") + "\r\n";
  struct Case {
    const char* what;
    // File names and their text. The second case counts across files: sonnet has m1 and the line
    // without an id, 2 messages, against 1 for opus.
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> model;
  } cases[] = {
      {"five streamed lines are one message; a tie goes to the first name",
       {{"a.jsonl", streamed + assistant("claude-opus-4", "m2")}}, "claude-opus"},
      {"lines without an id are a message each", {{"a.jsonl", streamed + assistant("claude-opus-4", "m2")},
                                                   {"b.jsonl", assistant("claude-sonnet-4", std::nullopt)}},
       "claude-sonnet"},
      {"a later line of a message replaces its model",
       {{"a.jsonl", assistant("claude-opus-4", "m1") + assistant("claude-haiku-4", "m1")}}, "claude-haiku"},
      {"another safe name is kept", {{"a.jsonl", assistant("gpt-5", "m1")}}, "gpt-5"},
      {"broken lines, other turns and unsafe names count nothing", {{"a.jsonl", noise}}, std::nullopt},
      {"only .jsonl files are read", {{"a.json", assistant("claude-opus-4", "m1")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home and budget for each case, so that neither transcripts nor spent budget carry
    // over from the one before.
    ClaudeHome home;
    for (const auto& [name, text] : c.files) home.write(name, text);
    TranscriptBudget budget;
    EXPECT_EQ(claude_session_model(TranscriptPlaces::of_unnamed_run(home.env()), "/w/p-12", budget), c.model);
  }
  ClaudeHome empty;
  TranscriptBudget budget;
  EXPECT_EQ(claude_session_model(TranscriptPlaces::of_unnamed_run(empty.env()), "/w/p-12", budget), std::nullopt);
}

TEST(ReviewObserve, TheAuthorIsTheAgentOfItsNameInThePaneItsStartRecorded) {
  ClaudeHome home;
  // The author wrote under the HOME of its own run, not under the loop's configuration.
  home.dir.write("home/.cache/tavrel/home/g_p-12/.claude/projects/-w-p-12/a.jsonl", assistant("claude-opus-4-1", "m1"));
  // Each call overwrites the one herdr.json, so an environment has to be observed before the next
  // one is built. The nested calls below keep that order.
  const auto env_with = [&](const json& herdr, bool session = true) {
    home.dir.write("herdr.json", herdr.dump());
    testing::EnvBuilder builder(home.dir, {{"CLAUDE_CONFIG_DIR", home.dir.file("claude").string()},
                                           {"TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr"},
                                           {"FAKE_HERDR_STATE", home.dir.file("herdr.json").string()},
                                           {"TAVREL_WORKSPACE_DIR", home.dir.file("no-workspace").string()},
                                           {"PATH", "/usr/bin:/bin"}});
    if (session) builder.set("TAVREL_HERDR_SESSION", "s1");
    return builder.build();
  };
  // The claim names the author's kind; the start ties the run to pane p1 and to the worktree whose
  // transcripts are read.
  const std::vector<json> journal = {
      json{{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "claude"}},
      json{{"event", "start"}, {"project", "g/p"}, {"iid", 12}, {"pane", "p1"}, {"worktree", "/w/p-12"}}};
  // The name is the one expected for project g/p, issue 12 and the title "Fix it"; the error text
  // in the last check spells it too.
  const json author{{"name", "p-12-fix-it"}, {"agent", "claude"}, {"tab_id", "w1:t1"}, {"pane_id", "p1"}};
  const auto observe = [&](const Env& env, std::string kind = "claude") {
    LocalRunner runner(env);
    TranscriptBudget budget;
    return observe_author_agent(runner, env, "g/p", 12, "Fix it", std::nullopt, kind, journal, budget);
  };

  // Same name, other pane: p7 is not the p1 of the start event, so this agent must not pass for
  // the author.
  json moved = author;
  moved["pane_id"] = "p7";
  EXPECT_EQ(show(observe(env_with(json{{"agents", {author}}}))), "tab w1:t1, model claude-opus");
  // With the kind codex the tab is still reported, but the Claude transcript lying there must not
  // supply a model.
  EXPECT_EQ(show(observe(env_with(json{{"agents", {author}}}), "codex")), "tab w1:t1, model -");
  EXPECT_EQ(show(observe(env_with(json{{"agents", {moved}}}))), "absent");
  EXPECT_EQ(show(observe(env_with(json{{"agents", json::array()}}))), "absent");
  // The agent is in the fake's list, yet without a herdr session in the environment the answer is
  // absent, not an error.
  EXPECT_EQ(show(observe(env_with(json{{"agents", {author}}}, false))), "absent");
  // A failed listing proves nothing about the agent, so it must not be reported as absent.
  EXPECT_EQ(show(observe(env_with(json{{"modes", {{"agent_list", "fail"}}}}))),
            "undetermined: herdr could not say whether the author p-12-fix-it is still running");
}

TEST(ReviewObserve, TheAuthorLabelIsTheTextLoweredWithOneDashForEveryOtherCharacter) {
  // Dashes are not merged: in the fourth case the accented letter, the space and the euro sign
  // give three in a row. The literal in the fifth is split because "\xffb" would be read as one
  // longer hex escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Claude Code", "author::claude-code"},
      {"codex", "author::codex"},
      {"gpt-5.1", "author::gpt-5-1"},
      {"caf\xc3\xa9 \xe2\x82\xac", "author::caf---"},  // two characters of several bytes, a dash each
      {"a\xff" "b", "author::a-b"},                       // an ill-formed byte is one character
      {"", "author::"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(author_label(text), label) << text;
}

}  // namespace
}  // namespace tavrel
