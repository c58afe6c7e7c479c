// The loop-metrics spool: what each writer leaves in events.jsonl and gate-blocked.json, and
// that a missing state folder or a broken spool never reaches the caller.

#include "cli/src/services/dispatch_journal/loop_spool.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/file_reads.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// A private state folder, Claude transcripts beside it, and a clock fixed by TAVREL_NOW_UNIX.
struct Spool {
  // Everything lives under the temporary folder, so the spool resolves to
  // state/tavrel/loop-metrics there, the path that events() and snapshot() read.
  Spool() {
    builder.set("XDG_STATE_HOME", dir.file("state").string())
        .set("CLAUDE_CONFIG_DIR", dir.file("claude").string())
        .set("TAVREL_NOW_UNIX", "1700000000")
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", dir.file("system-journal").string());
    env = builder.build();
    dir.mkdir("wt");
  }
  std::string worktree() const { return dir.file("wt").string(); }
  // The worktree's Claude transcript `name`, as the agent keeps it.
  std::string claude_file(std::string_view name) const {
    std::string folder;
    // Each character other than a letter or digit becomes a dash, so /tmp/x_1/wt gives
    // -tmp-x-1-wt. The cast is needed because isalnum is undefined for negative char values.
    for (char c : worktree()) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return "claude/projects/" + folder + "/" + std::string(name);
  }
  void claude(std::string_view name, std::string_view text) { dir.write(claude_file(name), text); }
  // A missing file reads as empty text, so a test can check that nothing was appended by comparing
  // with "".
  std::string events() const {
    return dir.exists("state/tavrel/loop-metrics/events.jsonl") ? dir.read("state/tavrel/loop-metrics/events.jsonl")
                                                                : "";
  }
  std::string snapshot() const {
    return dir.exists("state/tavrel/loop-metrics/gate-blocked.json")
               ? dir.read("state/tavrel/loop-metrics/gate-blocked.json")
               : "";
  }
  // Must stay ahead of builder, which is initialised from it: members are built in declaration
  // order.
  testing::TempDir dir;
  testing::EnvBuilder builder{dir};
  Env env;
};

// One transcript line with a model and no usage: it casts a vote for the model but adds no tokens.
std::string assistant(std::string_view id, std::string_view model) {
  return json{{"type", "assistant"}, {"message", {{"id", id}, {"model", model}}}}.dump() + "\n";
}

// Handed to the writer ready-made, so the cases that use it check the record and not the summing
// of transcripts.
const json kUsage = {{"input", 1}, {"output", 2}, {"cache_read", 3}, {"cache_write", 0}, {"total", 6}};

TEST(AppendLoopEvent, StampsTheTimeOverTheCallersAndKeepsTheOrderOfAppending) {
  Spool spool;
  append_loop_event(spool.env, {{"type", "wake"}, {"job", "gate"}, {"ts", 5}});
  append_loop_event(spool.env, {{"type", "rate_cap"}, {"job", "dispatch"}});
  // The keys come out sorted because json keeps its objects in an ordered map, so the text can be
  // compared whole. The caller's ts of 5 is gone.
  EXPECT_EQ(spool.events(),
            "{\"job\":\"gate\",\"ts\":1700000000,\"type\":\"wake\"}\n"
            "{\"job\":\"dispatch\",\"ts\":1700000000,\"type\":\"rate_cap\"}\n");
}

TEST(AppendLoopEvent, DropsTheRecordSilentlyWhenThereIsNoSpool) {
  Spool spool;
  // With HOME unset and no state folder set there is no spool path to resolve, and both writers
  // must simply return.
  const Env homeless = testing::EnvBuilder(spool.dir).unset("HOME").build();
  EXPECT_FALSE(resolve_loop_metrics_spool_path(homeless));
  append_loop_event(homeless, {{"type", "wake"}});
  record_gate_blocked(homeless, {{"A"}});
  // A file where the spool folder belongs: the folder cannot be made, nothing is thrown.
  spool.dir.write("state/tavrel/loop-metrics", "not a folder");
  append_loop_event(spool.env, {{"type", "wake"}});
  record_gate_blocked(spool.env, {{"A"}});
  // The file in the way is intact, so neither writer removed or overwrote it to make room.
  EXPECT_EQ(spool.dir.read("state/tavrel/loop-metrics"), "not a folder");
}

TEST(RecordAgentRun, BuildsTheRunRecordFromTheEventAndTheTranscripts) {
  struct Case {
    const char* name;
    json event;
    // Whether the transcripts below are written; without them no model is found and the kind
    // stands in.
    bool transcripts;
    json usage;
    std::string line;  // empty: nothing appended
  } cases[] = {
      {"claude names its most used model", {{"kind", "claude"}, {"iid", 7}}, true, kUsage,
       "{\"issue\":7,\"kind\":\"claude\",\"model\":\"claude-opus-4-1\",\"tokens\":" + kUsage.dump() +
           ",\"ts\":1700000000,\"type\":\"run\",\"worktree\":\"WT\"}\n"},
      {"claude without a named model is its kind", {{"kind", "claude"}, {"iid", 7}}, false, kUsage,
       "{\"issue\":7,\"kind\":\"claude\",\"model\":\"claude\",\"tokens\":" + kUsage.dump() +
           ",\"ts\":1700000000,\"type\":\"run\",\"worktree\":\"WT\"}\n"},
      {"codex is its kind and no iid is null", {{"kind", "codex"}}, true, kUsage,
       "{\"issue\":null,\"kind\":\"codex\",\"model\":\"codex\",\"tokens\":" + kUsage.dump() +
           ",\"ts\":1700000000,\"type\":\"run\",\"worktree\":\"WT\"}\n"},
      {"unknown usage appends nothing", {{"kind", "claude"}, {"iid", 7}}, true, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spool spool;
    // The votes are sonnet 2 (m1, m2) and opus 3 (m3, m4, m5). The torn line and the user line
    // both contain "model" and pass the text search, but the first does not parse and the second
    // is no assistant message, so neither votes.
    if (c.transcripts) {
      // m1 is streamed over two lines and votes once; sonnet has two messages against opus's
      // one in a.jsonl, but b.jsonl tips it to opus.
      spool.claude("a.jsonl", assistant("m1", "claude-sonnet-4") + assistant("m1", "claude-sonnet-4") +
                                  assistant("m2", "claude-sonnet-4") + assistant("m3", "claude-opus-4-1") +
                                  "{\"torn\":\"model\"\n" +
                                  json{{"type", "user"}, {"message", {{"model", "x"}}}}.dump() + "\n");
      spool.claude("b.jsonl", assistant("m4", "claude-opus-4-1") + assistant("m5", "claude-opus-4-1"));
    }
    // A fresh budget for each case keeps the reading of one from shortening the next.
    TranscriptBudget budget;
    record_agent_run(spool.env, c.event, spool.worktree(), c.usage, budget);
    std::string expected = c.line;
    // The temporary path is known only at run time, so the four characters of "WT" with its quotes
    // give way to the path as JSON text, escaped as in the record. The case with an empty line has
    // no placeholder to replace.
    if (auto at = expected.find("\"WT\""); at != std::string::npos)
      expected.replace(at, 4, json(spool.worktree()).dump());
    EXPECT_EQ(spool.events(), expected);
  }
}

TEST(RecordAgentRun, AJournalEventWithAWorktreeSpoolsItsRunUnlessTheJournalMetricsAreOff) {
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "TAVREL_DISPATCH_JOURNAL=0" : "on");
    Spool spool;
    if (off) spool.env = spool.builder.set("TAVREL_DISPATCH_JOURNAL", "0").build();
    // One message with both a model and usage, so a single line feeds the vote and the token sum.
    spool.claude("a.jsonl", json{{"type", "assistant"},
                                 {"message", {{"id", "m1"}, {"model", "claude-opus-4-1"},
                                              {"usage", {{"input_tokens", 4}, {"output_tokens", 5}}}}}}
                                    .dump() +
                                "\n");
    StringWriter out_text, err_text;
    Output out{out_text, err_text, true};
    testing::FakeRunner runner;
    testing::FakeClock clock{1'700'000'000};
    JournalContext ctx{out, spool.env, runner, clock};
    // The run's tokens and its model come from one reading of its transcripts.
    EXPECT_EQ(testing::reads_during(spool.dir.file(spool.claude_file("a.jsonl")),
                                    [&] {
                                      // The event has no project, so its transcripts are looked
                                      // for in the loop's own folders, where the fixture put them.
                                      append_dispatch_event(ctx, {{"event", "review"}, {"iid", 3}, {"kind", "claude"}},
                                                            spool.dir.file("wt"));
                                    }),
              off ? 0 : 1);
    if (off) {
      EXPECT_EQ(spool.events(), "");
      continue;
    }
    // Parsing the whole file as one value also proves that a single line was appended, since a
    // second would make parse throw.
    const json record = json::parse(spool.events());
    EXPECT_EQ(record["type"], "run");
    EXPECT_EQ(record["model"], "claude-opus-4-1");
    EXPECT_EQ(record["issue"], 3);
    // 4 input plus 5 output; the absent cache counts are taken as 0.
    EXPECT_EQ(record["tokens"]["total"], 9);
  }
}

TEST(RecordAgentRun, AnAuthorsTranscriptsAreReadUnderTheHomeOfItsOwnRun) {
  Spool spool;
  // Each author wrote under its run's HOME; the loop's own folders hold nothing of theirs.
  const std::string own = "home/.cache/tavrel/home/g_p-";
  // claude_file starts with "claude/", which is cut off here because the folder under a run's home
  // is ".claude".
  spool.dir.write(own + "3/.claude/" + spool.claude_file("a.jsonl").substr(std::string("claude/").size()),
                  json{{"type", "assistant"},
                       {"message", {{"id", "m1"}, {"model", "claude-opus-4-1"}, {"usage", {{"output_tokens", 5}}}}}}
                          .dump() +
                      "\n");
  // The first line ties the session to the worktree, without which the file would be passed over;
  // the second carries the total.
  spool.dir.write(own + "4/.codex/sessions/2026/rollout-a.jsonl",
                  json{{"type", "session_meta"}, {"payload", {{"cwd", spool.worktree()}}}}.dump() + "\n" +
                      json{{"payload", {{"info", {{"total_token_usage", {{"input_tokens", 7}}}}}}}}.dump() + "\n");
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  testing::FakeRunner runner;
  testing::FakeClock clock{1'700'000'000};
  JournalContext ctx{out, spool.env, runner, clock};
  append_dispatch_event(ctx, {{"event", "review"}, {"project", "g/p"}, {"iid", 3}, {"kind", "claude"}}, spool.dir.file("wt"));
  append_dispatch_event(ctx, {{"event", "review"}, {"project", "g/p"}, {"iid", 4}, {"kind", "codex"}}, spool.dir.file("wt"));
  std::vector<json> records;
  std::istringstream lines(spool.events());
  // One record per line in the order of appending, so records[0] is the Claude run and records[1]
  // the codex one.
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["model"], "claude-opus-4-1");
  EXPECT_EQ(records[0]["tokens"]["total"], 5);
  // No cached count is given, so all 7 input tokens stay input and make up the total.
  EXPECT_EQ(records[1]["tokens"]["total"], 7);
}

TEST(RecordGateBlocked, CountsEveryCodeAndReplacesTheWholeSnapshot) {
  Spool spool;
  // Codes are counted across the inner lists: A is in both and B in one.
  record_gate_blocked(spool.env, {{"A", "B"}, {"A"}});
  EXPECT_EQ(spool.snapshot(), "{\"reasons\":{\"A\":2,\"B\":1},\"ts\":1700000000}");
  // An evaluation that left nothing unmerged still writes, so the reasons of the previous one do
  // not linger.
  record_gate_blocked(spool.env, {});
  EXPECT_EQ(spool.snapshot(), "{\"reasons\":{},\"ts\":1700000000}");
  // A link planted at the snapshot's name is replaced, never written through.
  spool.dir.write("elsewhere", "keep");
  // The real snapshot has to go first, since create_symlink fails on a name that exists.
  std::filesystem::remove(spool.dir.file("state/tavrel/loop-metrics/gate-blocked.json"));
  std::filesystem::create_symlink(spool.dir.file("elsewhere"),
                                  spool.dir.file("state/tavrel/loop-metrics/gate-blocked.json"));
  record_gate_blocked(spool.env, {{"C"}});
  // Writing in place would have followed the link and changed this file; a rename replaces the
  // link itself.
  EXPECT_EQ(spool.dir.read("elsewhere"), "keep");
  EXPECT_EQ(spool.snapshot(), "{\"reasons\":{\"C\":1},\"ts\":1700000000}");
}

}  // namespace
}  // namespace tavrel
