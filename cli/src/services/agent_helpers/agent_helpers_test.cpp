#include "cli/src/services/agent_helpers/agent_helpers.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(OrphanAgents, ProgramFolderAndAncestryDecide) {
  OrphanContext context;
  context.agent_programs = {"claude", "codex"};
  context.worktree_roots = {"/src/app.worktrees/"};
  context.excluded_roots = {"/src/app.worktrees/keep"};
  context.pane_pids = {50};
  context.parents = {{10, 1}, {11, 50}, {12, 11}, {13, 13}};
  struct Case {
    std::string command;
    std::int32_t pid;
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"/usr/local/bin/claude --resume", 10, "/src/app.worktrees/w1", "claude"},
      {"node /opt/codex.js", 10, "/src/app.worktrees/w1", std::nullopt},
      {"node /opt/codex", 10, "/src/app.worktrees/w1", "codex"},
      {"python3 -u /opt/claude", 10, "/src/app.worktrees/w1/sub", "claude"},
      {"sh -c claude", 10, "/src/app.worktrees/w1", "claude"},
      {"sh -c 'claude'", 10, "/src/app.worktrees/w1", std::nullopt},
      {"python claude", 10, "/src/app.worktrees/w1", "claude"},
      {"pytho claude", 10, "/src/app.worktrees/w1", std::nullopt},
      {"vim claude", 10, "/src/app.worktrees/w1", std::nullopt},
      {"claude", 10, "/src/other/w1", std::nullopt},
      {"claude", 10, "/src/app.worktrees-2/w1", std::nullopt},
      {"claude", 10, "/src/app.worktrees/keep/x", std::nullopt},
      {"claude", 10, std::nullopt, std::nullopt},
      {"claude", 12, "/src/app.worktrees/w1", std::nullopt},  // its parent's parent is a pane
      {"claude", 13, "/src/app.worktrees/w1", "claude"},      // its own parent: the top
      {"claude", 99, "/src/app.worktrees/w1", "claude"},      // no parent known: the top
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.pid));
    const auto orphan = match_orphan_agent(context, ProcessEntry{c.pid, 0, c.command, c.folder, 7});
    EXPECT_EQ(orphan ? std::optional(orphan->program) : std::nullopt, c.program);
    if (orphan) {
      EXPECT_EQ(orphan->flags, 7);
    }
  }
}

TEST(OrphanAgents, TheAncestryWalkStopsAfterSixtyFourStepsAndOnACycle) {
  OrphanContext context;
  context.agent_programs = {"claude"};
  context.worktree_roots = {"/w"};
  for (std::int32_t pid = 100; pid < 200; ++pid) context.parents[pid] = pid + 1;
  context.parents[200] = 1;
  auto match = [&](std::int32_t pid) { return match_orphan_agent(context, ProcessEntry{pid, 0, "claude", "/w/a", 0}); };
  EXPECT_FALSE(match(100)) << "a chain of 100 steps is not followed to its top";
  EXPECT_TRUE(match(140)) << "61 steps reach the top";
  context.parents[300] = 301;
  context.parents[301] = 300;
  EXPECT_FALSE(match(300));
}

TEST(InstallerLines, MembersShowAsShortTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {installer_task_line(json{{"name", "sync"}, {"schedule", {{"kind", "every"}, {"value", "5m"}}}, {"account", "svc"}}),
       "sync: every 5m as svc"},
      {installer_task_line(json{{"name", "boot"}, {"schedule", {{"kind", "at_startup"}}}, {"account", nullptr},
                                {"enabled", false}}),
       "boot: at startup as - (disabled)"},
      {installer_task_line(json{{"name", "n"}, {"schedule", {{"kind", "daily"}, {"value", "02:00"}}}, {"enabled", true}}),
       "n: daily at 02:00 as -"},
      {installer_task_line(json{{"name", "n"}, {"schedule", {{"kind", "weekly"}, {"value", 3}}}}), "n: 3 as -"},
      {installer_list_line(json(4)), "- 4"},
      {installer_requirement_text(json{{"name", "db"}, {"range", ">=2"}}), "db (>=2)"},
      {installer_requirement_text(json{{"name", "db"}, {"range", 2}}), "db"},
      {installer_requirement_text(json::object()), "-"},
      {installer_requirement_text(json("db")), "-"},
      {installer_status_label(json("not_published")), "NOT PUBLISHED"},
      {installer_status_label(json("published")), "published"},
      {installer_status_label(json(3)), "3"},
      {installer_joined_list(json{"a", 1, "b"}), "a, b"},
      {installer_joined_list(json("a")), ""},
      // The fleet's texts stay on their line: a line break or a terminal escape is no line of its own.
      {installer_task_line(json{{"name", "a\nb"}, {"schedule", {{"kind", "every"}, {"value", "5m\x1b[2J"}}}}),
       "a b: every 5m?[2J as -"},
      {installer_list_line(json("x\ny")), "- x y"},
      {installer_requirement_text(json{{"name", "db\r"}, {"range", ">=2\n"}}), "db  (>=2 )"},
      {installer_joined_list(json{"a\nb", "c"}), "a b, c"},
      {probe_row_text(json{{"name", "db"}, {"kind", "tcp"}, {"address", nullptr}}), "db: tcp -"},
      {probe_row_text(json{{"name", "web"}, {"kind", "http"}, {"address", 8080}}), "web: http 8080"},
      {probe_row_text(json(1)), "-: - -"},
      {probe_row_text(json{{"name", "db\nfake: row"}, {"kind", "tcp"}, {"address", "h:1"}}), "db fake: row: tcp h:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.want);
}

TEST(JournalAndGate, FieldsMustHaveTheirTypes) {
  const json round = {{"event", "ci_fix_round"}, {"project", "g/app"}, {"iid", 7}, {"head", "abc"}};
  EXPECT_TRUE(is_ci_fix_round_event(round, "g/app", 7, "abc"));
  EXPECT_FALSE(is_ci_fix_round_event(round, "g/app", 7, "def"));
  json text_iid = round;
  text_iid["iid"] = "7";
  EXPECT_FALSE(is_ci_fix_round_event(text_iid, "g/app", 7, "abc"));
  EXPECT_TRUE(is_conflict_round_event(json{{"event", "conflict_round"}, {"project", "g/app"}, {"iid", 7}}, "g/app", 7));

  const std::string summary =
      R"({"tools": {"lizard": {"status": "skipped", "total": 12}, "jscpd": {"total": 3}, "x": {"total": -1}}})";
  EXPECT_EQ(summary_tool_total(summary, "lizard"), std::nullopt);
  EXPECT_EQ(summary_tool_total(summary, "jscpd"), 3u);
  EXPECT_EQ(summary_tool_total(summary, "x"), std::nullopt);
  EXPECT_EQ(summary_tool_total("not json", "jscpd"), std::nullopt);
}

TEST(AgentValues, SmallReadersTakeOnlyWhatIsWellFormed) {
  EXPECT_EQ(json_unix_seconds(json(1700000000)), 1700000000u);
  EXPECT_EQ(json_unix_seconds(json("1700000000")), 1700000000u);
  EXPECT_EQ(json_unix_seconds(json("+5")), 5u);
  EXPECT_EQ(json_unix_seconds(json("2023-11-14T22:13:20Z")), 1700000000u);
  EXPECT_EQ(json_unix_seconds(json(-1)), std::nullopt);
  EXPECT_EQ(json_unix_seconds(json(1.5)), std::nullopt);
  EXPECT_EQ(json_unix_seconds(json("12x")), std::nullopt);
  EXPECT_EQ(name_with_detail("db", json("ro")), "db (ro)");
  EXPECT_EQ(name_with_detail("db", json(1)), std::nullopt);
  EXPECT_EQ(sanitize_identifier("My App.v2_x-y"), "MyAppv2_x-y");
  EXPECT_EQ(virtual_env_of({{"virtual_env", "a"}, {"VIRTUAL_ENV", "b"}, {"VIRTUAL_ENV", "c"}}), "b");

  std::istringstream lines("a\r\nb\nc\r");
  EXPECT_EQ(read_line_trimmed(lines), "a");
  EXPECT_EQ(read_line_trimmed(lines), "b");
  EXPECT_EQ(read_line_trimmed(lines), "c\r");
  EXPECT_EQ(read_line_trimmed(lines), std::nullopt);
  std::istringstream empty("");
  EXPECT_EQ(read_line_trimmed(empty), std::nullopt);

  testing::TempDir dir;
  dir.mkdir("checkout");
  dir.write("file", "x");
  dir.write("site/tavrel_dev_checkout.pth",
            "\n  " + dir.file("checkout").string() + "  \r\n" + dir.file("file").string() + "\n");
  EXPECT_EQ(dev_checkout_folders(dir.file("site")), std::vector<std::filesystem::path>{dir.file("checkout")});
  EXPECT_TRUE(dev_checkout_folders(dir.file("nowhere")).empty());
}

}  // namespace
}  // namespace tavrel
