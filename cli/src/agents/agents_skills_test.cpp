// The carried skills against this build's registry, the citation checks, and the install with
// its record, its states and its refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/agents/skills.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CarriedSkills, EveryOnePassesTheChecksOfThisBuild) {
  const SkillRegistry registry = build_skill_registry();
  EXPECT_EQ(embedded_skills().size(), 17u);
  for (const EmbeddedSkill& skill : embedded_skills()) {
    SCOPED_TRACE(skill.name);
    EXPECT_EQ(check_skill(skill.name, skill.text, registry), std::vector<std::string>{});
    EXPECT_TRUE(skill.text.starts_with("---\nname: tavrel-" + std::string(skill.name) + "\ndescription: "));
    EXPECT_TRUE(skill.text.ends_with("\n"));
  }
}

TEST(CarriedSkills, CitationsAndToolsAreReadAsAgentsReadThem) {
  const std::string_view commands[] = {"logs", "vpn status", "vpn up"};
  const std::string_view tools[] = {"vpn_status", "vpn_up"};
  const SkillRegistry registry{commands, tools};
  const std::string head = "---\nname: tavrel-x\n---\n";
  struct Case {
    std::string body;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"use tavrel logs --json\n", {}},
      {"the tavrel frobnicate flag\n", {"cites the unregistered command `tavrel frobnicate flag`"}},
      {"`tavrel`-based, tavrel <command> --json, `tavrel vpn status` (MCP: `vpn_status`, `vpn_up`)\n", {}},
      {"tavrel logs (MCP logs_query ...)\n", {}},
      {"tavrel vpn or tavrel nope\n",
       {"cites the unregistered command `tavrel vpn`", "cites the unregistered command `tavrel nope`"}},
      {"(MCP: `vpn status`) and MCP: `tavrel vpn up`\n", {}},
      {"(MCP: `vpn_down` | `vpn_up`) then `ghost`\n", {"cites the unregistered MCP tool `vpn_down`"}},
      {"tavrel nope\ntavrel nope\n",
       {"cites the unregistered command `tavrel nope`", "cites the unregistered command `tavrel nope`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(check_skill("x", head + c.body, registry), c.problems);
  }
  EXPECT_EQ(check_skill("y", "name: tavrel-y\n", registry), std::vector<std::string>{"no frontmatter"});
  EXPECT_EQ(check_skill("y", head, registry), std::vector<std::string>{"its name is not tavrel-y"});
}

TEST(CarriedSkills, VersionsCompareAsDottedNumbers) {
  for (const char* older : {"0.1.0", "0.0.9", "0.1", "0.x.9"}) EXPECT_FALSE(is_newer_skills_version(older, "0.1.0")) << older;
  for (const char* newer : {"0.1.1", "0.2", "1", "0.1.0.1", "+1"}) EXPECT_TRUE(is_newer_skills_version(newer, "0.1.0")) << newer;
}

class SkillsInstallTest : public ::testing::Test {
 protected:
  Outcome run(AgentsSkills options, std::span<const EmbeddedSkill> skills, const SkillRegistry& registry) {
    out_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const auto config = env_.config_dir();
    RunContext ctx{output, env, config, services};
    return install_skills(options, ctx, skills, registry);
  }
  Outcome run(AgentsSkills options = {}) { return run(options, embedded_skills(), build_skill_registry()); }
  json data() const { return json::parse(out_.text())["data"]; }
  fs::path folder() const { return env_.home() / ".claude" / "skills"; }

  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
};

TEST_F(SkillsInstallTest, InstallsAllWithTheRecordAndChecksThemAfterwards) {
  auto check = run({std::nullopt, true, false});
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, 11);
  EXPECT_EQ(data()["skills"][0], (json{{"skill", "tavrel-admin"}, {"state", "missing"}}));
  EXPECT_FALSE(fs::exists(folder())) << "--check writes nothing";

  auto installed = run();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(data()["installed"], 17);
  const std::string record = env_.temp().read("home/.claude/skills/.tavrel-skills.json");
  EXPECT_EQ(json::parse(record)["version"], "0.1.0");
  EXPECT_EQ(json::parse(record)["skills"]["tavrel-ci"], sha256_hex(embedded_skills()[2].text));
  EXPECT_TRUE(record.ends_with("}\n"));
  auto again = run({std::nullopt, true, true});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(data()["current"], true);
}

TEST_F(SkillsInstallTest, EditedSkillsNeedForceAndOlderInstallsAreReplaced) {
  ASSERT_TRUE(run());
  // What an older build installed: the record holds the digest of the file as it stands.
  const std::string old_text = "---\nname: tavrel-ci\n---\nold\n";
  env_.temp().write("home/.claude/skills/tavrel-ci/SKILL.md", old_text);
  json record = json::parse(env_.temp().read("home/.claude/skills/.tavrel-skills.json"));
  record["skills"]["tavrel-ci"] = sha256_hex(old_text);
  env_.temp().write("home/.claude/skills/.tavrel-skills.json", record.dump());
  env_.temp().write("home/.claude/skills/tavrel-admin/SKILL.md", "edited here\n");
  ASSERT_TRUE(run({std::nullopt, true, false}));
  EXPECT_EQ(data()["skills"][0]["state"], "modified");
  EXPECT_EQ(data()["skills"][2]["state"], "outdated");

  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "not overwriting skills that were edited here: tavrel-admin");
  EXPECT_EQ(*refused.error().data, (json{{"modified", {"tavrel-admin"}}}));
  EXPECT_EQ(env_.temp().read("home/.claude/skills/tavrel-admin/SKILL.md"), "edited here\n");
  ASSERT_TRUE(run({std::nullopt, false, true}));
  EXPECT_EQ(env_.temp().read("home/.claude/skills/tavrel-admin/SKILL.md"), embedded_skills()[0].text);
}

TEST_F(SkillsInstallTest, RefusalsComeBeforeAnythingIsWritten) {
  env_.temp().write("home/.claude/skills/.tavrel-skills.json", R"({"version": "0.2", "skills": {}})");
  auto newer = run();
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().code, 5);
  EXPECT_EQ(newer.error().message, "the skills in " + folder().string() + " come from tavrel 0.2, newer than this 0.1.0");

  // A registry that lacks one cited command refuses every skill, with the problems.
  std::vector<std::string_view> commands(build_skill_registry().commands.begin(), build_skill_registry().commands.end());
  std::erase(commands, std::string_view("ci failures"));
  auto broken = run({}, embedded_skills(), SkillRegistry{commands, build_skill_registry().tools});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, 1);
  EXPECT_EQ(broken.error().next, "tavrel update");
  const json refused = broken.error().data->at("refused");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0]["skill"], "tavrel-ci");
  EXPECT_EQ(refused[0]["problems"][0], "cites the unregistered command `tavrel ci failures`");
  EXPECT_FALSE(fs::exists(folder() / "tavrel-admin"));

  env_.unset("HOME");
  auto nowhere = run();
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "no HOME: say where with --dir");
  env_.set("CLAUDE_CONFIG_DIR", env_.temp().file("claude").string());
  ASSERT_TRUE(run());
  EXPECT_TRUE(fs::exists(env_.temp().file("claude/skills/tavrel-sql/SKILL.md")));
}

}  // namespace
}  // namespace tavrel
