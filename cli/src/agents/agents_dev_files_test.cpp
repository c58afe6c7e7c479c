// The development agents' files written into a real git checkout with fake agent programs on
// PATH, then taken back by `agents unlink`.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/agents/agents.hpp"
#include "cli/src/agents/dev_agent_files.hpp"
#include "cli/src/agents/integration.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "testing/agents_fixture.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the agents' configuration into a real git clone and takes it back with the unlink
// command, against scripted agent programs. The constructor prepares the clone, six agents and
// their answers; a test then changes answers or files, calls write_files() or unlink(), and checks
// the returned JSON, the checkout and config/agents-added.json. That record joins the two halves:
// the writing step notes paths and digests in it, and unlink decides from them what to take back.
// write_files() also leaves the number of warnings of its latest run in warnings_.
class DevAgentFilesTest : public ::testing::Test {
 protected:
  DevAgentFilesTest() {
    testing::require_program("git");
    testing::set_git_identity(env_);
    agents_.emplace(env_);
    checkout_ = testing::make_project_clone(env_, "shop", env_.temp().file("shop"));
    for (const char* name : {"claude", "codex", "gemini", "opencode", "agy", "hermes"}) install(name);
    // An answer's key is the program and its arguments joined by dots, so this one is for
    // `opencode --version`. A version that starts with 1 puts the server directly under "mcp" in
    // opencode.json.
    answer("opencode.--version", "v1.4.2\n");
    // Hermes starts empty: no project in its list, and exit 1 for the server's command, so the
    // first run has both a project and a server to add.
    answer("hermes.project.list.--all", "");
    answer("hermes.project.create", "Created project tavrel-shop (p9)\n");
    answer("hermes.config.get.mcp_servers.tavrel.command", "", 1);
  }

  void install(const std::string& name) { agents_->install(name); }
  void answer(const std::string& key, const std::string& out, int exit = 0) { agents_->answer(key, out, exit); }

  // One development run's agent step: its args, and the warnings it wrote.
  json write_files(std::chrono::milliseconds lock_limit = kAgentsAddedLockLimit) {
    StringWriter out, err;
    // JSON mode, because the loop below parses each line of the output as a JSON value of its own.
    Output output(out, err, true);
    // Built anew on each call, so what a test has changed in env_ since the last run takes effect.
    const Env env = env_.build();
    LocalRunner runner(env);
    write_agent_tool_configs(output, env, runner, env_.config_dir(), checkout_, {}, "shop", lock_limit);
    json step;
    warnings_ = 0;
    std::size_t start = 0;
    const std::string text = out.text();
    // Relies on the last line ending in a newline too: for "{}\n{}\n" the lines start at 0 and 3,
    // and the walk stops at 6, the size of the text. When no line has the key dev.agents, the step
    // returned stays null.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const json line = json::parse(text.substr(start, end - start));
      if (line.value("key", "") == "dev.agents") step = line["args"];
      if (line.value("type", "") == "warning") ++warnings_;
      start = end + 1;
    }
    return step;
  }

  // Goes through the real grammar, so that run_agents_command gets its matches as a parsed command
  // line gives them. The text is filled in for a failed outcome as well, since it is read after
  // the command has returned and before the outcome is handed on.
  Outcome unlink(std::string& text) {
    grammar::Command root("tavrel");
    grammar::Command agents("agents", "Agents");
    add_agents_grammar(agents);
    root.with_subcommand(std::move(agents.requiring_subcommand()));
    const std::vector<std::string> args = {"agents", "unlink"};
    grammar::Parsed parsed;
    // parse returns an error or nothing, so an empty result is the success here.
    EXPECT_FALSE(grammar::parse(root, args, parsed));
    StringWriter out, err;
    Output output(out, err, false);
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const auto config = env_.config_dir();
    RunContext ctx{output, env, config, services};
    auto outcome = run_agents_command(*parsed.matches.subcommand(), ctx);
    text = out.text();
    return outcome;
  }

  // For use after a run that has saved the record: the parsed value is taken as present.
  json record() const { return *records::parse_json_value(env_.temp().read("config/agents-added.json")); }

  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  std::optional<testing::FakeAgents> agents_;  // after set_git_identity, whose PATH it replaces
  fs::path checkout_;
  int warnings_ = 0;
};

// Relative to the checkout's root. No Cursor file is among them, since the constructor does not
// install cursor-agent.
const std::vector<std::string> kWritten = {"AGENTS.md", "CLAUDE.md", ".mcp.json", ".codex/config.toml",
                                           "GEMINI.md", ".gemini/settings.json", "opencode.json"};

TEST_F(DevAgentFilesTest, EachInstalledAgentGetsItsFilesOnceAndEachIsRecordedAndKeptOutOfGit) {
  const json step = write_files();
  EXPECT_EQ(step["conflicts"], json::array());
  EXPECT_EQ(step["unsupported"], json::array({"agy"}));
  EXPECT_EQ(step["claude"], true);
  EXPECT_EQ(step["hermes_project"], (json{{"state", "created"}, {"slug", "tavrel-shop"}, {"id", "p9"}, {"active", true}}));
  const std::string exclude = env_.temp().read("shop/.git/info/exclude");
  for (const std::string& name : kWritten) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(checkout_ / name));
    // The leading slash ties the pattern to the root of the checkout, so that a file of the same
    // name deeper in the project is not hidden from git with it.
    EXPECT_NE(exclude.find("/" + name + "\n"), std::string::npos);
  }
  EXPECT_EQ(json::parse(env_.temp().read("shop/.mcp.json")),
            (json{{"mcpServers", {{"tavrel", {{"args", {"mcp"}}, {"command", "tavrel"}}}}}}));
  EXPECT_EQ(json::parse(env_.temp().read("shop/opencode.json"))["mcp"]["tavrel"],
            (json{{"command", {"tavrel", "mcp"}}, {"type", "local"}}));
  EXPECT_EQ(env_.temp().read("shop/.codex/config.toml"), "\n[mcp_servers.tavrel]\ncommand = \"tavrel\"\nargs = [\"mcp\"]\n");
  // 55 is the length of the marker line's text; what follows it in the file is not compared.
  EXPECT_EQ(env_.temp().read("shop/AGENTS.md").substr(0, 55), "<!-- tavrel: generated from the application catalog -->");

  const json added = record()["agents"];
  EXPECT_EQ(added["hermes"]["servers"], json::array({"tavrel"}));
  EXPECT_EQ(added["hermes"]["projects"][0]["id"], "p9");
  const json claude_files = added["claude"]["files"];
  ASSERT_EQ(claude_files.size(), 2u);
  EXPECT_EQ(claude_files[1]["path"], (checkout_ / ".mcp.json").string());
  // The digest is of the bytes on disk. Unlink compares it with the file's later content to tell
  // an untouched file from an edited one.
  EXPECT_EQ(claude_files[1]["sha256"], sha256_hex(env_.temp().read("shop/.mcp.json")));
  EXPECT_EQ(added["notes"]["files"].size(), 1u);

  // A second run finds everything current.
  const std::string before = env_.temp().read("config/agents-added.json");
  // These answers describe what the first run left behind: the server is set and the project holds
  // this checkout. With the constructor's answers hermes would still look empty to the second run.
  answer("hermes.config.get.mcp_servers.tavrel.command", "tavrel\n");
  answer("hermes.project.list.--all", "* tavrel-shop  Tavrel Shop  [1 folder(s)]\n");
  answer("hermes.project.show.tavrel-shop", "tavrel-shop\nfolders:\n  " + checkout_.string() + "\n");
  const json again = write_files();
  EXPECT_EQ(again["conflicts"], json::array());
  EXPECT_EQ(again["hermes_project"], (json{{"state", "reused"}, {"slug", "tavrel-shop"}}));
  // Compared as bytes, so a second entry for the same file or project would show here.
  EXPECT_EQ(env_.temp().read("config/agents-added.json"), before);

  // A parser from outside the program judges the TOML, since the text comparison above would also
  // pass for text that is not valid. tomllib reads from a binary stream, hence 'rb'.
  const fs::path python = testing::require_program("python3");
  LocalRunner runner(env_.build());
  auto toml = runner.run_program(python.string(), {"-c", "import sys, tomllib; tomllib.load(open(sys.argv[1], 'rb'))",
                                                   (checkout_ / ".codex/config.toml").string()});
  ASSERT_TRUE(toml);
  EXPECT_TRUE(toml->success) << toml->stderr_text;
}

TEST_F(DevAgentFilesTest, ExistingFilesAreNeverRewrittenAndTrackedOrLinkedOnesAreConflicts) {
  const Env env = env_.build();
  // Each file meets another obstacle: AGENTS.md is tracked by git, .codex/config.toml and
  // .mcp.json already hold other settings, and .cursor is a link that leads out of the checkout.
  env_.temp().write("shop/AGENTS.md", "the project's own\n");
  testing::git_in(checkout_, env, {"add", "AGENTS.md"});
  testing::git_in(checkout_, env, {"commit", "-q", "-m", "agents"});
  const std::string toml = "# mine\n[model]\nname = \"x\"\n";
  env_.temp().write("shop/.codex/config.toml", toml);
  env_.temp().write("shop/.mcp.json", R"({"mcpServers": {"other": {"command": "x"}}})");
  env_.temp().mkdir("elsewhere");
  fs::create_symlink(env_.temp().file("elsewhere"), checkout_ / ".cursor");
  install("cursor-agent");

  const json step = write_files();
  EXPECT_EQ(step["kept_agents_md"], true);
  // A kept AGENTS.md is no conflict: the notes go to a file of another name beside it.
  EXPECT_EQ(step["notes"], "AGENTS.tavrel.md");
  EXPECT_EQ(step["conflicts"], json::array({".mcp.json", ".codex/config.toml", ".cursor/mcp.json"}));
  EXPECT_EQ(env_.temp().read("shop/AGENTS.md"), "the project's own\n");
  EXPECT_TRUE(fs::is_regular_file(checkout_ / "AGENTS.tavrel.md"));
  EXPECT_EQ(env_.temp().read("shop/.codex/config.toml"), toml) << "an existing file is never rewritten";
  EXPECT_TRUE(fs::is_empty(env_.temp().file("elsewhere")));
}

// Another writer that puts a link on the way once the run has looked at .codex/config.toml,
// asked whether git tracks it and whether git ignores it: the new file is not written through
// the link.
TEST_F(DevAgentFilesTest, ALinkPutOnTheWayAfterTheLookIsNotWrittenThrough) {
  const std::string elsewhere = env_.temp().mkdir("elsewhere").string();
  // Takes git's place on the run's PATH. For the one check-ignore call that ends in
  // .codex/config.toml it runs the real git first and keeps its status, so the caller gets a true
  // answer, and only then puts the link there. Other calls pass straight through.
  env_.temp().write("bin/git",
                    "#!/bin/sh\n"
                    "case \"$*\" in *check-ignore*.codex/config.toml)\n"
                    "  /usr/bin/git \"$@\"; s=$?; ln -s '" + elsewhere + "' '" + (checkout_ / ".codex").string() + "'; exit $s ;;\n"
                    "esac\n"
                    "exec /usr/bin/git \"$@\"\n",
                    0755);
  const json step = write_files();
  EXPECT_NE(std::find(step["conflicts"].begin(), step["conflicts"].end(), ".codex/config.toml"), step["conflicts"].end());
  EXPECT_TRUE(fs::is_empty(elsewhere)) << step.dump();
}

// A version starting with 1 gives mcp.tavrel and one starting with 2 gives mcp.servers.tavrel. An
// older version, a byte that is not valid UTF-8 and a number of 130 digits are conflicts, and then
// no file is written.
TEST_F(DevAgentFilesTest, OpencodesVersionDecidesWhereItsServerGoes) {
  struct Case {
    std::string version;  // what `opencode --version` prints
    std::vector<std::string> entry;  // where the server lands in opencode.json; empty: a conflict
  };
  const std::vector<Case> cases = {
      {"v1.4.2\n", {"mcp", "tavrel"}},
      {"2.0.0\n", {"mcp", "servers", "tavrel"}},
      {"0.9\n", {}},
      {"1.\xff\n", {}},
      {"1." + std::string(130, '0') + "\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case must start without the file, or the one left by the case before would be met as an
    // existing file.
    fs::remove(checkout_ / "opencode.json");
    answer("opencode.--version", c.version);
    const json step = write_files();
    const bool conflict = std::find(step["conflicts"].begin(), step["conflicts"].end(), "opencode.json") !=
                          step["conflicts"].end();
    EXPECT_EQ(conflict, c.entry.empty());
    if (c.entry.empty()) {
      EXPECT_FALSE(fs::exists(checkout_ / "opencode.json"));
      continue;
    }
    json at = json::parse(env_.temp().read("shop/opencode.json"));
    // Goes one level down for each name; value() returns a copy, so `at` can be replaced by its
    // own child. A missing last name gives null, which fails the comparison below.
    for (const std::string& name : c.entry) at = at.value(name, json());
    EXPECT_EQ(at, (json{{"command", {"tavrel", "mcp"}}, {"type", "local"}}));
  }
}

TEST_F(DevAgentFilesTest, TheRecordsLockHeldElsewhereLeavesTheFilesUnrecordedWithOneWarning) {
  auto held = lock_agents_added(env_.config_dir());
  ASSERT_TRUE(held);
  // A wait of zero gives up on the held lock at once. The files are written all the same; the
  // record is left out, and one warning stands for all of them.
  const json step = write_files(std::chrono::milliseconds(0));
  EXPECT_EQ(warnings_, 1);
  EXPECT_TRUE(fs::is_regular_file(checkout_ / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(env_.config_dir() / "agents-added.json"));
}

TEST_F(DevAgentFilesTest, UnlinkRemovesWhatIsStillTavrelsAndKeepsWhatFailed) {
  write_files();
  // New content no longer matches the recorded digest, so this file counts as the person's.
  // Without its program, hermes cannot be asked to give up its server and project.
  env_.temp().write("shop/CLAUDE.md", "edited here\n");
  fs::remove(env_.temp().file("bin/hermes"));
  std::string text;
  auto outcome = unlink(text);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 6);
  EXPECT_TRUE(fs::exists(checkout_ / "CLAUDE.md"));
  for (const char* name : {".mcp.json", "AGENTS.md", "GEMINI.md", "opencode.json", ".codex/config.toml"})
    EXPECT_FALSE(fs::exists(checkout_ / name)) << name;
  const json left = record()["agents"];
  // The edited CLAUDE.md leaves the record although it stays on disk. What failed is kept there,
  // so that a later unlink can try it again.
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(left["hermes"]["servers"], json::array({"tavrel"}));
  EXPECT_EQ(left["hermes"]["projects"].size(), 1u);
  EXPECT_EQ(left["hermes"]["files"], json::array());
}

// A recorded file is judged and removed through the one folder held for both: a folder on the
// way swapped for a link meanwhile (by an agent still working in the checkout) never leads the
// removal to another file of that name, such as the person's own agent configuration.
TEST_F(DevAgentFilesTest, UnlinkRemovesOnlyTheFileItJudged) {
  const fs::path codex = checkout_ / ".codex";
  fs::create_directories(codex);
  env_.temp().write("outside/config.toml", "person's\n");
  fs::create_directory_symlink(env_.temp().file("outside"), checkout_ / "codexswap");
  const std::string ours = "[mcp_servers.tavrel]\ncommand = \"tavrel\"\nargs = [\"mcp\"]\n";
  const json recorded = {{"agents",
                          {{"codex",
                            {{"files", json::array({{{"path", (codex / "config.toml").string()},
                                                      {"sha256", sha256_hex(ours)}}})}}}}}};
  // Descriptors follow the folders themselves and not their names: `real` stays on the true folder
  // through each swap, and `at` is the base for the two names.
  const int real = ::open(codex.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int at = ::open(checkout_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(real >= 0 && at >= 0);
  std::atomic<bool> stop = false;
  // The exchange swaps both names in one step, so .codex exists at each moment, either as the
  // folder or as the link.
  std::thread swapper([&] {
    while (!stop) (void)::renameat2(at, ".codex", at, "codexswap", RENAME_EXCHANGE);
  });
  for (int round = 0; round < 100; ++round) {
    // Put back in the real folder, whatever its name is now.
    const int file = ::openat(real, "config.toml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
    ::close(file);
    // Written again in each round, as the unlink before may have dropped the entry. Its outcome is
    // ignored: removing the file and keeping it are both right, depending on when the swap falls.
    env_.temp().write("config/agents-added.json", recorded.dump());
    std::string text;
    (void)unlink(text);
  }
  stop = true;
  // Joined before the descriptors are closed, because the thread renames through `at`.
  swapper.join();
  ::close(real);
  ::close(at);
  EXPECT_EQ(env_.temp().read("outside/config.toml"), "person's\n");
}

}  // namespace
}  // namespace tavrel
