// The reader of an agent's files hands over every line within the cap, whole however the blocks
// fall, and passes a longer one over with a warning without keeping it.
#include "cli/src/services/connect_shared/agent_lines.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/src/base/records/json_line.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

struct Read {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

// Transcripts of the worktree /w in the loop's own Claude folder, as its listing finds them.
struct Transcripts {
  std::filesystem::path write(const std::string& name, std::string_view text) {
    return dir.write("claude/projects/-w/" + name, text);
  }
  std::vector<AgentFile> listed() const { return TranscriptPlaces::of_unnamed_run(env).claude_transcripts("/w", false, {}); }
  AgentFile file(const std::string& name, std::string_view text) {
    const std::filesystem::path path = write(name, text);
    for (AgentFile& file : listed())
      if (file.path() == HeldPlace(path)) return file;
    throw std::runtime_error("not listed: " + path.string());
  }
  testing::TempDir dir;
  Env env = testing::EnvBuilder(dir, {{"CLAUDE_CONFIG_DIR", dir.file("claude").string()}}).build();
};

Read read_all(const AgentFile& file, AgentFileSpan span = AgentFileSpan::head(UINT64_MAX)) {
  Read read;
  AgentFileLines lines(file, [&](std::string warning) { read.warnings.push_back(std::move(warning)); }, span);
  while (const auto line = lines.next()) read.lines.emplace_back(*line);
  return read;
}

using Lines = std::vector<std::string>;

TEST(AgentFileLines, HandsOverEachLineWithinTheCapAndSkipsALongerOne) {
  const std::string across(3u << 20, 'a');  // runs over several blocks
  const std::string past(kAgentLineBytes + 1, 'b');
  const std::string at_cap(kAgentLineBytes, 'c');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    std::size_t warnings;
  } cases[] = {
      {"plain lines, the last without its end", "one\n\ntwo", {"one", "", "two"}, 0},
      {"a line across blocks", "x\n" + across + "\ny\n", {"x", across, "y"}, 0},
      {"a line at the cap is read", at_cap + "\nz", {at_cap, "z"}, 0},
      {"a line past the cap is skipped, the next one read", "x\n" + past + "\ny\n", {"x", "y"}, 1},
      {"a last line past the cap, without its end", "x\n" + past, {"x"}, 1},
  };
  Transcripts transcripts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(transcripts.file("t.jsonl", c.text));
    EXPECT_EQ(read.lines, c.lines);
    ASSERT_EQ(read.warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(read.warnings[0], "line 2 of \"" + transcripts.dir.file("claude/projects/-w/t.jsonl").string() +
                                      "\" passed over: longer than " + std::to_string(kAgentLineBytes) + " bytes");
    }
  }
  // A tail's line is named by where it begins.
  const Read tail = read_all(transcripts.file("t.jsonl", "zz\nx\n" + past + "\ny\n"), AgentFileSpan::tail(past.size() + 5));
  EXPECT_EQ(tail.lines, (Lines{"x", "y"}));
  EXPECT_EQ(tail.warnings, (Lines{"the line at byte 5 of \"" + transcripts.dir.file("claude/projects/-w/t.jsonl").string() +
                                  "\" passed over: longer than " + std::to_string(kAgentLineBytes) + " bytes"}));

  // A link an agent put in place of a listed file is not followed, and a pipe is not waited on.
  const AgentFile listed = transcripts.file("t.jsonl", "one\n");
  const std::filesystem::path at = transcripts.dir.file("claude/projects/-w/t.jsonl");
  std::filesystem::remove(at);
  std::filesystem::create_symlink(transcripts.dir.write("secret", "key\n"), at);
  EXPECT_TRUE(read_all(listed).lines.empty());
  std::filesystem::remove(at);
  ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
  EXPECT_TRUE(read_all(listed).lines.empty());
  std::filesystem::remove(at);
  EXPECT_TRUE(read_all(listed).lines.empty());
  EXPECT_TRUE(transcripts.listed().empty());
}

// Only the span asked for is read: a head ends its last line where it falls, a tail begins at
// the first whole line within it, and a reading within a budget stops at the file's share and
// at what the pass has left, and says so.
TEST(AgentFileLines, OnlyTheSpanAskedForIsRead) {
  const std::string text = "abc\ndefgh\nij\n";  // 13 bytes, the second line at 4, the third at 10
  struct Case {
    const char* name;
    AgentFileSpan span;
    Lines lines;
  } cases[] = {
      {"a head", AgentFileSpan::head(7), {"abc", "def"}},
      {"a tail beginning inside a line", AgentFileSpan::tail(5), {"ij"}},
      {"a tail beginning at a line end", AgentFileSpan::tail(4), {"ij"}},
      {"a tail beginning at a line", AgentFileSpan::tail(3), {"ij"}},
      {"a tail holding no whole line", AgentFileSpan::tail(2), {}},
      {"a tail past the file", AgentFileSpan::tail(100), {"abc", "defgh", "ij"}},
  };
  Transcripts transcripts;
  const AgentFile file = transcripts.file("t.jsonl", text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(file, c.span);
    EXPECT_EQ(read.lines, c.lines);
    EXPECT_TRUE(read.warnings.empty());
  }

  const std::string quoted = "\"" + file.path().string() + "\"";
  TranscriptBudget budget(10, 7);
  const Read first = read_all(file, AgentFileSpan::within(budget));
  EXPECT_EQ(first.lines, (Lines{"abc", "def"}));
  EXPECT_EQ(first.warnings, (Lines{quoted + " read to byte 7 of 13: the loop reads at most 7 bytes of one agent's file"}));
  EXPECT_EQ(budget.left(), 3u);
  const Read second = read_all(file, AgentFileSpan::within(budget));
  EXPECT_EQ(second.lines, (Lines{"abc"}));
  EXPECT_EQ(second.warnings, (Lines{quoted + " read to byte 3 of 13: the pass's 10 bytes for agents' files are spent"}));
  const Read spent = read_all(file, AgentFileSpan::within(budget));
  EXPECT_TRUE(spent.lines.empty());
  EXPECT_EQ(spent.warnings, (Lines{quoted + " read to byte 0 of 13: the pass's 10 bytes for agents' files are spent"}));
  // A tail within a budget takes no more than it has left, and says so where that cut it.
  TranscriptBudget tails(6);
  const Read tail = read_all(file, AgentFileSpan::tail_within(5, tails));
  EXPECT_EQ(tail.lines, (Lines{"ij"}));
  EXPECT_TRUE(tail.warnings.empty());
  EXPECT_EQ(tails.left(), 1u);
  const Read cut = read_all(file, AgentFileSpan::tail_within(5, tails));
  EXPECT_TRUE(cut.lines.empty());
  EXPECT_EQ(cut.warnings, (Lines{quoted + " read from byte 12 of 13: the 6 bytes allowed for these agents' files are spent"}));
  EXPECT_EQ(tails.left(), 0u);
  // A file within its share and the pass's is read whole, silently.
  TranscriptBudget room;
  const Read whole = read_all(file, AgentFileSpan::within(room));
  EXPECT_EQ(whole.lines, (Lines{"abc", "defgh", "ij"}));
  EXPECT_TRUE(whole.warnings.empty());
  EXPECT_EQ(room.left(), kAgentPassBytes - text.size());
}

TEST(AgentFileLines, AValueIsBuiltOnlyWithinTheLineBudget) {
  std::string many = "[";
  for (std::size_t i = 0; i <= records::kMaxJsonLineValues; ++i) many += i ? ",0" : "0";
  many += "]";
  EXPECT_EQ(agent_line_json("{\"a\": [1, 2]}"), (nlohmann::json{{"a", {1, 2}}}));
  EXPECT_EQ(agent_line_json(many), std::nullopt);
  EXPECT_EQ(agent_line_json("{\"a\": broken"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
