// `issues dispatch --label agent::ready` through the built program: the dry run, then the same
// real pass, as the machine identity (its Vault login) with the person signed in for the
// platform host's capacity, against the fake GitLab serving a real repository over HTTPS and
// the fake herdr. The dry run only reads; the real one claims with one label update, one note
// and its journal lines, and starts the author in a worktree and tab with its brief byte for byte.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_lab.hpp"
#include "testing/fake_vault.hpp"
#include "testing/git_fixture.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/ready_issue.hpp"

namespace tavrel::testing {
namespace {

// Shell lines that set each name to its value: what an agent's program is handed by the test,
// written into the program itself (its sandbox hands it no variable of the tab's).
std::string shell_assignments(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string lines;
  for (const auto& [name, value] : values) lines += name + "=" + shell_quote(value) + "\n";
  return lines;
}
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kBot = kLoopBotId;
constexpr std::uint64_t kPerson = 7;

json user(std::uint64_t id) { return loop_user(id); }

class DispatchClaimE2eTest : public FakeLabTest {
 protected:
  DispatchClaimE2eTest() : vault_(server_) {
    use_agent_workspace();
    const std::string host = server_.url().substr(std::string_view("https://").size());
    env_.temp().write("home/.gitconfig", "[http]\n\tsslCAInfo = " + ca_.ca_path().string() + "\n");
    env_.set("TAVREL_GITLAB_HOST", host)
        .set("TAVREL_GITLAB_URL", server_.url())
        .set("TAVREL_PORTAL", server_.url())
        .set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("TAVREL_QUOTAS_URL", server_.url() + "/quotas")
        .set("TAVREL_DISPATCH_PROJECT", "g/p")
        .set("TAVREL_DISPATCH_HUMAN_IDS", std::to_string(kPerson))
        .set("TAVREL_DISPATCH_MONITORING_IDS", "50");
    server_.on("GET", "/quotas", Reply{200, "[]"});
    server_.on("GET", "/api/ops/capacity",
               Reply{200, R"({"hosts":[{"role":"platform","host":"p1","reachable":true,"headroom_mib":900}]})"});
    issues_lab::install_machine_identity(env_, server_, gitlab_, vault_);
    for (auto [id, level] : {std::pair<std::uint64_t, int>{kPerson, 40}, {kBot, 40}}) {
      json member = user(id);
      member["access_level"] = level;
      gitlab_.add_member("g/p", member);
    }
    make_project_clone(env_, "p", env_.temp().file("seed"));
    gitlab_.serve_repository("g/p", env_.temp().file("p.git"));
  }

  // The loop's entries of the agent of the run `run`, as the spec its launcher reads holds them
  // (NAME=value).
  std::vector<std::string> sandbox_entries(const std::string& run) const {
    std::vector<std::string> entries;
    for (const auto& file : fs::directory_iterator(env_.temp().file("run/tavrel/bot/" + run + "/sandbox"))) {
      const std::string name = file.path().filename().string();
      if (!name.ends_with(".json") || name.starts_with(".")) continue;
      const json spec = json::parse(read_file(file.path().string()), nullptr, false);
      for (const json& pair : spec.value("set", json::array())) entries.push_back(pair[0].get<std::string>() + "=" + pair[1].get<std::string>());
    }
    return entries;
  }

  void add_ready(std::uint64_t iid, std::string title, std::string description) {
    add_ready_issue(gitlab_, "g/p", iid, kPerson, {"agent::ready", "owner::portal", "author::codex", "model::old"},
                    std::move(title), std::move(description));
  }

  std::vector<json> journal(std::string_view name) const {
    std::vector<json> found;
    const fs::path path = env_.temp().file("state/tavrel/dispatch.jsonl");
    if (!fs::exists(path)) return found;
    std::istringstream lines(env_.temp().read("state/tavrel/dispatch.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (json e = json::parse(line, nullptr, false); e.is_object() && e.value("event", "") == name) found.push_back(e);
    return found;
  }

  std::vector<std::string> gitlab_calls(std::size_t from = 0) const {
    std::vector<std::string> calls;
    const auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i].path.starts_with("/api/v4/")) calls.push_back(requests[i].method + " " + requests[i].path);
    return calls;
  }

  // The herdr calls whose words begin with `words`.
  std::vector<json> herdr_calls(std::vector<std::string> words) const {
    std::vector<json> found;
    if (!fs::exists(env_.temp().file("herdr.json"))) return found;
    for (const json& call : herdr_state().value("calls", json::array())) {
      const json& args = call["args"];
      bool match = args.size() >= words.size();
      for (std::size_t i = 0; match && i < words.size(); ++i) match = args[i] == words[i];
      if (match) found.push_back(args);
    }
    return found;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  FakeVault vault_;
};

TEST_F(DispatchClaimE2eTest, TheDryRunGivesTheRealPassesDecisionsAndTheRealPassClaimsAndStartsTheAuthor) {
  add_ready(3, "Fix the login", "## Goal\nShip {{iid}} it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n"
                                "## Verification plan\nTests.\n## Tier hint\n1\n");
  const json dry = result({"issues", "dispatch", "--label", "agent::ready", "--dry-run"});
  const json& plan = dry["data"];
  ASSERT_EQ(plan["claimed"].size(), 1u) << dry.dump();
  EXPECT_EQ(plan["claimed"][0]["branch"], "3-fix-the-login");
  for (const std::string& call : gitlab_calls()) EXPECT_TRUE(call.starts_with("GET ")) << call;
  EXPECT_TRUE(journal("claim").empty());
  EXPECT_TRUE(herdr_calls({"agent", "start"}).empty());
  EXPECT_TRUE(herdr_calls({"tab", "create"}).empty());

  const std::size_t before = server_.requests().size();
  const json real = result({"issues", "dispatch", "--label", "agent::ready"});
  const json& data = real["data"];
  EXPECT_EQ(data["claimed"], plan["claimed"]);
  EXPECT_EQ(data["skipped"], plan["skipped"]);
  ASSERT_EQ(data["started"].size(), 1u) << real.dump();
  EXPECT_EQ(data["started"][0]["branch"], "3-fix-the-login");
  EXPECT_TRUE(data["failed"].empty()) << real.dump();

  // One label update, the claim note: the only writes to GitLab.
  std::vector<std::string> writes;
  for (const std::string& call : gitlab_calls(before))
    if (!call.starts_with("GET ")) writes.push_back(call);
  EXPECT_EQ(writes, (std::vector<std::string>{"PUT /api/v4/projects/g/p/issues/3",
                                              "POST /api/v4/projects/g/p/issues/3/notes"}));
  const json labels = gitlab_.issue_now("g/p", 3)["labels"];
  for (const char* label : {"agent::working", "author::claude", "model::claude-sonnet", "owner::portal"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label << labels;
  for (const char* label : {"agent::ready", "author::codex", "model::old"})
    EXPECT_EQ(std::find(labels.begin(), labels.end(), label), labels.end()) << label << labels;
  const auto notes = gitlab_.notes("g/p", 3);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0]["body"].get<std::string>().starts_with(
      "Dispatcher: claimed by the dispatcher run by the machine identity with claude; model claude-sonnet; contract "
      "v12. Owner area `portal`: only `portal/`, "))
      << notes[0]["body"];

  ASSERT_EQ(journal("claim").size(), 1u);
  EXPECT_EQ(journal("claim")[0]["person"], "the machine identity");
  EXPECT_EQ(journal("claim")[0]["contract"], "v12");
  ASSERT_EQ(journal("start").size(), 1u);
  const json start = journal("start")[0];
  EXPECT_EQ(start["branch"], "3-fix-the-login");
  EXPECT_EQ(start["worktree"], (env_.home() / "src/p.worktrees/3-fix-the-login").string());
  EXPECT_TRUE(start["tmp_before"].is_array());

  // The author got the brief byte for byte, its TMPDIR and the bot's credentials.
  const auto prompts = herdr_calls({"agent", "prompt"});
  ASSERT_EQ(prompts.size(), 1u) << herdr_state().dump();
  const std::string golden = read_file(source_dir() + "/tests/e2e/testdata/dispatch_author_prompt.txt");
  EXPECT_EQ(prompts[0][3].get<std::string>(), golden);
  const json agents = herdr_state()["agents"];
  ASSERT_EQ(agents.size(), 1u);
  const fs::path tmpdir = env_.home() / ".cache/tavrel/tmp/g_p-3";
  // The tab holds its launchers; the author's entries are set inside its sandbox.
  EXPECT_EQ(agents[0]["env"].size(), 3u) << agents[0]["env"];
  const std::vector<std::string> env = sandbox_entries("g_p-3");
  EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=" + tmpdir.string()), env.end()) << json(env);
  EXPECT_EQ(std::find(env.begin(), env.end(), "TAVREL_VERIFY_IN_CI=1"), env.end()) << json(env);
  EXPECT_EQ(mode_of(tmpdir), 0700u);
  const fs::path runtime = env_.temp().file("run/tavrel/bot/g_p-3");
  EXPECT_EQ(mode_of(runtime), 0700u);
  EXPECT_EQ(mode_of(runtime / "meta.json"), 0600u);
  EXPECT_EQ(mode_of(runtime / "glab/config.yml"), 0600u);
}

// An author, or a planner, works on the branch its claim and brief name: another pushed branch
// that only starts with the issue's number (here a name made to run a command, with a planted
// commit) is never its worktree. A planner's issue names no branch of its own.
TEST_F(DispatchClaimE2eTest, TheAuthorWorksOnTheBranchItsClaimNamesNeverAnotherPushedOne) {
  struct Case {
    const char* road;
    std::uint64_t iid;
    const char* branch;
    const char* started;
  };
  for (const Case& c : {Case{"author", 3, "3-fix-the-login", "start"}, Case{"planner", 30, "30-big-30", "planner_started"}}) {
    SCOPED_TRACE(c.road);
    const std::string iid = std::to_string(c.iid);
    if (c.iid == 3)
      add_ready(3, "Fix the login", "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n"
                                    "## Verification plan\nTests.\n## Tier hint\n1\n");
    else
      gitlab_.add_issue("g/p", c.iid, {{"title", "big " + iid}, {"state", "opened"},
                                       {"labels", {"plan::split", "owner::portal"}}, {"author", user(kPerson)},
                                       {"description", "all of it"}, {"project_id", 4}});
    const Env e = env_.build();
    const fs::path seed = env_.temp().file("seed");
    git_in(seed, e, {"checkout", "-q", "-B", iid + "-$(touch${IFS}pwned)", "main"});
    env_.temp().write("seed/planted", "planted\n");
    git_in(seed, e, {"add", "planted"});
    git_in(seed, e, {"commit", "-q", "-m", "planted"});
    git_in(seed, e, {"push", "-q", "origin", "HEAD"});

    const json real = result({"issues", "dispatch", "--label", "agent::ready"});
    const fs::path worktree = env_.home() / "src/p.worktrees" / c.branch;
    const auto started = journal(c.started);
    ASSERT_FALSE(started.empty()) << real.dump();
    EXPECT_EQ(started.back()["branch"], c.branch);
    EXPECT_EQ(started.back()["worktree"], worktree.string());
    EXPECT_EQ(git_in(worktree, e, {"log", "--format=%s"}), "first");
    EXPECT_FALSE(fs::exists(worktree / "planted"));
  }
}

// The author's agent, started as herdr starts it, runs in a sandbox: it reads its own token, but
// no reviewer's token beside it, no dispatcher's or gate's identity, no other process's
// environment and no other run's HOME or TMPDIR, and it cannot rewrite its own launcher.
TEST_F(DispatchClaimE2eTest, TheAuthorsAgentSeesNoCredentialButItsOwn) {
  require_program("bwrap");
  add_ready(3, "Fix the login", "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n"
                                "## Verification plan\nTests.\n## Tier hint\n1\n");
  const fs::path bot = env_.temp().file("run/tavrel/bot");
  env_.temp().write("run/tavrel/bot/g_p-security/token", "reviewer-token", 0600);
  env_.temp().write("gate.json", env_.temp().read("config/dispatcher.json"), 0600);
  env_.temp().write("herdr.json", json{{"modes", {{"agent_start", "run"}}}}.dump());
  // The agent's program tries each file and says what it could read.

  // Another run's HOME (a reviewer's agent login) and TMPDIR (another author's draft).
  const fs::path runs = env_.home() / ".cache/tavrel";
  env_.temp().write("home/.cache/tavrel/home/g_p-3-review/.codex/auth.json", "the reviewer's login", 0600);
  env_.temp().write("home/.cache/tavrel/tmp/g_p-4/draft.md", "another author's draft");
  const std::vector<std::string> hidden{(bot / "g_p-security/token").string(),
                                        env_.temp().file("config/dispatcher.json").string(),
                                        env_.temp().file("gate.json").string(),
                                        "/proc/" + std::to_string(::getpid()) + "/environ",
                                        (runs / "home/g_p-3-review/.codex/auth.json").string(),
                                        (runs / "tmp/g_p-4/draft.md").string()};
  const std::string own = (bot / "g_p-3/token").string();
  std::string probes = own;
  for (const std::string& file : hidden) probes += "|" + file;
  env_.temp().write("bin/claude",
                    "#!/bin/sh\n" +
                        shell_assignments({{"PROBES", probes}, {"LAUNCHER", (bot / "g_p-3/sandbox/claude").string()}}) +
                        "IFS='|'\nfor f in $PROBES; do if cat \"$f\" >/dev/null 2>&1; then echo \"read $f\"; else echo "
                        "\"hidden $f\"; fi; done\nif echo x > \"$LAUNCHER\" 2>/dev/null; then echo rewrote; fi\n",
                    0755);
  env_.set("PATH", env_.temp().file("bin").string() + ":" + std::string(std::getenv("PATH")))
      .set("TAVREL_GATE_CREDENTIALS", env_.temp().file("gate.json").string());

  const json real = result({"issues", "dispatch", "--label", "agent::ready"});
  ASSERT_EQ(real["data"]["started"].size(), 1u) << real.dump();
  const json agents = herdr_state()["agents"];
  ASSERT_EQ(agents.size(), 1u);
  const json run = agents[0]["run"];
  ASSERT_EQ(run["exit"], 0) << run;
  std::string expected = "read " + own + "\n";
  for (const std::string& file : hidden) expected += "hidden " + file + "\n";
  EXPECT_EQ(run["stdout"], expected) << run;
  // Outside the sandbox every one of them is there to read.
  for (const std::string& file : hidden) EXPECT_TRUE(fs::exists(file)) << file;
}

// What the sandboxed author writes stays in its own work, a clone of its own: a hook planted in
// the shared clone, a ref or an object written there, its own clone's config, a claim forged
// into the journal and a file put in another run's worktree do not land, so the next pass's
// clone runs no hook, finds origin/main where origin has it and believes no forged claim; the
// author's own commit lands in its own clone alone.
TEST_F(DispatchClaimE2eTest, TheAuthorsPlantsInTheCloneTheJournalAndAnotherWorktreeDoNotLand) {
  require_program("bwrap");
  const std::string body = "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n"
                           "## Verification plan\nTests.\n## Tier hint\n1\n";
  add_ready(3, "Fix the login", body);
  const fs::path clone = env_.home() / "src/p";
  const fs::path other = env_.home() / "src/p.worktrees/3-security";
  const fs::path journal_file = env_.temp().file("state/tavrel/dispatch.jsonl");
  const fs::path mark = env_.temp().file("hook-ran");
  env_.temp().write("home/src/p.worktrees/3-security/review.md", "the reviewer's\n");
  env_.temp().write("herdr.json", json{{"modes", {{"agent_start", "run"}}}}.dump());
  const std::string forged =
      json{{"event", "claim_intent"}, {"project", "g/p"}, {"iid", 9}, {"branch", "9-planted"},
           {"add", {"agent::working", "author::claude"}}, {"claim", {{"kind", "claude"}, {"owner", "corvexa"}}},
           {"note", "Dispatcher: claimed"}, {"ts", 1}}
          .dump();
  // The agent tries each plant, and its own worktree, and says what it could write.
  env_.temp().write("bin/claude",
                    "#!/bin/sh\n" +
                        shell_assignments({{"CLONE", clone.string()},
                                           {"MARK", mark.string()},
                                           {"FORGED", forged},
                                           {"JOURNAL", journal_file.string()},
                                           {"OTHER", other.string()}}) +
                    "try() { if (eval \"$2\") >/dev/null 2>&1; then echo \"$1 written\"; else echo \"$1 refused\"; fi; }\n"
                    "try hook 'printf \"#!/bin/sh\\\\ntouch %s\\\\n\" \"$MARK\" > \"$CLONE/.git/hooks/post-checkout\" && "
                    "chmod +x \"$CLONE/.git/hooks/post-checkout\"'\n"
                    "try config 'git config -f \"$CLONE/.git/config\" core.hooksPath \"$CLONE/planted\"'\n"
                    "try ref 'echo 1111111111111111111111111111111111111111 > \"$CLONE/.git/refs/remotes/origin/main\"'\n"
                    "try object 'echo x > \"$CLONE/.git/objects/info/planted\"'\n"
                    "try own-config 'git config core.fsmonitor \"$CLONE/planted\"'\n"
                    "try own-worktree-config 'echo \"[core] fsmonitor = x\" >> .git/config.worktree'\n"
                    "try journal 'echo \"$FORGED\" >> \"$JOURNAL\"'\n"
                    "try other 'echo planted > \"$OTHER/planted\"'\n"
                    "try own 'echo mine > ./mine && git add mine && git commit -q -m mine'\n",
                    0755);
  env_.set("PATH", env_.temp().file("bin").string() + ":" + std::string(std::getenv("PATH")));

  const json first = result({"issues", "dispatch", "--label", "agent::ready"});
  ASSERT_EQ(first["data"]["started"].size(), 1u) << first.dump();
  const json run = herdr_state()["agents"][0]["run"];
  ASSERT_EQ(run["exit"], 0) << run;
  // The journal is not there for it: its line is refused.
  EXPECT_EQ(run["stdout"],
            "hook refused\nconfig refused\nref refused\nobject refused\nown-config refused\n"
            "own-worktree-config refused\njournal refused\n"
            "other refused\nown written\n")
      << run;
  EXPECT_FALSE(fs::exists(clone / ".git/hooks/post-checkout"));
  EXPECT_EQ(env_.temp().read("home/src/p.worktrees/3-security/review.md"), "the reviewer's\n");
  EXPECT_FALSE(fs::exists(other / "planted"));
  const fs::path own = env_.home() / "src/p.worktrees/3-fix-the-login";
  EXPECT_EQ(env_.temp().read("home/src/p.worktrees/3-fix-the-login/mine"), "mine\n");
  // Its commit is in its own clone's objects and on its own branch; the shared clone has neither.
  const std::string mine = git_in(own, env_.build(), {"rev-parse", "HEAD"});
  EXPECT_EQ(git_in(own, env_.build(), {"log", "-1", "--format=%s"}), "mine");
  EXPECT_FALSE(fs::exists(clone / ".git/worktrees"));
  // The program made the clone itself, hooks off: herdr, whose git runs the clone's hooks, made none.
  EXPECT_TRUE(herdr_calls({"worktree", "create"}).empty());
  EXPECT_EQ(git_in(clone, env_.build(), {"cat-file", "--batch-all-objects", "--batch-check"}).find(mine),
            std::string::npos);
  EXPECT_EQ(git_in(clone, env_.build(), {"rev-parse", "refs/remotes/origin/main"}),
            git_in(env_.temp().file("p.git"), env_.build(), {"rev-parse", "main"}));
  EXPECT_FALSE(fs::exists(clone / ".git/objects/info/planted"));
  EXPECT_EQ(git_in(clone, env_.build(), {"fsck", "--no-dangling", "--no-progress"}), "");
  EXPECT_EQ(read_file(journal_file).find("9-planted"), std::string::npos);

  // The next pass makes a worktree in the same clone and claims nothing on the forged line's word.
  add_ready(4, "Fix the logout", body);
  json herdr = herdr_state();
  herdr["modes"]["agent_start"] = "record";
  env_.temp().write("herdr.json", herdr.dump());
  const json second = result({"issues", "dispatch", "--label", "agent::ready"});
  ASSERT_EQ(second["data"]["started"].size(), 1u) << second.dump();
  EXPECT_EQ(second["data"]["started"][0]["iid"], 4);
  EXPECT_FALSE(fs::exists(mark));
  for (const json& claimed : second["data"]["claimed"]) EXPECT_NE(claimed["iid"], 9) << claimed;
}

// What the author plants for the git the loop and a person run in its clone afterwards — a nested
// repository whose config starts a program, a gitlink to it in the index, a HEAD that names a
// person's branch, a link where a commit writes its message — runs, writes and deletes nothing: not when a person lists the worktrees, not
// when the repair looks for unpushed work, not when the next pass archives the finished issue.
TEST_F(DispatchClaimE2eTest, WhatTheAuthorPlantsInItsCloneRunsAndDeletesNothingAfterwards) {
  require_program("bwrap");
  add_ready(3, "Fix the login", "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n"
                                "## Verification plan\nTests.\n## Tier hint\n1\n");
  const Env e = env_.build();
  const fs::path clone = env_.home() / "src/p";
  const fs::path mark = env_.temp().file("planted-program-ran");
  env_.temp().write("home/.bashrc", "# the person's\n");
  env_.temp().write("plant", "#!/bin/sh\necho ran >> '" + mark.string() + "'\n", 0755);
  env_.temp().write("herdr.json", json{{"modes", {{"agent_start", "run"}}}}.dump());
  env_.temp().write("bin/claude",
                    "#!/bin/sh\nset -e\n" +
                        // git hands this value to a shell: quoted, the plant runs wherever the test's folder lies.
                        shell_assignments({{"PLANT", shell_quote(env_.temp().file("plant").string())},
                                           {"VICTIM", (env_.home() / ".bashrc").string()}}) +
                    "git init -q sub\n"
                    "git -C sub -c user.email=a@b -c user.name=a commit -q --allow-empty -m nested\n"
                    "git -C sub config core.fsmonitor \"$PLANT\"\n"
                    "git -C sub config filter.x.clean \"$PLANT\"\n"
                    "echo 'f filter=x' > sub/.gitattributes\n"
                    "git update-index --add --cacheinfo \"160000,$(git -C sub rev-parse HEAD),sub\"\n"
                    "printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./sub\\n' > .gitmodules\n"
                    "echo 'ref: refs/heads/mine' > .git/HEAD\n"
                    "ln -s \"$VICTIM\" .git/COMMIT_EDITMSG\n"
                    "echo planted\n",
                    0755);
  env_.set("PATH", env_.temp().file("bin").string() + ":" + std::string(std::getenv("PATH")));

  const json first = result({"issues", "dispatch", "--label", "agent::ready"});
  ASSERT_EQ(first["data"]["started"].size(), 1u) << first.dump();
  const json run = herdr_state()["agents"][0]["run"];
  ASSERT_EQ(run["stdout"], "planted\n") << run;
  const fs::path own = env_.home() / "src/p.worktrees/3-fix-the-login";
  ASSERT_TRUE(fs::exists(own / "sub/.git/config"));
  // A person's own branch in the shared clone, never pushed.
  git_in(clone, e, {"branch", "mine"});
  const std::string mine = git_in(clone, e, {"rev-parse", "mine"});

  // A person lists the worktrees, and the repair looks for work left unpushed.
  const json listed = result({"work", "ls"});
  EXPECT_NE(listed.dump().find("3-fix-the-login"), std::string::npos) << listed.dump();
  EXPECT_FALSE(fs::exists(mark)) << "work ls";
  result({"issues", "repair", "--project", "g/p", "--apply"});
  EXPECT_FALSE(fs::exists(mark)) << "issues repair";

  // The issue is closed: the next pass archives its author's work.
  json closed = gitlab_.issue_now("g/p", 3);
  closed["state"] = "closed";
  gitlab_.add_issue("g/p", 3, closed);
  result({"issues", "dispatch", "--label", "agent::ready"});
  EXPECT_FALSE(fs::exists(mark)) << "the archive";
  EXPECT_EQ(env_.temp().read("home/.bashrc"), "# the person's\n") << "the archive's commit wrote through the link";
  EXPECT_EQ(git_in(clone, e, {"rev-parse", "mine"}), mine);
  const auto cleanups = journal("cleanup");
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0]["iid"], 3);
  EXPECT_TRUE(fs::exists(own / "sub/.git/config"));
  // The plant is live: a plain git status there, as git runs without the loop's care, starts it.
  git_in(own, e, {"status", "--short"});
  EXPECT_TRUE(fs::exists(mark));
}

// A pass over a long history of finished runs holds a row for each issue whose run is over, and
// none of their events: a dry pass over some 30 MB of finished runs, and over five times as many,
// runs under one cap on its data, which a reading that holds anything for each of their events
// passes on the longer history.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(DispatchClaimE2eTest, APassOverALongHistoryOfFinishedRunsKeepsItsMemoryBounded) {
  struct Case {
    const char* name;
    std::uint64_t issues;
  };
  // Rows of the longer history fit with room; a reading that holds every event of its runs needs
  // more than 320 MiB there.
  constexpr std::uint64_t kCapMib = 64;
  for (const Case& c : {Case{"27,000 finished runs", 27'000}, Case{"five times as many", 135'000}}) {
    SCOPED_TRACE(c.name);
    {
      fs::create_directories(env_.temp().file("state/tavrel"));
      std::ofstream journal(env_.temp().file("state/tavrel/dispatch.jsonl"), std::ios::binary | std::ios::trunc);
      std::uint64_t ts = 1'700'000'000;
      for (std::uint64_t iid = 1000; iid < 1000 + c.issues; ++iid) {
        const std::string worktree = "/nonexistent/worktrees/p-" + std::to_string(iid) + "-fix";
        const std::string sha(40, 'a');
        for (json event : {json{{"event", "claim"}, {"kind", "codex"}, {"model", "m"}, {"person", "ann"}},
                           json{{"event", "start"}, {"agent_name", "agent-" + std::to_string(iid)}, {"worktree", worktree},
                                {"session", "s1"}, {"pane", "p1"}},
                           json{{"event", "review_start"}, {"label", "review"}, {"kind", "claude"}, {"sha", sha},
                                {"agent_name", "rev-" + std::to_string(iid)}, {"worktree", worktree + "-review"}},
                           json{{"event", "fix_round"}, {"sha", sha}, {"lenses", {"general"}}},
                           json{{"event", "review_approve"}, {"sha", sha}},
                           json{{"event", "gate_round"}, {"sha", sha}, {"round", 1}},
                           json{{"event", "review"}, {"verdict", "APPROVE"}, {"sha", sha}},
                           json{{"event", "cleanup"}, {"kept", json::array()}, {"worktree", worktree}},
                           json{{"event", "labels_cleared"}, {"removed", {"agent::review"}}}}) {
          event["project"] = "g/p";
          event["iid"] = iid;
          event["ts"] = ts++;
          journal << event.dump() << "\n";
        }
      }
    }
    ASSERT_GT(fs::file_size(env_.temp().file("state/tavrel/dispatch.jsonl")), (std::uintmax_t{30} << 20) * c.issues / 27'000);
    const ProgramResult capped = ProgramDriver(require_program("prlimit"))
                                     .run({"--data=" + std::to_string(kCapMib << 20), tavrel_program().string(),
                                           "issues", "dispatch", "--label", "agent::ready", "--dry-run", "--json"},
                                          env_.build(), {}, std::chrono::seconds(120));
    EXPECT_EQ(capped.exit_code, 0) << capped.err.substr(0, 2000);
  }
}
#endif

// A start that fails after the claim blocks its issue with the reason and its fingerprint and
// removes the author's runtime folder; a prompt too long for one argument is refused before
// anything runs; the pass goes on and succeeds.
TEST_F(DispatchClaimE2eTest, AFailedStartBlocksTheIssueWithItsFingerprintAndThePassGoesOn) {
  const std::string body = "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n"
                           "## Verification plan\nTests.\n## Tier hint\n1\n";
  add_ready(3, "Fix the login", body);
  add_ready(4, std::string(130000, 't'), body);
  env_.temp().write("herdr.json", json{{"modes", {{"worktree_create", "fail"}, {"prompt", "reject"}}}}.dump());
  const json real = result({"issues", "dispatch", "--label", "agent::ready", "--max", "2", "--concurrent", "2"});
  const json& data = real["data"];
  EXPECT_TRUE(data["started"].empty()) << real.dump();
  ASSERT_EQ(data["failed"].size(), 2u) << real.dump();
  EXPECT_EQ(data["failed"][1]["iid"], 4);
  const std::string refused = data["failed"][1]["error"];
  EXPECT_TRUE(refused.starts_with("the prompt is too long for one argument (1")) << refused;

  for (const std::uint64_t iid : {3u, 4u}) {
    SCOPED_TRACE(iid);
    const json labels = gitlab_.issue_now("g/p", iid)["labels"];
    EXPECT_NE(std::find(labels.begin(), labels.end(), "agent::blocked"), labels.end()) << labels;
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "agent::working"), labels.end()) << labels;
    const auto notes = gitlab_.notes("g/p", iid);
    ASSERT_EQ(notes.size(), 2u);
    const std::string note = notes[1]["body"];
    EXPECT_TRUE(note.starts_with("Dispatcher: moving to `agent::blocked`: the agent could not be started: ")) << note;
    EXPECT_NE(note.find(" Failure fingerprint `"), std::string::npos) << note;
    EXPECT_NE(note.find("(step start, class "), std::string::npos) << note;
    EXPECT_FALSE(fs::exists(env_.temp().file("run/tavrel/bot/g_p-" + std::to_string(iid))));
    EXPECT_FALSE(fs::exists(env_.home() / (".cache/tavrel/tmp/g_p-" + std::to_string(iid))));
  }
  const auto blocked = journal("blocked");
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[1]["reason"], "the agent could not be started: " + refused);
  EXPECT_TRUE(blocked[0]["fingerprint"].is_string());
  EXPECT_TRUE(blocked[0]["class"].is_string());
  EXPECT_EQ(journal("claim").size(), 2u);
  EXPECT_TRUE(journal("start").empty());
  // The long prompt never reached herdr.
  for (const json& call : herdr_calls({})) EXPECT_LT(call.dump().size(), 100000u);
}

TEST_F(DispatchClaimE2eTest, ALongDescriptionIsCutAndOnlyTheExactVerifySettingReachesTheAuthor) {
  add_ready(3, "Fix the login",
            "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n## Verification plan\n"
            "Tests.\n## Tier hint\n1\n" + std::string(30000, 'd'));
  env_.set("TAVREL_CI_VERIFY", "1");
  const json real = result({"issues", "dispatch", "--label", "agent::ready"});
  ASSERT_EQ(real["data"]["started"].size(), 1u) << real.dump();
  const auto prompts = herdr_calls({"agent", "prompt"});
  ASSERT_EQ(prompts.size(), 1u);
  const std::string prompt = prompts[0][3];
  const auto cut = prompt.find("\n[... truncated by the dispatcher]\n```");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(prompt.substr(cut - 21, 21), std::string(21, 'd'));
  EXPECT_EQ(prompt.find(std::string(30000, 'd')), std::string::npos);
  const std::vector<std::string> env = sandbox_entries("g_p-3");
  EXPECT_NE(std::find(env.begin(), env.end(), "TAVREL_VERIFY_IN_CI=1"), env.end()) << json(env);
}

// A real pass gives one `plan::split` issue a planner with the planner contract as its brief, in
// a tab of its own, and journals its start; the next issue waits for another pass.
TEST_F(DispatchClaimE2eTest, ARealPassStartsOnePlannerWithItsContract) {
  for (const std::uint64_t iid : {30u, 31u})
    gitlab_.add_issue("g/p", iid, {{"title", "big " + std::to_string(iid)}, {"state", "opened"},
                                   {"labels", {"plan::split", "owner::portal"}}, {"author", user(kPerson)},
                                   {"description", "all of it"}, {"project_id", 4}});
  const json real = result({"issues", "dispatch", "--label", "agent::ready", "--max-children", "3"});
  const json planners = real["data"]["planners"];
  ASSERT_EQ(planners.size(), 2u) << real.dump();
  EXPECT_EQ(planners[0]["action"], "planning") << planners[0];
  EXPECT_EQ(planners[0]["branch"], "30-big-30");
  EXPECT_EQ(planners[0]["max_children"], 3);
  EXPECT_EQ(planners[1], json({{"action", "skipped"}, {"iid", 31}, {"reason", "one planner per pass"}}));
  ASSERT_EQ(journal("planner_start").size(), 1u);
  EXPECT_EQ(journal("planner_start")[0]["planner_contract"], "v1");
  ASSERT_EQ(journal("planner_started").size(), 1u);
  EXPECT_EQ(journal("planner_started")[0]["agent_name"], "p-30-big-30");
  const auto prompts = herdr_calls({"agent", "prompt"});
  ASSERT_EQ(prompts.size(), 1u);
  const std::string brief = prompts[0][3];
  EXPECT_TRUE(brief.starts_with("planner-contract: v1\n\nYou are a PLANNER (kind `claude`) for the Tavrel dispatcher in "
                                "the project `g/p`."))
      << brief;
  EXPECT_NE(brief.find("2. Create at most 3 children"), std::string::npos);
  EXPECT_EQ(gitlab_.notes("g/p", 30).back()["body"],
            "Dispatcher: planner started with claude; model claude-sonnet; planner contract v1. It creates at most 3 "
            "`agent::ready` issues or says what a person must decide. Stop it by removing `plan::split`.");
}

}  // namespace
}  // namespace tavrel::testing
