// The reader of an agent's files hands over every line within the cap, whole however the blocks
// fall, and passes a longer one over with a warning without keeping it.
#include "cli/src/services/connect_shared/agent_lines.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/src/base/records/json_line.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

struct Read {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

Read read_all(const std::filesystem::path& file, std::uint64_t allowance = UINT64_MAX) {
  Read read;
  AgentFileLines lines(file, [&](std::string warning) { read.warnings.push_back(std::move(warning)); }, allowance);
  while (const auto line = lines.next()) read.lines.emplace_back(*line);
  return read;
}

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
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(dir.write("t.jsonl", c.text));
    EXPECT_EQ(read.lines, c.lines);
    ASSERT_EQ(read.warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(read.warnings[0], "line 2 of \"" + dir.file("t.jsonl").string() + "\" passed over: longer than " +
                                      std::to_string(kAgentLineBytes) + " bytes");
    }
  }
  // The allowance ends the last line where it falls.
  EXPECT_EQ(read_all(dir.write("t.jsonl", "abc\ndefgh\nij\n"), 7).lines, (std::vector<std::string>{"abc", "def"}));
  EXPECT_TRUE(read_all(dir.file("missing.jsonl")).lines.empty());
  // A link an agent put in place is not followed, and a pipe is not waited on.
  std::filesystem::create_symlink(dir.write("secret", "key\n"), dir.file("link.jsonl"));
  EXPECT_TRUE(read_all(dir.file("link.jsonl")).lines.empty());
  ASSERT_EQ(mkfifo(dir.file("pipe.jsonl").c_str(), 0600), 0);
  EXPECT_TRUE(read_all(dir.file("pipe.jsonl")).lines.empty());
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
