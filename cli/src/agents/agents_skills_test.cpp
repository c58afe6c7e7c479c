// The carried skills against this build's registry, the citation checks, and the install with
// its record, its states and its refusals.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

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

// Two groups of tests work here. The first feeds skill texts straight to check_skill and to small
// text scanners, reaching the skills by their position in embedded_skills(), so a skill added or
// moved shifts the indices and tables used below. The second runs install_skills through a fixture
// with a home folder of its own, then reads the JSON result through data() and the files on disk.
// That home lasts for one test, so a later run in it meets what earlier runs left behind.
TEST(CarriedSkills, EveryOnePassesTheChecksOfThisBuild) {
  const SkillRegistry registry = build_skill_registry();
  // The count is pinned so that adding or dropping a skill has to be done knowingly; the install
  // test expects the same 17.
  EXPECT_EQ(embedded_skills().size(), 17u);
  for (const EmbeddedSkill& skill : embedded_skills()) {
    SCOPED_TRACE(skill.name);
    // Comparing with an empty list, rather than asking whether the result is empty, makes a
    // failure print the problems themselves.
    EXPECT_EQ(check_skill(skill.name, skill.text, registry), std::vector<std::string>{});
    EXPECT_TRUE(skill.text.starts_with("---\nname: tavrel-" + std::string(skill.name) + "\ndescription: "));
    EXPECT_TRUE(skill.text.ends_with("\n"));
  }
}

// Each skill leads through its own area: it cites every top-level command of that area (as
// "`tavrel <word>" followed by a blank or the closing backtick) and names every tool of it.
TEST(CarriedSkills, EachCoversTheCommandsAndToolsOfItsArea) {
  // A skill's name as the build carries it, without the "tavrel-" prefix, then the first words of
  // the commands it must cite and the full names of the tools it must mention.
  struct Case {
    std::string_view skill;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> tools;
  };
  // The rows stand in the order of embedded_skills(), since both are walked with one index: admin
  // is 0, ci is 2, evals is 6, gitlab is 8 and workstation is 16. A new skill needs its row at the
  // matching place.
  const Case cases[] = {
      {"admin",
       {"whoami", "login", "admin", "links", "support", "doctor", "vm"},
       {"admin_invite", "admin_extend", "admin_offboard", "admin_lab_groups_list", "links_list", "support_list", "support_run"}},
      {"apps",
       {"whoami", "describe", "login", "ops", "docs", "data", "try", "ws", "changes", "logs", "apps", "fleet", "fix", "installers", "recipes", "sites"},
       {"ops_capacity", "docs_page", "data_packs_list", "try_start", "try_show", "try_check", "ws_windows_status", "ws_windows_attach", "ws_windows_deploy", "ws_windows_deploy_status", "changes_timeline", "logs_query", "apps_list", "apps_show", "fleet_files", "apps_events", "apps_timeline", "apps_migrations_issue", "deps_graph", "deps_show", "deps_closure", "fleet_objects", "fleet_object", "fleet_schemas", "fleet_sources", "fleet_object_set", "fleet_object_new", "installers_show", "recipes_new_version", "fleet_place_list", "fleet_place_show", "fleet_place_set", "sites_map", "fleet_roles", "fleet_adopt", "fleet_lab_machines", "fleet_lab_machine_create", "fleet_environments", "fleet_environment", "fleet_versions", "fleet_plan", "fleet_change_request", "fleet_change_show", "fleet_change_list", "fleet_change_process", "fleet_change_reject", "fleet_change_cancel", "fleet_change_retry", "fleet_calendar", "fleet_change_move", "fleet_secrets", "ops_describe", "ops_overview", "ops_run_show", "ops_run_start", "ops_run_cancel", "ws_windows_detach"}},
      {"ci",
       {"whoami", "login", "ci", "changes", "alerts"},
       {"ci_failures", "changes_timeline", "alerts_list"}},
      {"data",
       {"whoami", "login", "describe", "ops", "data"},
       {"ops_capacity", "data_packs_list", "data_use", "data_current", "data_room_status", "data_backups", "data_room_up", "data_learn", "data_push", "data_room_down"}},
      {"delivery",
       {"work", "dev", "share", "mr", "fleet", "logs"},
       {"work_targets", "share_status", "mr_show"}},
      {"dev",
       {"work", "vm", "dev", "catalog", "mcp", "doctor", "login", "ops", "up", "env", "develop", "down", "push", "ruriva", "regenerate", "observability", "logs"},
       {"dev_manifest", "ops_capacity", "env_list", "env_start", "env_show", "env_touch", "env_route_set", "env_route_remove", "env_config", "develop_builds", "env_stop", "env_remove", "env_recreate", "ruriva_login", "observability_describe", "logs_hits", "logs_query"}},
      {"evals",
       {},
       {}},
      {"fix-a-finding",
       {"fix", "db"},
       {"fix_ls"}},
      {"gitlab",
       {"whoami", "login", "gitlab", "ops", "describe", "issues", "ci", "changes", "work", "mr", "report"},
       {"gitlab_connect", "ops_capacity", "ci_failures", "work_start", "work_list", "work_remove", "gitlab_status", "gitlab_repos", "gitlab_branches", "gitlab_mrs", "gitlab_disconnect", "mr_open", "mr_show", "report_file", "report_diagnostic"}},
      {"loop",
       {"issues", "whoami", "login"},
       {"issues_status", "issues_gate", "issues_hardening_status", "issues_hardening_close_check"}},
      {"observe",
       {"logs", "metrics", "changes", "alerts", "open", "observability", "health", "agent-runs"},
       {"logs_query", "metrics_query", "changes_timeline", "alerts_list", "open_grafana", "friction_summary", "health_history", "agent_runs_list", "agent_runs_get"}},
      {"ops",
       {"whoami", "login", "ops", "try", "issues"},
       {"ops_capacity", "ops_targets", "try_start"}},
      {"parity",
       {"agents", "update"},
       {}},
      {"sql",
       {"whoami", "login", "describe", "ops", "db"},
       {"db_tables", "db_replication"}},
      {"try",
       {"work", "vm", "whoami", "login", "describe", "ops", "try"},
       {"ops_capacity", "try_list", "try_show", "try_check", "try_extend", "try_reset_data", "try_remove", "try_catalog", "try_capacity", "try_free"}},
      {"workspaces",
       {"whoami", "ws", "login", "ops", "describe", "work", "agents", "labs", "machines", "portal"},
       {"whoami", "ws_list", "ops_capacity", "ws_describe", "ws_start", "ws_ssh", "ws_agent_start", "agents_status", "ws_repos", "ws_repo_add", "ws_worktree_add", "ws_worktree_remove", "ws_credential_add", "ws_hosts", "ws_host_projects", "ws_windows_status", "ws_windows_attach", "ws_windows_detach", "ws_stop", "ws_remove", "ws_windows_describe", "labs_mine", "labs_act", "labs_all", "labs_admin_act", "machines_list", "machines_apps", "portal_setup", "portal_version", "portal_entry"}},
      {"workstation",
       {"doctor", "whoami", "login", "logout", "config", "portal", "setup", "connect", "netbird", "vpn", "ssh-config", "herdr", "git-credential", "update", "components", "changelog", "support", "agents", "profile", "worker", "synthetic", "vm", "logs", "db", "dev", "share"},
       {"portal_setup_devices", "portal_setup_report_device", "setup_git_identity", "setup_plan", "vpn_session", "vpn_status", "vpn_up", "components", "changelog", "support_open", "support_status", "support_close", "agents_status", "profile_get", "profile_sessions", "worker_status", "worker_pause", "worker_resume", "vm_list", "vm_users", "vm_connect", "vm_config_set", "vm_plan", "vm_lines", "vm_update", "vm_rollback", "vm_restore", "vm_db_tables", "vm_db_rows", "vm_db_repair", "vm_db_connect", "vm_db_close", "vm_checkpoint", "share_status", "share_start", "share_stop"}},
  };
  // Looks for the opening backtick, "tavrel " and the word, then judges the character that
  // follows. For "dev" the text "`tavrel develop`" matches up to the "e", which is neither blank
  // nor backtick, so it does not count and the search goes on.
  auto cites = [](std::string_view text, std::string_view word) {
    const std::string start = "`tavrel " + std::string(word);
    // A rejected match must not end the search, because a proper citation may stand further down;
    // starting again one character later finds it.
    for (std::size_t at = text.find(start); at != std::string_view::npos; at = text.find(start, at + 1)) {
      // A match that reaches the end of the text has no next character; the zero stands in for it
      // and is refused like any other wrong character.
      const char next = at + start.size() < text.size() ? text[at + start.size()] : '\0';
      if (next == ' ' || next == '`') return true;
    }
    return false;
  };
  // This has to stop the test, not just fail it: the loop indexes embedded_skills() by the table's
  // size.
  ASSERT_EQ(std::size(cases), embedded_skills().size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const EmbeddedSkill& skill = embedded_skills()[i];
    SCOPED_TRACE(c.skill);
    // Proves that row and skill belong together before the citations are judged; with the order
    // broken, the failures that follow would speak of the wrong skill.
    EXPECT_EQ(skill.name, c.skill);
    // Front matter, an empty line, then the level-one title.
    EXPECT_NE(skill.text.find("\n---\n\n# "), std::string_view::npos);
    // The section searches look for bare "\n" sequences and the install records a digest of these
    // bytes, so a carriage return would disturb both.
    EXPECT_EQ(skill.text.find('\r'), std::string_view::npos);
    for (std::string_view word : c.commands) EXPECT_TRUE(cites(skill.text, word)) << "`tavrel " << word << "`";
    // Both backticks must touch the name, so a mention of `ws_windows_deploy_status` does not pass
    // for `ws_windows_deploy`.
    for (std::string_view tool : c.tools)
      EXPECT_NE(skill.text.find("`" + std::string(tool) + "`"), std::string_view::npos) << tool;
  }
  // The evals skill cites nothing at all: it passes even against an empty registry.
  EXPECT_EQ(check_skill("evals", embedded_skills()[6].text, SkillRegistry{}), std::vector<std::string>{});
}

// The level-two sections stand in their order, none added.
TEST(CarriedSkills, SectionsStandInTheirOrder) {
  // Collects the headings in text order. The blank after the two hashes is part of the search, so
  // deeper levels such as "###" do not match.
  const auto sections = [](std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t at = text.find("\n## "); at != std::string_view::npos; at = text.find("\n## ", at + 1)) {
      const std::size_t end = text.find('\n', at + 1);
      // The four skipped characters are the line break, two hashes and the blank. With "\n##
      // Failures\n" found at 10, the line ends at 22, and 22 - 10 - 4 gives the 8 letters of the
      // heading.
      found.emplace_back(text.substr(at + 4, end - at - 4));
    }
    return found;
  };
  // The index is the skill's place in embedded_skills(); the sections are compared whole, so a
  // missing, extra or reordered heading fails.
  struct Case {
    std::size_t index;
    std::vector<std::string> sections;
  };
  const Case cases[] = {
      {8,
       {"Prerequisites and access boundaries", "Inspect the board and pipeline", "Start work from a GitLab target",
        "Check the connection and pick a target", "Open and follow the merge request", "Common failures",
        "File a tester's finding as an issue", "Send a diagnostic without a GitLab connection"}},
      {16,
       {"Diagnose first", "Repair and join", "Remote help on this PC", "Agents' accounts and profile",
        "A local Windows VM with the site", "sharing the site of the paired local VM", "Failures"}},
  };
  // The name in the trace comes from the skill itself, so a shifted index shows up in the failure
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(embedded_skills()[c.index].name);
    EXPECT_EQ(sections(embedded_skills()[c.index].text), c.sections);
  }

  // The application skill's headings say which scope a section needs: each of the three scopes
  // is named in one, and without those names the sections are the fixed list.
  const std::vector<std::string> apps = sections(embedded_skills()[1].text);
  std::vector<std::string> plain;
  // A set, because several headings may name the same scope and what counts is which scopes occur.
  std::set<std::string> scopes;
  for (const std::string& heading : apps) {
    // Searching from the end takes the last parenthesis, so an earlier one inside the heading
    // stays part of its plain text.
    const std::size_t open = heading.rfind(" (");
    if (open != std::string::npos && heading.ends_with(")")) {
      // For a heading like "Lab machines (admin)" the blank is at 12 and the size is 20: five
      // characters from 14 on give "admin", without either parenthesis.
      scopes.insert(heading.substr(open + 2, heading.size() - open - 3));
      plain.push_back(heading.substr(0, open));
    } else {
      plain.push_back(heading);
    }
  }
  EXPECT_EQ(plain, (std::vector<std::string>{"Prerequisites", "Inspect and run a version",
                                             "Deploy an MR to an owned workspace machine",
                                             "Inspect applications in the fleet", "Inspect fleet definitions",
                                             "Propose a new version of a recipe", "Edit a place",
                                             "Connect a new machine to the fleet", "Lab machines", "External enrollment",
                                             "Change what the fleet runs: deploy or go back", "Operational runs",
                                             "Failures and cleanup"}));
  // Any other closing parenthesis on a heading would be collected as a further scope and fail
  // here.
  EXPECT_EQ(scopes, (std::set<std::string>{"admin", "developer", "operator"}));
}

// Uses a small registry of its own, so the expected problems do not change when the build gains or
// loses commands.
TEST(CarriedSkills, CitationsAndToolsAreReadAsAgentsReadThem) {
  const std::string_view commands[] = {"logs", "vpn status", "vpn up"};
  const std::string_view tools[] = {"vpn_status", "vpn_up"};
  const SkillRegistry registry{commands, tools};
  // The name fits a skill checked as "x", so whatever problem is reported comes from the body that
  // is appended.
  const std::string head = "---\nname: tavrel-x\n---\n";
  struct Case {
    std::string body;
    std::vector<std::string> problems;
  };
  // Commands are checked with or without backticks, and "vpn" alone is refused although "vpn
  // status" is registered. Tools are checked in a "MCP:" list: "MCP logs_query" without the colon,
  // an entry with a blank in it, and `ghost` after the closing parenthesis are all let through. A
  // no-break space after a tool does not end the list, and a repeated citation is reported each
  // time.
  const Case cases[] = {
      {"use tavrel logs --json\n", {}},
      {"the tavrel frobnicate flag\n", {"cites the unregistered command `tavrel frobnicate flag`"}},
      {"`tavrel`-based, tavrel <command> --json, `tavrel vpn status` (MCP: `vpn_status`, `vpn_up`)\n", {}},
      {"tavrel logs (MCP logs_query ...)\n", {}},
      {"tavrel vpn or tavrel nope\n",
       {"cites the unregistered command `tavrel vpn`", "cites the unregistered command `tavrel nope`"}},
      {"(MCP: `vpn status`) and MCP: `tavrel vpn up`\n", {}},
      {"(MCP: `vpn_down` | `vpn_up`) then `ghost`\n", {"cites the unregistered MCP tool `vpn_down`"}},
      {"(MCP: `vpn_up`\u00a0, `vpn_down`)\n", {"cites the unregistered MCP tool `vpn_down`"}},
      {"tavrel nope\ntavrel nope\n",
       {"cites the unregistered command `tavrel nope`", "cites the unregistered command `tavrel nope`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The lists are compared in order, so problems must come out in the order in which the text
    // raises them.
    EXPECT_EQ(check_skill("x", head + c.body, registry), c.problems);
  }
  // Without the "---" lines this is the sole problem reported, although the name itself would fit.
  EXPECT_EQ(check_skill("y", "name: tavrel-y\n", registry), std::vector<std::string>{"no frontmatter"});
  // The same head that passes as "x" is refused as "y": the name in the front matter must follow
  // the name the skill is checked under.
  EXPECT_EQ(check_skill("y", head, registry), std::vector<std::string>{"its name is not tavrel-y"});
}

// The question is strictly newer: an equal version must answer no, or a build would refuse to
// install over its own skills.
TEST(CarriedSkills, VersionsCompareAsDottedNumbers) {
  // "0.1" is not older in effect, just shorter: its missing third part counts like a zero, which
  // makes it equal to 0.1.0. The "x" in "0.x.9" does not lift that version above 0.1, whatever
  // follows it.
  for (const char* older : {"0.1.0", "0.0.9", "0.1", "0.x.9"}) EXPECT_FALSE(is_newer_skills_version(older, "0.1.0")) << older;
  for (const char* newer : {"0.1.1", "0.2", "1", "0.1.0.1", "+1"}) EXPECT_TRUE(is_newer_skills_version(newer, "0.1.0")) << newer;
}

// Runs the install in this process against a home folder under the test's temporary folder. The
// folder and the environment live as long as the fixture, while the context is built anew for each
// run.
class SkillsInstallTest : public ::testing::Test {
 protected:
  // Clears the captured output first, so data() sees the result of the latest run alone. The
  // environment is built here and not once per test, which is what lets a test set or unset a
  // variable between two runs.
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
  // The usual case: this build's own skills and registry. The longer form exists for tests that
  // hand in a different registry.
  Outcome run(AgentsSkills options = {}) { return run(options, embedded_skills(), build_skill_registry()); }
  // Parses the output afresh on each call and throws when it is not JSON, so call it after a run
  // that has printed its result.
  json data() const { return json::parse(out_.text())["data"]; }
  // The same place the tests reach as "home/.claude/skills" through env_.temp(); it does not
  // follow CLAUDE_CONFIG_DIR.
  fs::path folder() const { return env_.home() / ".claude" / "skills"; }

  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
};

TEST_F(SkillsInstallTest, InstallsAllWithTheRecordAndChecksThemAfterwards) {
  // The second option asks for a check without writing, the third forces the install over edited
  // files.
  auto check = run({std::nullopt, true, false});
  ASSERT_TRUE(check);
  // Stale or missing skills are not an error of the check: it succeeds and carries 11 as its
  // value, where an up-to-date folder gives 0.
  EXPECT_EQ(*check, 11);
  EXPECT_EQ(data()["skills"][0], (json{{"skill", "tavrel-admin"}, {"state", "missing"}}));
  EXPECT_FALSE(fs::exists(folder())) << "--check writes nothing";

  auto installed = run();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(data()["installed"], 17);
  const std::string record = env_.temp().read("home/.claude/skills/.tavrel-skills.json");
  EXPECT_EQ(json::parse(record)["version"], "0.1.0");
  // The record keeps a digest of the text as installed, which is what later tells an edited file
  // from one an older build wrote.
  EXPECT_EQ(json::parse(record)["skills"]["tavrel-ci"], sha256_hex(embedded_skills()[2].text));
  EXPECT_TRUE(record.ends_with("}\n"));
  // With check and force both set it is still a check, and it must find nothing left to do.
  auto again = run({std::nullopt, true, true});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(data()["current"], true);
}

TEST_F(SkillsInstallTest, EditedSkillsNeedForceAndOlderInstallsAreReplaced) {
  // A full install first, so that the files and the record exist and can then be altered one by
  // one.
  ASSERT_TRUE(run());
  // What an older build installed: the record holds the digest of the file as it stands.
  const std::string old_text = "---\nname: tavrel-ci\n---\nold\n";
  env_.temp().write("home/.claude/skills/tavrel-ci/SKILL.md", old_text);
  json record = json::parse(env_.temp().read("home/.claude/skills/.tavrel-skills.json"));
  // File and record now agree with each other but not with this build's text, which makes the
  // skill outdated. tavrel-admin, changed below, no longer matches its recorded digest and so
  // counts as modified.
  record["skills"]["tavrel-ci"] = sha256_hex(old_text);
  env_.temp().write("home/.claude/skills/.tavrel-skills.json", record.dump());
  env_.temp().write("home/.claude/skills/tavrel-admin/SKILL.md", "edited here\n");
  ASSERT_TRUE(run({std::nullopt, true, false}));
  EXPECT_EQ(data()["skills"][0]["state"], "modified");
  EXPECT_EQ(data()["skills"][2]["state"], "outdated");

  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  // The outdated tavrel-ci is not named: a file that still matches its record may be replaced
  // without force.
  EXPECT_EQ(refused.error().message, "not overwriting skills that were edited here: tavrel-admin");
  EXPECT_EQ(*refused.error().data, (json{{"modified", {"tavrel-admin"}}}));
  // The refusal must leave the edited text as it was; the forced run below is what replaces it.
  EXPECT_EQ(env_.temp().read("home/.claude/skills/tavrel-admin/SKILL.md"), "edited here\n");
  ASSERT_TRUE(run({std::nullopt, false, true}));
  EXPECT_EQ(env_.temp().read("home/.claude/skills/tavrel-admin/SKILL.md"), embedded_skills()[0].text);
}

TEST_F(SkillsInstallTest, RefusalsComeBeforeAnythingIsWritten) {
  // "0.2" has fewer parts than this build's 0.1.0 but is newer by its second number, so the
  // install must stop rather than go back.
  env_.temp().write("home/.claude/skills/.tavrel-skills.json", R"({"version": "0.2", "skills": {}})");
  auto newer = run();
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().code, 5);
  EXPECT_EQ(newer.error().message, "the skills in " + folder().string() + " come from tavrel 0.2, newer than this 0.1.0");

  // A registry that lacks one cited command refuses every skill, with the problems.
  std::vector<std::string_view> commands(build_skill_registry().commands.begin(), build_skill_registry().commands.end());
  std::erase(commands, std::string_view("ci failures"));
  // The record of 0.2 is still in place, yet the outcome is code 1 and not 5: the citations are
  // judged before the installed version is.
  auto broken = run({}, embedded_skills(), SkillRegistry{commands, build_skill_registry().tools});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, 1);
  EXPECT_EQ(broken.error().next, "tavrel update");
  const json refused = broken.error().data->at("refused");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0]["skill"], "tavrel-ci");
  EXPECT_EQ(refused[0]["problems"][0], "cites the unregistered command `tavrel ci failures`");
  // tavrel-admin comes before tavrel-ci in the list, so its absence shows that the checks finish
  // before the first skill is written.
  EXPECT_FALSE(fs::exists(folder() / "tavrel-admin"));

  env_.unset("HOME");
  auto nowhere = run();
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "no HOME: say where with --dir");
  // HOME is still unset here: CLAUDE_CONFIG_DIR is enough by itself, and the skills go into its
  // "skills" folder with no ".claude" between. The newer record lies in the other folder and does
  // not get in the way.
  env_.set("CLAUDE_CONFIG_DIR", env_.temp().file("claude").string());
  ASSERT_TRUE(run());
  EXPECT_TRUE(fs::exists(env_.temp().file("claude/skills/tavrel-sql/SKILL.md")));
}

#ifndef _WIN32
// Nothing is read or written through a link in the skills folder, whoever put it there: a link
// at a skill's folder stops the install with its name, and one at a skill's file, at a name a
// temporary file could take, or at the record is never followed (the file it leads to keeps its
// bytes, and a link at a file's own name is replaced by the file).
TEST_F(SkillsInstallTest, NothingGoesThroughALinkInTheSkillsFolder) {
  // The target lies outside the skills folder, so a change to it can come about through a link
  // alone.
  const fs::path mine = env_.temp().file("outside/SKILL.md");
  struct Case {
    const char* name;
    std::string link;  // below the skills folder
    fs::path to;
    bool installed;
  };
  // A link in place of a whole skill folder stops the install, since writing below it would land
  // outside. In the other rows the install goes on and must leave the target alone.
  const Case cases[] = {
      {"a skill's folder", "tavrel-dev", mine.parent_path(), false},
      {"a skill's file", "tavrel-admin/SKILL.md", mine, true},
      {"the temporary's old name", "tavrel-admin/SKILL.tmp" + std::to_string(::getpid()), mine, true},
      {"the record", ".tavrel-skills.json", mine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the links of the previous round without following them, so the target outside
    // survives the cleanup.
    fs::remove_all(folder());
    env_.temp().write("outside/SKILL.md", "mine\n");
    // For a link deeper down this makes the real skill folder around it; for the link named
    // tavrel-dev it makes just the skills folder.
    fs::create_directories((folder() / c.link).parent_path());
    fs::create_symlink(c.to, folder() / c.link);
    auto installed = run();
    EXPECT_EQ(installed.has_value(), c.installed) << (installed ? "" : installed.error().message);
    if (!installed) {
      EXPECT_EQ(installed.error().code, 1);
      EXPECT_EQ(installed.error().message, folder().string() + ": tavrel-dev is a link, and nothing is written through it");
    } else if (c.link != "tavrel-admin/SKILL.tmp" + std::to_string(::getpid())) {
      EXPECT_FALSE(fs::is_symlink(folder() / c.link));
    }
    EXPECT_EQ(env_.temp().read("outside/SKILL.md"), "mine\n");
    // Counts the entries beside the target: a file newly created through the folder link would
    // make it two, even with the old bytes unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(mine.parent_path()), fs::directory_iterator()), 1);
  }
}

// A write the system stops, here at the file-size limit, fails with the folder and the system's
// own cause; the child reports what the install said.
TEST_F(SkillsInstallTest, AWriteTheSystemStopsNamesItsCause) {
  // In this style the child is forked and runs the statement directly, with the fixture as it
  // stands.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto install_past_the_limit = [this] {
    // By default this signal ends the process at the first write past the limit. Ignored, it lets
    // the write fail with an error the install can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // The current limits are read first so that the hard limit stays as it is; the soft one can
    // then be raised again without privileges.
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t before = limit.rlim_cur;
    // The limit holds for the size of each file in bytes, and 64 is too little for a skill's text.
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &limit);
    auto outcome = run();
    // The report goes to a file too: the limit goes back first.
    limit.rlim_cur = before;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::fprintf(stderr, "[%s]\n", outcome ? "written" : outcome.error().message.c_str());
    // Ends the child at once, without exit handlers or static destructors. The line above is
    // already out, because stderr is not buffered.
    std::_Exit(outcome ? 0 : outcome.error().code);
  };
  // The closing bracket in the pattern pins the system's cause to the very end of the message,
  // right after the folder.
  EXPECT_EXIT(install_past_the_limit(), ::testing::ExitedWithCode(1), "/\\.claude/skills: File too large\\]");
}
#endif

}  // namespace
}  // namespace tavrel
