// The cleanup of finished work against real git, the fake herdr (its state file of workspaces,
// tabs and agents, and its calls), the fake GitLab and real processes behind the panes: what a
// merged, a closed and a long-blocked issue leave, what doubt keeps, and the reaping of agents
// that outlive their tab.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/housekeeping/housekeeping_cleanup.hpp"
#include "testing/build_dirs.hpp"
#include "testing/dispatch_state.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The fixture's clock starts here and journal() stamps events 1000 seconds earlier unless told
// otherwise, so an age in these tests is plain arithmetic on this number and never depends on the
// machine's time.
constexpr std::uint64_t kNow = 1'800'000'000;
// The fixture's journal events and its GitLab requests share this project; the run folders named
// `g_p-7` carry it with the slash turned into an underscore.
constexpr std::string_view kProject = "g/p";

// A real process started for a test, ended and waited for when the test is done.
class Child {
 public:
  // The programs started here are `sleep` or copies of it under another name, so the argument
  // "1000" is seconds: the process outlasts any test unless it is killed. The folder is changed
  // before the exec because the orphan sweep judges a process by its working folder. Failures
  // leave through `_exit`, so the forked copy of the test program never runs gtest's own exit
  // work.
  Child(const fs::path& program, const fs::path& cwd) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execl(program.c_str(), program.filename().c_str(), "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // A failed fork leaves -1 here, and `kill(-1, ...)` would signal every process the user may
  // signal, hence the guard. The wait after the kill collects the zombie. When the cleanup under
  // test has already ended the process, it is still an uncollected child, so its pid cannot have
  // been given to another process.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Two copies would each kill and wait for the same pid, and the second could hit a process that
  // has been given the number since.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Whether it still runs (a zombie has ended).
  bool running() const { return read_process_identity(pid()).has_value(); }

 private:
  // Holds -1 until fork answers and also when fork fails; the destructor acts on positive values
  // only.
  pid_t pid_ = -1;
};

// Waits until the child's program is the one exec'd (its identity names `program`).
void wait_for_exec(const Child& child, const fs::path& program) {
  // Up to 200 looks, 5 ms apart, give the child about a second. Until its exec the child is still
  // the test program, so its identity names the wrong executable and a sweep that looks for agents
  // would pass over it.
  for (int i = 0; i < 200; ++i) {
    // The wanted path goes through `canonical` because the identity names the resolved executable,
    // while a path such as /usr/bin/sleep may itself be a link.
    if (auto identity = read_process_identity(child.pid());
        identity && fs::path(identity->executable) == fs::canonical(program))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // FAIL returns from this helper only. The failure is recorded, but the calling test runs on to
  // its next line.
  FAIL() << "the child did not start " << program;
}

// Holds one small world per test: a git clone with a worktree root beside it, a journal file, the
// fake herdr's state file and a fake GitLab, joined by `env_`. A test writes the starting state,
// runs a pass through worktrees(), sessions() or its own Run, then reads the journal, herdr's file
// and the warnings back. Names must agree across the parts: issue 7 is `author-7` in the journal
// and in herdr, and `7-fix` as branch and folder.
class CleanupTest : public ::testing::Test {
 protected:
  // The grace is set to 0 so that reaping does not wait out the 3000 ms that kill_grace falls back
  // to. TAVREL_WORKSPACE_DIR names a folder that is not there; only the orphan test later writes a
  // `workspace.env` into it, to see the session name change.
  CleanupTest() : server_(ca_), gitlab_(server_) {
    gitlab_.accept_token("glpat-bot");
    testing::set_git_identity(env_);
    testing::isolate_dispatch_state(env_)
        .set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("TAVREL_HERDR_SESSION", "loop")
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string())
        .set("TAVREL_KILL_GRACE_MILLIS", "0")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string());
    home_ = env_.temp().file("home");
    checkout_ = testing::make_project_clone(env_, "p", home_ / "src" / "p");
    // The root is a sibling of the clone named after it, `p` and `p.worktrees`. Recorded worktrees
    // mostly lie directly in it, and a recorded path that no test creates counts as a worktree
    // that is gone.
    root_ = home_ / "src" / "p.worktrees";
    fs::create_directories(root_);
  }
  // Request 70 belongs to issue 7 through its source branch, whose name starts with the issue's
  // number. Its author id 100 is the same number that Run hands to the cleanup context.
  void merged_request() {
    gitlab_.add_merge_request(kProject, {{"iid", 70}, {"source_branch", "7-fix"}, {"state", "merged"},
                                         {"author", {{"id", 100}}}});
  }

  // Built anew on each call, so an `env_.set` in the middle of a test reaches the next Run, while
  // a Run that already exists keeps the environment it was made with.
  Env env() { return env_.build(); }
  std::string git(const fs::path& at, const std::vector<std::string>& args) {
    return testing::git_in(at, env(), args);
  }

  // An author worktree of issue 7 on its own pushed branch, with one commit main took.
  fs::path author_worktree(bool merged = true) {
    // The order matters: the branch is committed and pushed with its upstream first, then main is
    // fast-forwarded to it and pushed, so the fix is in origin's main too. `--ff-only` works
    // because main has not moved since the branch was cut. With `merged` false the commit is on
    // origin only as the branch 7-fix.
    const fs::path path = root_ / "7-fix";
    git(checkout_, {"worktree", "add", "-q", "-b", "7-fix", path.string()});
    git(path, {"commit", "-q", "--allow-empty", "-m", "fix"});
    git(path, {"push", "-q", "-u", "origin", "7-fix"});
    if (merged) {
      git(checkout_, {"merge", "-q", "--ff-only", "7-fix"});
      git(checkout_, {"push", "-q", "origin", "main"});
    }
    return path;
  }
  fs::path reviewer_worktree() {
    const fs::path path = root_ / "7-review";
    // Detached, because git does not check out one branch in two worktrees. Called after
    // author_worktree(), HEAD already contains the merged fix.
    git(checkout_, {"worktree", "add", "-q", "--detach", path.string(), "HEAD"});
    return path;
  }

  void journal(json event) {
    // `emplace` adds a key only when it is absent, so a caller's own `ts` wins. The blocked test
    // depends on this to date its event exactly 86,400 seconds back.
    event.emplace("project", std::string(kProject));
    event.emplace("ts", kNow - 1000);
    testing::append_journal_line(env_, event);
  }
  std::vector<json> journal_lines() const {
    const fs::path path = env_.temp().file("state/tavrel/dispatch.jsonl");
    // No file means no events, which is the state before the first event and after a table test
    // has deleted the journal between its cases.
    if (!fs::exists(path)) return {};
    return parse_journal_text(env_.temp().read("state/tavrel/dispatch.jsonl"));
  }
  // Keeps the journal's order, so index 0 is the oldest event of that name. Events that the test
  // wrote itself count as well as those a pass appended.
  std::vector<json> events(std::string_view name) const {
    std::vector<json> found;
    for (const json& e : journal_lines())
      if (e.value("event", "") == name) found.push_back(e);
    return found;
  }

  // The least that makes a run of an issue: the claim opens it, and the start records which agent,
  // folder and branch belong to it. The cleanup has to find the author's tab by the `author-<iid>`
  // name written here, so herdr's state must use the same one.
  void claim_and_start(std::uint64_t iid, const fs::path& worktree, std::string_view branch) {
    journal({{"event", "claim"}, {"iid", iid}});
    journal({{"event", "start"}, {"iid", iid}, {"agent_name", fmt::format("author-{}", iid)},
             {"worktree", worktree.string()}, {"branch", branch}});
  }
  // The head `sha` ties a review to its verdict: a later `review_approve` with the same value
  // marks this reviewer as finished, one with another value does not.
  void review_started(std::uint64_t iid, const fs::path& worktree, std::string_view sha = "abc") {
    journal({{"event", "review_start"}, {"iid", iid}, {"agent_name", fmt::format("rev-{}", iid)},
             {"worktree", worktree.string()}, {"label", "review"}, {"sha", sha}});
  }

  // herdr's state: one workspace per entry of `workspaces`, agents in tabs of the first.
  void herdr_state(json state) { env_.temp().write("herdr.json", state.dump()); }
  // Read from disk each time, because the fake herdr runs as a process of its own and writes its
  // changes and its call log there.
  json herdr_now() const { return json::parse(env_.temp().read("herdr.json")); }
  std::vector<std::string> herdr_words() const {
    std::vector<std::string> words;
    // The log is absent until the fake has been called, and an absent log gives an empty list
    // here. Each call becomes its arguments joined by single blanks, such as `tab close w1:t1`,
    // which the tests match by prefix.
    for (const json& call : herdr_now().value("calls", json::array())) {
      std::string word;
      for (const json& arg : call["args"]) word += (word.empty() ? "" : " ") + arg.get<std::string>();
      words.push_back(word);
    }
    return words;
  }
  // The workspace is the part of the tab id before the colon and the pane is the tab id with a `p`
  // added: `w1:t1` gives workspace `w1` and pane `w1:t1p`. That pane id equals the one tab()
  // makes, which links an agent to its tab.
  static json agent(std::string_view name, std::string_view tab, std::string_view status) {
    return {{"name", name}, {"tab_id", tab}, {"pane_id", std::string(tab) + "p"},
            {"workspace_id", std::string(tab.substr(0, tab.find(':')))}, {"agent_status", status}};
  }
  // Without `info` the tab carries no `process_info` key at all, which differs from one whose
  // information is there and empty.
  static json tab(std::string_view id, json info = nullptr) {
    json t{{"tab_id", id}, {"pane_id", std::string(id) + "p"}, {"label", id}};
    if (!info.is_null()) t["process_info"] = std::move(info);
    return t;
  }

  // Everything one pass needs, made fresh for each pass. With `apply` false the pass is a dry run
  // that reports what it would do.
  struct Run {
    // The comma expression empties both writers before Output is given them, so warnings() tells
    // of the latest Run only. A test that wants the warnings of one pass must read them before it
    // makes another Run.
    explicit Run(CleanupTest& test, bool apply)
        : env(test.env()),
          runner(env),
          out((test.out_.clear(), test.err_.clear(), test.out_), test.err_, true),
          journal{out, env, runner, test.clock_},
          api(*new_gitlab_api(test.server_.url(), kProject, "glpat-bot",
                              *build_http_client(curl_client_factory(), test.ca_.ca_pem()))),
          ctx{journal, api, std::string(kProject), apply, build_herdr_environment(env).herdr, 100, "tavrel-agent",
              std::nullopt, 30} {}
    // Members are initialised in the order declared here, not in the order of the initialiser
    // list. Each is built from ones above it: the runner from the environment, the journal context
    // from output, environment and runner, and the cleanup context from journal and API. Moving
    // one up would hand it something not yet constructed.
    Env env;
    LocalRunner runner;
    Output out;
    JournalContext journal;
    GitLabApi api;
    CleanupContext ctx;
  };

  // Reads the journal again on each call, so a second call sees the `cleanup` event the first one
  // wrote. On an error it records a failure and returns an empty list, so callers check the size
  // before they index.
  std::vector<json> worktrees(bool apply = true) {
    Run run(*this, apply);
    auto result = cleanup_finished_worktrees(run.ctx, journal_lines(), clock_.unix_seconds());
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : std::vector<json>{};
  }
  // The session counterpart of worktrees(), with the same rereading of the journal and the same
  // empty list on an error. Time comes from the shared clock, so an `advance` between two calls
  // ages what the first call journaled.
  std::vector<json> sessions(bool apply = true) {
    Run run(*this, apply);
    auto result = cleanup_finished_sessions(run.ctx, journal_lines(), clock_.unix_seconds());
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : std::vector<json>{};
  }
  // Takes the output apart line by line and keeps the messages of the records typed `warning`.
  // Parsing runs with exceptions off, so a line that is not JSON becomes a value that is no object
  // and is skipped.
  std::vector<std::string> warnings() const {
    std::vector<std::string> found;
    for (std::string_view rest = out_.text(); !rest.empty();) {
      const auto nl = rest.find('\n');
      const json record = json::parse(rest.substr(0, nl), nullptr, false);
      // The last line may lack its newline. Adding 1 to `npos` would wrap to 0, remove nothing and
      // leave the loop on that line forever, so that case takes the whole rest.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (record.is_object() && record.value("type", "") == "warning") found.push_back(record.value("message", ""));
    }
    return found;
  }
  // `git branch --list` prints nothing for a name without a match, so any output means the local
  // branch is there. Branches on origin are not looked at.
  bool branch_exists(std::string_view name) { return !git(checkout_, {"branch", "--list", std::string(name)}).empty(); }

  // The order of these fields is needed: the server is built from the authority and the fake
  // GitLab from the server, and each must exist before the next.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::EnvBuilder env_;
  // Shared by all Runs of a test, so time moved forward stays moved for later passes.
  testing::FakeClock clock_{kNow};
  StringWriter out_, err_;
  fs::path home_, checkout_, root_;
};

// Both signs of life are at rest, author `idle` and reviewer `done`, and the request is merged
// while the issue itself is still open. That is enough to clear everything recorded or derived for
// issue 7.
TEST_F(CleanupTest, AMergedIssueLeavesNothingAndASecondPassDoesNothing) {
  const fs::path author = author_worktree();
  const fs::path reviewer = reviewer_worktree();
  // A build folder whose link points at a file outside: the link goes with it, the file stays.
  const fs::path outside = env_.temp().write("outside/keep.txt", "mine");
  fs::create_directories(author / "node_modules");
  fs::create_symlink(outside, author / "node_modules" / "link");
  // Author and reviewer have run folders with different name patterns, `g_p-7` and
  // `g_p-p-7-review`. The results list them apart as `run dir` and `reviewer run dir`.
  const fs::path run_dir = env_.temp().mkdir("run/tavrel/bot/g_p-7");
  const fs::path review_run = env_.temp().mkdir("run/tavrel/bot/g_p-p-7-review");
  const fs::path tmpdir = home_ / ".cache/tavrel/tmp/g_p-7";
  fs::create_directories(tmpdir / "scratch");
  // What the loop's verify run of the issue's head filled.
  const fs::path verify_home = home_ / ".cache/tavrel/home/g_p-7-verify";
  fs::create_directories(verify_home / ".cache");
  fs::create_directories(home_ / ".cache/tavrel/tmp/g_p-7-verify.head");
  claim_and_start(7, author, "7-fix");
  review_started(7, reviewer);
  merged_request();
  gitlab_.add_issue(kProject, 7, {{"state", "opened"}, {"labels", {"agent::review"}}});
  herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "7"}, {"tabs", {tab("w1:t1"), tab("w1:t2")}}}}},
               {"agents", {agent("author-7", "w1:t1", "idle"), agent("rev-7", "w1:t2", "done")}}});

  const std::vector<json> results = worktrees();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["mr_state"], "merged");
  // An empty `kept` list is what closes the matter: the second pass below finds nothing to do for
  // an issue whose cleanup kept nothing, while the tests that keep a worktree see it examined
  // again.
  EXPECT_EQ(results[0]["kept"], json::array());
  // JSON arrays compare element by element, so this fixes the order of the steps as well as their
  // set. Tabs go before the worktrees their agents sit in, and the branch goes after its worktree,
  // since git refuses to delete a branch that is checked out.
  EXPECT_EQ(results[0]["removed"],
            json({"author tab w1:t1", "reviewer tab w1:t2", "reviewer worktree " + reviewer.string(),
                  "build folder " + (author / "node_modules").string(), "author worktree " + author.string(),
                  "branch 7-fix", "run dir", "reviewer run dir", "author TMPDIR " + tmpdir.string(), "verify folders"}));
  for (const fs::path& gone : {author, reviewer, run_dir, review_run, tmpdir, verify_home})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_FALSE(branch_exists("7-fix"));
  // The content is read back through its real path: removing `node_modules` had to delete the link
  // itself and not what it points to.
  EXPECT_EQ(env_.temp().read("outside/keep.txt"), "mine");
  EXPECT_EQ(herdr_now()["agents"], json::array());
  ASSERT_EQ(events("cleanup").size(), 1u);
  EXPECT_EQ(events("cleanup")[0]["issue_state"], "opened");
  EXPECT_EQ(events("cleanup")[0]["removed"], results[0]["removed"]);

  // The count is taken after the first pass, so the later comparison shows that the second one
  // sent GitLab no request at all.
  const std::size_t requests = server_.requests().size();
  EXPECT_TRUE(worktrees().empty());
  EXPECT_EQ(events("cleanup").size(), 1u);
  EXPECT_EQ(server_.requests().size(), requests) << "a cleaned issue is not asked about again";
}

TEST_F(CleanupTest, ABlockedIssueIsClearedOnlyPastADayAndKeepsItsWorktreeAndBranch) {
  // Not merged, so the commit is on the pushed branch only and main lacks it: the branch and
  // worktree still stand for unfinished work.
  const fs::path author = author_worktree(false);
  fs::create_directories(author / "target");
  claim_and_start(7, author, "7-fix");
  gitlab_.add_issue(kProject, 7, {{"state", "opened"}, {"labels", {"agent::blocked"}}});
  // Its author still works, so its build folders are not an idle author's.
  herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "7"}, {"tabs", {tab("w1:t1")}}}}},
               {"agents", {agent("author-7", "w1:t1", "working")}}});
  journal({{"event", "blocked"}, {"iid", 7}, {"ts", kNow - 86'400}});
  // Blocked for exactly a day: not yet.
  EXPECT_TRUE(worktrees().empty());
  EXPECT_TRUE(fs::exists(author / "target"));

  // The limit is exclusive. The event is dated kNow - 86,400, so its age was 86,400 seconds in the
  // pass above and is 86,401 now, the first age at which the issue is cleared.
  clock_.advance(std::chrono::seconds(1));
  const std::vector<json> results = worktrees();
  ASSERT_EQ(results.size(), 1u) << json(results).dump();
  // The author's tab goes although its agent is listed as `working`: a block of more than a day
  // outweighs that status here, while the session cleanup leaves a working reviewer alone.
  EXPECT_EQ(results[0]["removed"], json({"author tab w1:t1", "build folder " + (author / "target").string()}));
  // The entry carries its reason in brackets. A worktree that is kept because a removal failed is
  // listed by its path alone.
  EXPECT_EQ(results[0]["kept"], json({"author worktree " + author.string() + " (blocked, a person decides)"}));
  EXPECT_TRUE(fs::is_directory(author));
  EXPECT_TRUE(branch_exists("7-fix"));
  ASSERT_EQ(events("cleanup").size(), 1u);

  // Nothing new to remove: examined again, and no second event for the same kept state.
  EXPECT_EQ(worktrees().size(), 1u);
  EXPECT_EQ(events("cleanup").size(), 1u);
}

TEST_F(CleanupTest, AWorktreeGitWillNotRemoveOrThatHoldsUnpushedWorkIsKeptAndLookedAtAgain) {
  // Two causes with one outcome: worktree and branch stay, the issue is looked at again, and only
  // the warning tells the causes apart.
  struct Case {
    const char* name;
    bool lock;
    const char* warning;
  };
  for (const Case& c : {Case{"locked", true, "git could not remove it"},
                        Case{"unpushed without a push identity", false, "not archived"}}) {
    SCOPED_TRACE(c.name);
    // Each turn builds the worktree from nothing, which is why the end of the loop has to take
    // back everything the turn left in git and in the journal.
    const fs::path author = author_worktree();
    // A locked worktree is one that git's own `worktree remove` refuses, so the failure comes from
    // git and not from a check of the cleanup.
    if (c.lock) git(checkout_, {"worktree", "lock", author.string()});
    else {
      // Work that was never pushed, and an origin the archive cannot reach.
      git(author, {"commit", "-q", "--allow-empty", "-m", "not pushed"});
      // The new origin names a path that does not exist, so a push of the unpushed commit must
      // fail. Removing the worktree then would risk the only copy of that commit.
      git(checkout_, {"remote", "set-url", "origin", env_.temp().file("gone.git").string()});
    }
    claim_and_start(7, author, "7-fix");
    // No merge request is added in this test. The closed issue alone makes its leftovers a matter
    // for the cleanup.
    gitlab_.add_issue(kProject, 7, {{"state", "closed"}, {"labels", json::array()}});
    herdr_state({{"workspaces", json::array()}, {"agents", json::array()}});

    const std::vector<json> results = worktrees();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["kept"], json({"author worktree " + author.string()}));
    EXPECT_TRUE(fs::is_directory(author));
    EXPECT_TRUE(branch_exists("7-fix"));
    const auto w = warnings();
    // Only a part of the message is searched for, as the text around it differs from case to case.
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [&](const std::string& s) { return s.find(c.warning) != s.npos; }))
        << json(w).dump();
    EXPECT_EQ(worktrees().size(), 1u) << "a kept worktree is examined again";

    // Takes the case back so the next can start clean, in an order git accepts: unlock or restore
    // origin first, because the removal and the later push need them; then the worktree, then the
    // local branch it had checked out, then the branch on origin.
    if (c.lock) git(checkout_, {"worktree", "unlock", author.string()});
    else git(checkout_, {"remote", "set-url", "origin", env_.temp().file("p.git").string()});
    git(checkout_, {"worktree", "remove", "--force", author.string()});
    git(checkout_, {"reset", "-q", "--hard", "origin/main"});
    git(checkout_, {"branch", "-q", "-D", "7-fix"});
    git(checkout_, {"push", "-q", "origin", "--delete", "7-fix"});
    // Otherwise the second case would start with the first one's claim, start and cleanup events
    // in front of its own.
    fs::remove(env_.temp().file("state/tavrel/dispatch.jsonl"));
  }
}

TEST_F(CleanupTest, LinksAndOptionLikeNamesAreNeverFollowed) {
  // The recorded author worktree is a link into a real worktree elsewhere, the run folder a link
  // to a folder outside, and the branch reads like an option.
  const fs::path real = author_worktree();
  const fs::path elsewhere = env_.temp().file("elsewhere");
  // `git worktree move` keeps the worktree registered at its new place, so the link made below
  // leads to a live worktree. Code that resolved the link would find something git is willing to
  // remove.
  git(checkout_, {"worktree", "move", real.string(), elsewhere.string()});
  fs::create_directories(elsewhere / "node_modules");
  fs::create_directory_symlink(elsewhere, root_ / "7-fix");
  const fs::path outside_run = env_.temp().mkdir("outside-run");
  env_.temp().write("outside-run/keep", "x");
  fs::create_directories(env_.temp().file("run/tavrel/bot"));
  fs::create_directory_symlink(outside_run, env_.temp().file("run/tavrel/bot/g_p-7"));
  // The recorded branch is the text `--force`. Handed to git as it stands, it would be taken for
  // an option, so the real branch 7-fix must still be there at the end.
  claim_and_start(7, root_ / "7-fix", "--force");
  gitlab_.add_issue(kProject, 7, {{"state", "closed"}, {"labels", json::array()}});
  herdr_state({{"workspaces", json::array()}, {"agents", json::array()}});

  const std::vector<json> results = worktrees();
  ASSERT_EQ(results.size(), 1u);
  // The issue was examined, since it has a result, yet nothing counts as removed. The checks below
  // then look at both ends: the link in the root stays, and so does what it leads to.
  EXPECT_EQ(results[0]["removed"], json::array());
  EXPECT_TRUE(fs::is_directory(elsewhere / "node_modules"));
  EXPECT_TRUE(fs::is_symlink(root_ / "7-fix"));
  EXPECT_EQ(env_.temp().read("outside-run/keep"), "x");
  EXPECT_TRUE(branch_exists("7-fix"));
}

// Five agents, each in a different position: author-7 idle on a closed issue, rev-7 still working
// on it, author-8 working, rev-8 idle with its verdict published, author-9 idle on a blocked
// issue. The first acting pass may close only author-7 and rev-8.
TEST_F(CleanupTest, FinishedSessionsCloseTheirTabsAndReapWhatOutlivesThem) {
  // The author's pane runs a real process as its foreground job; the close leaves it running.
  const fs::path sleep_copy = env_.temp().file("bin/claude");
  fs::create_directories(sleep_copy.parent_path());
  // A copy rather than a link, because the process identity names the resolved file: a link called
  // `claude` would show up as `sleep`.
  fs::copy_file("/usr/bin/sleep", sleep_copy);
  Child agent_process(sleep_copy, env_.temp().path());
  wait_for_exec(agent_process, sleep_copy);
  // The foreground group is the child's pid and not the shell's, which is how a pane describes a
  // job running in front of its shell. The pid is real, so whether the process outlives the closed
  // tab can be observed.
  const json busy{{"shell_pid", 1}, {"foreground_process_group_id", agent_process.pid()},
                  {"foreground_processes", {{{"pid", agent_process.pid()}}}}};
  claim_and_start(7, root_ / "7-fix", "7-fix");
  review_started(7, root_ / "7-review");
  claim_and_start(8, root_ / "8-x", "8-x");
  review_started(8, root_ / "8-review", "def");
  // The approved head `def` is the one rev-8 started on, which finishes that reviewer. Nothing of
  // the kind is journaled for rev-7, whose review began on the default `abc`.
  journal({{"event", "review_approve"}, {"iid", 8}, {"sha", "def"}});
  claim_and_start(9, root_ / "9-x", "9-x");
  gitlab_.add_issue(kProject, 7, {{"state", "closed"}, {"labels", json::array()}});
  gitlab_.add_issue(kProject, 8, {{"state", "opened"}, {"labels", {"agent::review"}}});
  gitlab_.add_issue(kProject, 9, {{"state", "opened"}, {"labels", {"agent::blocked"}}});
  herdr_state({{"workspaces", {{{"workspace_id", "w1"},
                                {"label", "agents"},
                                {"tabs", {tab("w1:t1", busy), tab("w1:t2"), tab("w1:t3"), tab("w1:t4"), tab("w1:t5")}}}}},
               {"agents",
                {agent("author-7", "w1:t1", "idle"), agent("rev-7", "w1:t2", "working"),
                 agent("author-8", "w1:t3", "working"), agent("rev-8", "w1:t4", "idle"),
                 agent("author-9", "w1:t5", "idle")}}});

  // A dry run lists and closes nothing; the idle author is not yet seen idle.
  const std::vector<json> dry = sessions(false);
  // The two are author-7 and rev-8. author-9 is missing because no earlier pass has noted it as
  // idle, and a dry run does not write that note either.
  ASSERT_EQ(dry.size(), 2u) << json(dry).dump();
  EXPECT_EQ(dry[0]["action"], "would_close");
  EXPECT_EQ(herdr_now()["agents"].size(), 5u);
  // Three claims with their starts make 6 events, two review starts make 8, and the approval makes
  // 9. Any line added by the dry run would show up here.
  EXPECT_EQ(journal_lines().size(), 9u) << "a dry run writes nothing";

  const std::vector<json> items = sessions();
  ASSERT_EQ(items.size(), 2u) << json(items).dump();
  // Comparing the whole object also fixes that no other key is present. `tmp_removed` is false
  // because this test creates no temporary folder for issue 7.
  EXPECT_EQ(items[0], json({{"iid", 7}, {"action", "closed"}, {"what", "author"}, {"agent", "author-7"},
                            {"reason", "the issue is closed"}, {"tmp_removed", false},
                            {"tmp_entries", json::array()}}));
  EXPECT_EQ(items[1], json({{"iid", 8}, {"action", "closed"}, {"what", "reviewer"}, {"agent", "rev-8"},
                            {"reason", "its verdict on the head it reviewed is published"}}));
  // The closed issue's reviewer is still working: kept, and said so.
  const auto w = warnings();
  EXPECT_NE(std::find(w.begin(), w.end(), "herdr tab w1:t2 (rev-7) has active or unknown agent state; keeping it"),
            w.end());
  // The fake only takes the tab out of its state file and touches no process, so the end of this
  // one must come from the pass itself.
  EXPECT_FALSE(agent_process.running());
  ASSERT_EQ(events("agent_process_stopped").size(), 1u);
  EXPECT_EQ(events("agent_process_stopped")[0]["pid"], agent_process.pid());
  EXPECT_EQ(events("agent_process_stopped")[0]["agent_name"], "author-7");
  // The first sighting goes into the journal and not into memory, so a later pass, which starts
  // with nothing but the journal, can measure the idle time from it.
  ASSERT_EQ(events("author_idle_seen").size(), 1u);
  EXPECT_EQ(events("author_idle_seen")[0]["iid"], 9);

  // The blocked issue's idle author goes once the idle limit has passed since it was seen.
  clock_.advance(std::chrono::minutes(31));
  const std::vector<json> later = sessions();
  ASSERT_EQ(later.size(), 1u) << json(later).dump();
  EXPECT_EQ(later[0]["agent"], "author-9");
  EXPECT_GE(later[0]["idle_min"].get<int>(), 30);
  const auto notes = gitlab_.notes(kProject, 9);
  ASSERT_EQ(notes.size(), 1u);
  // Only the beginning of the note is compared, which leaves the rest of its wording free to
  // change.
  EXPECT_TRUE(notes[0]["body"].get<std::string>().starts_with("Dispatcher: the author's session was closed after"));
}

TEST_F(CleanupTest, SessionIssuesComeInTheOrderOfTheirFirstClaimNotOfTheirFirstEvent) {
  // Issue 9 was deferred before 7 was claimed, and claimed after it.
  journal({{"event", "deferred_memory"}, {"iid", 9}});
  claim_and_start(7, root_ / "7-fix", "7-fix");
  claim_and_start(9, root_ / "9-x", "9-x");
  for (std::uint64_t iid : {7u, 9u}) gitlab_.add_issue(kProject, iid, {{"state", "closed"}, {"labels", json::array()}});
  // herdr lists author-9 before author-7, so the result order of 7 and then 9 cannot have been
  // copied from herdr's list.
  herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "agents"}, {"tabs", {tab("w1:t1"), tab("w1:t2")}}}}},
               {"agents", {agent("author-9", "w1:t2", "idle"), agent("author-7", "w1:t1", "idle")}}});
  const std::vector<json> items = sessions(false);
  ASSERT_EQ(items.size(), 2u) << json(items).dump();
  EXPECT_EQ(items[0]["iid"], 7);
  EXPECT_EQ(items[1]["iid"], 9);
}

// #9's claim or planner start came before #7 was claimed, and #9 was claimed again after it: the
// pass's reading holds #9's lines only from its last claim on, yet #9 still comes first, whether
// the journal is read whole or a kept selection is read back.
TEST_F(CleanupTest, SessionIssuesComeInTheOrderOfTheirFirstStartHoweverLongAgo) {
  // `first_of_9` is the event that gives issue 9 its early place, and `kept` chooses between a
  // first reading of the journal and one that finds a stored selection.
  struct Case {
    const char* first_of_9;
    bool kept;
  };
  const Case cases[] = {{"claim", false}, {"claim", true}, {"planner_start", false}, {"planner_start", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_of_9 << (c.kept ? ", from the kept selection" : ", read whole"));
    fs::remove(env_.temp().file("state/tavrel/dispatch.jsonl"));
    // The stored selection of the last turn would otherwise still be there, and a `read whole`
    // case would not read the journal from the beginning. Both files go before any event is
    // written.
    fs::remove(*pass_journal_selection_path(env(), kProject));
    journal({{"event", c.first_of_9}, {"iid", 9}});
    claim_and_start(7, root_ / "7-fix", "7-fix");
    claim_and_start(9, root_ / "9-x", "9-x");
    for (std::uint64_t iid : {7u, 9u}) gitlab_.add_issue(kProject, iid, {{"state", "closed"}, {"labels", json::array()}});
    herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "agents"}, {"tabs", {tab("w1:t1"), tab("w1:t2")}}}}},
                 {"agents", {agent("author-7", "w1:t1", "idle"), agent("author-9", "w1:t2", "idle")}}});
    // The result is dropped on purpose: this reading is made so that a selection is stored, which
    // the reading a few lines below then picks up.
    if (c.kept) (void)read_pass_journal(env(), kProject);
    Run run(*this, false);
    const PassJournal read = read_pass_journal(run.env, kProject);
    const auto items = cleanup_finished_sessions(run.ctx, read, clock_.unix_seconds());
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), 2u) << json(*items).dump();
    // Issue 9 has the higher number and its latest claim is the younger one. Only its first event,
    // written before issue 7 was claimed, puts it in front.
    EXPECT_EQ((*items)[0]["iid"], 9);
    EXPECT_EQ((*items)[1]["iid"], 7);
  }
}

TEST_F(CleanupTest, EachIssueIsReadOnItsOwnSoAFailedReadKeepsWhatWasClearedBefore) {
  // Three issues give three outcomes in one pass: 7 is cleared, 8 is not known to the fake GitLab
  // and is passed over, and 9 answers with status 500 and ends the pass.
  claim_and_start(7, root_ / "7-fix", "7-fix");
  claim_and_start(8, root_ / "8-fix", "8-fix");
  claim_and_start(9, root_ / "9-fix", "9-fix");
  gitlab_.add_issue(kProject, 7, {{"state", "closed"}, {"labels", json::array()}});
  gitlab_.add_issue(kProject, 9, {{"state", "closed"}, {"labels", json::array()}});
  gitlab_.fault("GET", "/issues/9", testing::Reply{500, "{}"});
  // Uses its own Run because worktrees() would count the expected error as a test failure.
  Run run(*this, true);
  const auto result = cleanup_finished_worktrees(run.ctx, journal_lines(), clock_.unix_seconds());
  // The caller gets an error and no list, so the journal is the only place that still tells what
  // was cleared before it.
  ASSERT_FALSE(result);
  // 7 was cleared and journaled before 9's failure ended the pass; 8 is unknown to GitLab.
  const auto cleared = events("cleanup");
  ASSERT_EQ(cleared.size(), 1u) << json(cleared).dump();
  EXPECT_EQ(cleared[0]["iid"], 7);
}

TEST_F(CleanupTest, AnIdThatReadsLikeAnOptionIsNeverHandedToHerdr) {
  claim_and_start(7, root_ / "7-fix", "7-fix");
  gitlab_.add_issue(kProject, 7, {{"state", "closed"}, {"labels", json::array()}});
  // The agent is written out by hand because agent() takes the workspace from the tab id: `--all`
  // has no colon, so it would give the workspace `--all` instead of `w1`.
  herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "7"}, {"tabs", {tab("--all")}}}}},
               {"agents", {{{"name", "author-7"}, {"tab_id", "--all"}, {"workspace_id", "w1"}, {"agent_status", "idle"}}}}});
  EXPECT_TRUE(sessions().empty());
  const auto w = warnings();
  EXPECT_NE(std::find(w.begin(), w.end(), "herdr tab --all (author-7) did not close"), w.end()) << json(w).dump();
  // The warning above reads the same as for a tab herdr failed to close. The call log shows the
  // difference: no `tab close` was ever sent.
  for (const std::string& word : herdr_words()) EXPECT_FALSE(word.starts_with("tab close")) << word;
}

TEST_F(CleanupTest, AHerdrCallThatHangsIsCutOffAndTheCleanupGoesOn) {
  // `hangs` is the beginning of the command the fake never answers. It is used both to set the
  // fake's mode and, at the end, to find that call in the log.
  struct Case {
    const char* hangs;
    std::vector<std::string> closed;  // what the cleanup still closed
    std::string warning;
  };
  // What survives depends on where the hang falls. Without the agent list nothing may be closed. A
  // hanging `tab close` costs only author-7, and w2 still goes. A hanging `pane list` or
  // `workspace close` costs only w2, after author-7 has been closed.
  const Case cases[] = {
      {"agent list", {}, "herdr agent/workspace discovery failed; keeping all workspaces"},
      {"tab close", {"w2"}, "herdr tab w1:t1 (author-7) did not close"},
      {"pane list", {"author-7"}, "#8: cannot inspect panes in herdr workspace w2; keeping it"},
      {"workspace close", {"author-7"}, "#8: herdr workspace w2 did not close"},
  };
  // Issue 7 is closed and its author idle; issue 8's worktree is gone, its workspace empty.
  gitlab_.add_issue(kProject, 7, {{"state", "closed"}, {"labels", json::array()}});
  gitlab_.add_issue(kProject, 8, {{"state", "opened"}, {"labels", {"agent::review"}}});
  // The folder `8-x` is never created, so w2 is a linked worktree's workspace whose checkout is
  // gone, and it would be closed if herdr answered.
  const json linked{{"checkout_path", (root_ / "8-x").string()}, {"is_linked_worktree", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hangs);
    fs::remove(env_.temp().file("state/tavrel/dispatch.jsonl"));
    claim_and_start(7, root_ / "7-fix", "7-fix");
    claim_and_start(8, root_ / "8-x", "8-x");
    herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "agents"}, {"tabs", {tab("w1:t1")}}},
                                 {{"workspace_id", "w2"}, {"label", "8"}, {"worktree", linked}, {"tabs", {tab("w2:t1")}}}}},
                 {"agents", {agent("author-7", "w1:t1", "idle")}},
                 {"modes", {{"hang", {c.hangs}}}}});
    Run run(*this, true);
    // Far longer than any answer of the fake takes, far shorter than the pass's own limit.
    run.ctx.herdr->call_limit = std::chrono::seconds(2);
    const auto result = cleanup_finished_sessions(run.ctx, journal_lines(), clock_.unix_seconds());
    // A call that was cut off is told as a warning and does not turn the pass into an error.
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::string> closed;
    // An item for an agent is named by its agent, and an item for a workspace has no such key and
    // is named by its workspace id, so one list can hold both `author-7` and `w2`.
    for (const json& item : *result)
      if (item.value("action", "") == "closed") closed.push_back(item.value("agent", item.value("workspace", "")));
    EXPECT_EQ(closed, c.closed) << json(*result).dump();
    const auto w = warnings();
    EXPECT_NE(std::find(w.begin(), w.end(), c.warning), w.end()) << json(w).dump();
    const auto words = herdr_words();
    // Shows that the command was really sent. Without this check a pass that skipped the step
    // would not be told apart from one that was cut off in it.
    EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const std::string& word) { return word.starts_with(c.hangs); }))
        << "herdr was asked, and did not answer";
  }
}

TEST_F(CleanupTest, AWorkspaceWhoseWorktreeIsGoneClosesOnlyWhenNothingLivesInIt) {
  // One case in which the workspace closes, then four that each add a single reason to keep it. An
  // empty `warning` marks the closing case and chooses the branch of checks below.
  struct Case {
    const char* name;
    json workspace_extra;
    json agents;
    bool checkout_present;
    std::string warning;
  };
  const std::string gone = (root_ / "7-fix").string();
  const json linked{{"checkout_path", gone}, {"is_linked_worktree", true}};
  const Case cases[] = {
      {"gone and idle", json::object(), json::array(), false, ""},
      {"present", json::object(), json::array(), true, "#7: herdr workspace w1 has a present or unreadable checkout; keeping it"},
      {"a live agent", json::object(), json::array({agent("x", "w1:t1", "idle")}), false, "#7: herdr workspace w1 has a live agent; keeping it"},
      {"an unknown agent", json::object(), {{{"name", "y"}}}, false,
       "#7: herdr workspace w1 has an unnamed or unknown agent; keeping it"},
      {"a busy pane", {{"busy", true}}, json::array(), false,
       "#7: herdr workspace w1 has an active foreground command; keeping it"},
  };
  claim_and_start(7, root_ / "7-fix", "7-fix");
  // The issue is open and under review, so its state gives no reason to close anything. The
  // missing worktree has to be the reason.
  gitlab_.add_issue(kProject, 7, {{"state", "opened"}, {"labels", {"agent::review"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ordinary folder is enough to count as a present checkout. The end of the loop removes it
    // again, or the later cases would be kept for this reason instead of their own.
    if (c.checkout_present) fs::create_directories(root_ / "7-fix");
    // `busy` is only a switch for this test and is not part of herdr's state. It gives the pane
    // shell 5 with foreground group 6, so a job and not the shell is in front.
    const json info = c.workspace_extra.contains("busy")
                          ? json{{"shell_pid", 5}, {"foreground_process_group_id", 6}, {"foreground_processes", {{{"pid", 6}}}}}
                          : json();
    herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "7"}, {"worktree", linked}, {"tabs", {tab("w1:t1", info)}}}}},
                 {"agents", c.agents}});
    const std::vector<json> items = sessions();
    if (c.warning.empty()) {
      ASSERT_EQ(items.size(), 1u) << json(items).dump();
      EXPECT_EQ(items[0], json({{"iid", 7}, {"action", "closed"}, {"what", "workspace"}, {"workspace", "w1"},
                                {"reason", "its worktree is gone"}}));
      EXPECT_EQ(herdr_now()["workspaces"], json::array());
      // The journal is shared by all turns. The count is 1 because just the first case closes its
      // workspace.
      EXPECT_EQ(events("workspace_closed").size(), 1u);
    } else {
      EXPECT_TRUE(items.empty()) << json(items).dump();
      const auto w = warnings();
      EXPECT_NE(std::find(w.begin(), w.end(), c.warning), w.end()) << json(w).dump();
      EXPECT_EQ(herdr_now()["workspaces"].size(), 1u);
    }
    fs::remove_all(root_ / "7-fix");
  }
}

// Six real processes differ in one respect each: program, folder, or being held by a pane. The
// four runs go from no manifest, over unknown working issues and a dry run, to the acting sweep,
// so the processes stay alive until the last.
TEST_F(CleanupTest, OrphanAgentsAreExactlyTheLoopsAgentsNoPaneHoldsOutsideWorkingWorktrees) {
  const fs::path bin = env_.temp().mkdir("bin");
  // All are copies of one program, so they behave alike and only the path of the executable tells
  // an agent from a helper.
  for (const char* name : {"claude", "codex", "helper"}) fs::copy_file("/usr/bin/sleep", bin / name);
  // `claude` is listed with the path of its binary and `codex` by its kind alone, and the sweep is
  // expected to recognise processes of both.
  const fs::path manifest = env_.temp().write(
      "agents.json", json{{"agents", {{{"kind", "claude"}, {"binary", (bin / "claude").string()}}, {{"kind", "codex"}}}}}.dump());
  const fs::path started = root_ / "7-fix", working = root_ / "8-x", outside = env_.temp().mkdir("elsewhere");
  fs::create_directories(started / "sub");
  fs::create_directories(working);
  claim_and_start(7, started, "7-fix");
  claim_and_start(8, working, "8-x");
  // The first orphan sits in a folder below the worktree and the second in the worktree itself, so
  // a comparison of equal paths would find only one. The destructors end whichever of the six the
  // sweep leaves running.
  Child orphan_claude(bin / "claude", started / "sub"), orphan_codex(bin / "codex", started);
  Child away(bin / "claude", outside), at_work(bin / "claude", working), in_pane(bin / "codex", started),
      not_an_agent(bin / "helper", started);
  // A child that has not reached its exec still looks like the test program, and the sweep would
  // miss it for the wrong reason.
  for (const Child* child : {&orphan_claude, &away, &at_work}) wait_for_exec(*child, bin / "claude");
  for (const Child* child : {&orphan_codex, &in_pane}) wait_for_exec(*child, bin / "codex");
  wait_for_exec(not_an_agent, bin / "helper");
  // Names in_pane as shell, foreground group and foreground process at once. It has the same
  // program and folder as orphan_codex, so the pane is all that spares it.
  const json held{{"shell_pid", in_pane.pid()}, {"foreground_process_group_id", in_pane.pid()},
                  {"foreground_processes", {{{"pid", in_pane.pid()}}}}};
  herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "x"}, {"tabs", {tab("w1:t1", held)}}}}},
               {"agents", json::array()}});
  // The optional separates two states: a list, even an empty one, says which worktrees are at
  // work, while `nullopt` says that this could not be learned.
  const std::optional<std::vector<std::string>> working_roots{{working.string()}};
  // Collects pids into a set, because the order in which the sweep comes upon processes is not
  // fixed, and checks on the way that each record has the expected action.
  auto pids_of = [](const std::vector<json>& records, std::string_view action) {
    std::set<std::uint32_t> pids;
    for (const json& r : records) {
      EXPECT_EQ(r["action"], action);
      pids.insert(r["pid"].get<std::uint32_t>());
    }
    return pids;
  };
  const std::set<std::uint32_t> orphans{orphan_claude.pid(), orphan_codex.pid()};

  // Without a manifest no program is an agent: nothing is looked at, herdr is not asked.
  env_.set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-agents.json").string());
  {
    Run run(*this, true);
    EXPECT_TRUE(stop_orphan_agents(run.journal, journal_lines(), working_roots, true).empty());
  }
  EXPECT_TRUE(herdr_words().empty());

  // Must come before the next Run is made, because a Run takes its copy of the environment when it
  // is constructed.
  env_.set("TAVREL_AGENTS_MANIFEST", manifest.string());
  {
    // The working issues unknown: told, and nothing stopped.
    Run run(*this, true);
    EXPECT_TRUE(stop_orphan_agents(run.journal, journal_lines(), std::nullopt, true).empty());
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "orphan agents not looked at: the issues in agent::working could not be listed"});
  }
  const std::size_t lines = journal_lines().size();
  // The workspace declares its own session: the sweep asks that one, not the inherited "loop";
  // the rest of the housekeeping keeps the environment's.
  env_.temp().write("no-workspace/workspace.env", "TAVREL_HERDR_SESSION=filed\n");
  // The state is written back without its call log, so the calls looked at below come from the dry
  // run alone.
  json before = herdr_now();
  before.erase("calls");
  herdr_state(before);
  {
    Run run(*this, false);
    // The dry run must pick the same two processes as the acting run further down, under another
    // action name and without ending them.
    EXPECT_EQ(pids_of(stop_orphan_agents(run.journal, journal_lines(), working_roots, false), "would_stop_orphan_agent"),
              orphans);
    EXPECT_EQ(housekeeping_herdr(run.env)->session, "loop");
  }
  const json calls = herdr_now().value("calls", json::array());
  ASSERT_FALSE(calls.empty());
  for (const json& call : calls) EXPECT_EQ(call["session"], "filed") << call.dump();
  EXPECT_EQ(journal_lines().size(), lines) << "a dry run writes nothing";
  EXPECT_TRUE(orphan_claude.running() && orphan_codex.running());
  {
    Run run(*this, true);
    const std::vector<json> stopped = stop_orphan_agents(run.journal, journal_lines(), working_roots, true);
    EXPECT_EQ(pids_of(stopped, "orphan_agent_stopped"), orphans);
    // Each record reports the folder the process itself is in: for the first orphan that is the
    // subfolder, not the worktree it belongs to.
    for (const json& r : stopped)
      EXPECT_EQ(r["cwd"], r["pid"] == orphan_claude.pid() ? (started / "sub").string() : started.string());
  }
  EXPECT_FALSE(orphan_claude.running() || orphan_codex.running());
  // Each survivor covers one reason to be spared: outside any recorded worktree, in a worktree
  // being worked in, held by a pane, or not a listed program.
  for (const Child* survivor : {&away, &at_work, &in_pane, &not_an_agent}) EXPECT_TRUE(survivor->running());
  ASSERT_EQ(events("orphan_agent_stopped").size(), 2u);
  // Which of the two was stopped first is not fixed, so the expected kind is chosen by the pid of
  // that same event.
  EXPECT_EQ(events("orphan_agent_stopped")[0]["agent"], events("orphan_agent_stopped")[0]["pid"] == orphan_claude.pid()
                                                            ? "claude"
                                                            : "codex");
}

// Issues whose last run is over are rows of a pass's reading, none of their events held: what the
// cleanup finds of them outside (a worktree back in the root, an agent herdr still lists, an agent
// at work in a worktree outside the root) makes it read that one run again, and it finds and
// cleans each as it does from the whole selection's events.
TEST_F(CleanupTest, ClosedRunsFoundOutsideAreCleanedAsFromTheirEvents) {
  const fs::path bin = env_.temp().mkdir("bin");
  for (const char* name : {"claude", "helper"}) fs::copy_file("/usr/bin/sleep", bin / name);
  env_.set("TAVREL_AGENTS_MANIFEST",
           env_.temp()
               .write("agents.json", json{{"agents", {{{"kind", "claude"}, {"binary", (bin / "claude").string()}}}}}.dump())
               .string());
  // `found` says what is still there of a run that is over, and is printed when its check fails.
  struct Case {
    const char* found;
    std::uint64_t iid;
    fs::path worktree;
  };
  // The three places differ on purpose: 7 has a real worktree in the root, 8 a folder outside it,
  // and 9 a path in the root that is never created. Each can therefore be noticed by one of the
  // three steps only.
  const Case cases[] = {{"its worktree back in the root", 7, author_worktree()},
                        {"an agent at work in its worktree outside the root", 8, env_.temp().mkdir("elsewhere/8-x")},
                        {"its author's agent still listed", 9, root_ / "9-gone"}};
  for (const Case& c : cases) {
    claim_and_start(c.iid, c.worktree, c.worktree.filename().string());
    // A cleanup that kept nothing ends the run, which is what turns its events into a row in the
    // reading below.
    journal({{"event", "cleanup"}, {"iid", c.iid}, {"kept", json::array()}});
    gitlab_.add_issue(kProject, c.iid, {{"state", "closed"}, {"labels", json::array()}});
  }
  merged_request();
  // The orphan works in issue 8's folder. The helper is held by a tab and is not in the manifest,
  // so the sweep has one process to find.
  Child orphan(bin / "claude", cases[1].worktree), in_pane(bin / "helper", home_);
  wait_for_exec(orphan, bin / "claude");
  wait_for_exec(in_pane, bin / "helper");
  const json held{{"shell_pid", in_pane.pid()}, {"foreground_process_group_id", in_pane.pid()},
                  {"foreground_processes", {{{"pid", in_pane.pid()}}}}};
  herdr_state({{"workspaces", {{{"workspace_id", "w1"}, {"label", "x"}, {"tabs", {tab("w1:t1", held), tab("w1:t2")}}}}},
               {"agents", {agent("author-9", "w1:t2", "idle")}}});

  const Env e = env();
  // Two readings of one file: `compact` keeps finished runs as rows, `whole` is built from the
  // parsed events. The rest of the test asks both the same questions.
  const PassJournal compact = read_pass_journal(e, kProject);
  const PassJournal whole(parse_pass_journal_text(env_.temp().read("state/tavrel/dispatch.jsonl"), kProject));
  EXPECT_EQ(compact.size(), 0u) << "no event of a closed run is held";
  for (const Case& c : cases) EXPECT_NE(compact.closed_run(c.iid), nullptr) << c.found;

  // Looked at without acting, the compact reading finds what the events find.
  EXPECT_EQ(cleanup_candidates(compact, kProject, root_), std::vector<std::uint64_t>{7});
  EXPECT_EQ(cleanup_candidates(whole, kProject, root_), std::vector<std::uint64_t>{7});
  // An optional that holds an empty list: it is known that no issue is being worked on, so the
  // sweep may go ahead.
  const std::optional<std::vector<std::string>> none_working{std::vector<std::string>{}};
  {
    Run run(*this, false);
    const std::vector<json> would = stop_orphan_agents(run.journal, compact, none_working, false);
    // Comparing two sweeps is possible only in a dry run, since an acting one would end the
    // process before the second could find it.
    EXPECT_EQ(would, stop_orphan_agents(run.journal, whole, none_working, false));
    ASSERT_EQ(would.size(), 1u);
    EXPECT_EQ(would[0]["pid"], orphan.pid());
  }
  std::vector<json> would_close;
  {
    Run run(*this, false);
    auto from_rows = cleanup_finished_sessions(run.ctx, compact, clock_.unix_seconds());
    auto from_events = cleanup_finished_sessions(run.ctx, whole, clock_.unix_seconds());
    // Both results are checked before they are dereferenced, and the would-close list is copied
    // out because they end with this block.
    ASSERT_TRUE(from_rows && from_events);
    EXPECT_EQ(*from_rows, *from_events);
    would_close = *from_rows;
  }
  ASSERT_EQ(would_close.size(), 1u) << json(would_close).dump();
  EXPECT_EQ(would_close[0]["iid"], 9);

  // Acting on the compact reading cleans each.
  Run run(*this, true);
  // Sweep, sessions and worktrees run one after the other on the same reading, although the
  // journal file grows in between.
  const std::vector<json> stopped = stop_orphan_agents(run.journal, compact, none_working, true);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_FALSE(orphan.running());
  auto closed = cleanup_finished_sessions(run.ctx, compact, clock_.unix_seconds());
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ((*closed)[0]["action"], "closed");
  EXPECT_EQ(herdr_now()["agents"], json::array());
  auto cleaned = cleanup_finished_worktrees(run.ctx, compact, clock_.unix_seconds());
  ASSERT_TRUE(cleaned) << cleaned.error().message;
  ASSERT_EQ(cleaned->size(), 1u);
  EXPECT_EQ((*cleaned)[0]["iid"], 7);
  EXPECT_FALSE(fs::exists(cases[0].worktree));
  // Three of the four are the cleanup events this test wrote itself, one per case. The fourth, at
  // index 3, is the one the pass wrote for issue 7.
  ASSERT_EQ(events("cleanup").size(), 4u);
  EXPECT_EQ(events("cleanup")[3]["iid"], 7);
}

TEST_F(CleanupTest, TheOrphanSweepClosesAnyGoneWorktreesWorkspaceAndWarnsOnlyForDeletedLabels) {
  // 99 was never claimed here: its workspace is the sweep's. A present checkout keeps its
  // workspace, silently unless herdr labels it deleted.
  fs::create_directories(root_ / "5-live");
  // Only the folders for 5 and 6 are created. The checkout recorded for 99 is left missing, and w4
  // has no checkout at all.
  fs::create_directories(root_ / "6-live");
  auto linked = [&](std::string_view name) {
    return json{{"checkout_path", (root_ / name).string()}, {"is_linked_worktree", true}};
  };
  // w1 is to be closed, w2 kept without a word, w3 kept with a warning because its label
  // contradicts its present checkout, and w4 kept with a warning because nothing shows that it
  // belongs to the root.
  herdr_state({{"workspaces",
                {{{"workspace_id", "w1"}, {"label", "99"}, {"worktree", linked("99-x")}, {"tabs", {tab("w1:t1")}}},
                 {{"workspace_id", "w2"}, {"label", "5"}, {"worktree", linked("5-live")}, {"tabs", {tab("w2:t1")}}},
                 {{"workspace_id", "w3"}, {"label", "6 (deleted)"}, {"worktree", linked("6-live")}, {"tabs", {tab("w3:t1")}}},
                 {{"workspace_id", "w4"}, {"label", "scratch (deleted)"}, {"tabs", {tab("w4:t1")}}}}},
               {"agents", json::array()}});
  EXPECT_TRUE(sessions(false).empty()) << "the sweep runs only when the pass acts";
  const std::vector<json> items = sessions();
  ASSERT_EQ(items.size(), 1u) << json(items).dump();
  EXPECT_EQ(items[0], json({{"action", "closed"}, {"what", "workspace"}, {"workspace", "w1"},
                            {"reason", "its worktree is gone"}}));
  ASSERT_EQ(events("workspace_closed").size(), 1u);
  // The journal event carries the issue number, while the returned item above has no `iid`.
  EXPECT_EQ(events("workspace_closed")[0]["iid"], 99);
  // The parentheses around the vector are needed: without them the preprocessor would split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "herdr workspace w3 is labelled deleted but its checkout is present or unreadable; keeping it",
                            "herdr workspace w4 is labelled deleted but has no verified in-root linked checkout; keeping it"}));
  EXPECT_EQ(herdr_now()["workspaces"].size(), 3u);
}

// The clock is a fake that records each sleep, so the waiting can be checked to the millisecond
// while the process that gets ended is a real one.
TEST(Reaping, TheGraceIsWaitedInStepsAndOnlyTheSameLiveProcessIsEnded) {
  testing::TempDir temp;
  Child lasting("/usr/bin/sleep", temp.path());
  wait_for_exec(lasting, "/usr/bin/sleep");
  const auto identity = read_process_identity(lasting.pid());
  ASSERT_TRUE(identity);
  testing::FakeClock clock;
  // A record whose identity no longer matches (its pid given to another process) is never
  // touched; the live one is ended after 250 ms, looked at every 100 ms.
  const ProcessRecord stale{{"other-stamp", identity->executable}, lasting.pid()};
  EXPECT_TRUE(reap_after_grace({stale}, clock, std::chrono::milliseconds(250)).empty());
  EXPECT_TRUE(lasting.running());
  // With no matching process left there is nothing to wait for, so not even the first step of the
  // grace is slept.
  EXPECT_TRUE(clock.sleeps().empty());
  const ProcessRecord live{*identity, lasting.pid()};
  // Returns the records it really ended. 250 ms is waited as 100, 100 and the remaining 50, so the
  // total never exceeds the grace.
  EXPECT_EQ(reap_after_grace({live}, clock, std::chrono::milliseconds(250)), std::vector<ProcessRecord>{live});
  using std::chrono::milliseconds;
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(100), milliseconds(100), milliseconds(50)}));
  EXPECT_FALSE(lasting.running());
  // An ended process is not reported again.
  EXPECT_TRUE(reap_after_grace({live}, clock, std::chrono::milliseconds(0)).empty());
}

TEST(Reaping, AProcessWhoseFilesFailToReadIsLeftOutOfTheTable) {
  // A process that ends while the table is read opens and then fails to read (ESRCH); a folder
  // in a file's place fails the same way (EISDIR). Neither stops the reading.
  testing::TempDir root;
  // After the name in brackets come the state and then the parent's pid, so this is process 10
  // with parent 1.
  root.write("10/stat", "10 (sleep) S 1 10 10 0");
  // The length is given because a plain C string would end at the first zero byte: `sleep` and its
  // zero are 6 bytes, `1000` and its zero 5, together 11. The reader is expected to turn the inner
  // zero into a blank.
  root.write("10/cmdline", std::string("sleep\0" "1000\0", 11));
  fs::create_symlink(root.path(), root.file("10/cwd"));
  fs::create_directories(root.file("11/stat"));                  // unreadable stat: left out
  // Cutting at the first `)` would read `b)` as the state. Only the last one ends the name, which
  // leaves parent 10.
  root.write("12/stat", "12 (a) b) S 10 12 12 0");                // a ")" inside the name
  fs::create_directories(root.file("12/cmdline"));               // unreadable command line
  root.write("13/stat", "13 (x) S");                             // no parent: left out
  // The process folder also holds entries whose name is no number, and those must not become table
  // rows.
  fs::create_directories(root.file("self"));
  std::vector<ProcessEntry> table;
  ASSERT_NO_THROW(table = list_processes(root.path()));
  // A directory is read in no fixed order, so the rows are sorted by pid before they are checked
  // by index.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].pid, 10);
  EXPECT_EQ(table[0].parent, 1);
  EXPECT_EQ(table[0].command_line, "sleep 1000");
  EXPECT_EQ(table[0].folder, std::optional<fs::path>(root.path()));
  EXPECT_EQ(table[1].pid, 12);
  EXPECT_EQ(table[1].parent, 10);
  // Process 12 stays in the table with an empty command line: a missing `stat` drops the row, a
  // missing command line only blanks its field.
  EXPECT_EQ(table[1].command_line, "");
  // The machine's own table holds this process under its parent.
  const auto live = list_processes();
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const ProcessEntry& entry) {
    return entry.pid == ::getpid() && entry.parent == ::getppid();
  }));
}

TEST(Reaping, TheGraceSettingReadsDigitsOnly) {
  struct Case {
    const char* value;
    std::int64_t millis;
  };
  // A leading plus is accepted. A minus, letters, blanks on either side, no digits at all, and
  // 18446744073709551616, which is 2 to the 64th and one too many for an unsigned 64-bit number,
  // all give the default of 3000.
  for (const Case& c : {Case{"0", 0}, Case{"+250", 250}, Case{"-5", 3000}, Case{"abc", 3000}, Case{"", 3000},
                        Case{"18446744073709551616", 3000}, Case{" 250", 3000}, Case{"250 ", 3000}, Case{"+", 3000}}) {
    // Each value gets an environment of its own, so no setting carries over from the row before.
    testing::EnvBuilder env;
    env.set("TAVREL_KILL_GRACE_MILLIS", c.value);
    EXPECT_EQ(kill_grace(env.build()).count(), c.millis) << c.value;
  }
}

// herdr's pane inventory as the readers take it: one pane list, then one process-information
// answer for the pane.
TEST(PaneReaders, PidsAndIdlenessComeFromEachPanesProcessInformation) {
  // One answer for the pane is read in two ways. `pids` is empty as an optional when the reading
  // failed, which differs from a list without entries: then herdr answered but named no usable
  // pid.
  struct Case {
    const char* name;
    testing::FakeAnswer info;
    std::optional<std::vector<std::uint32_t>> pids;
    PaneIdleness idleness;
  };
  // Wraps the information in the `result` and `process_info` layers of herdr's answer, so the
  // table shows only what varies.
  const auto answer = [](json info) { return testing::FakeAnswer::ok(json{{"result", {{"process_info", info}}}}.dump()); };
  // 2 to the 32nd, one more than a 32-bit pid can hold.
  const json big = 4294967296ULL;
  // Pids come in the order shell, foreground group, foreground processes, with repeats kept: 5, 5,
  // 5 at the shell and 5, 6, 6 with a job in front. An element without a pid adds nothing to the
  // list but makes the pane busy. Ids too large for 32 bits are left out of the list, yet the pane
  // is idle, as all three still agree.
  const Case cases[] = {
      {"at its shell", answer({{"shell_pid", 5}, {"foreground_process_group_id", 5}, {"foreground_processes", {{{"pid", 5}}}}}),
       std::vector<std::uint32_t>{5, 5, 5}, PaneIdleness::kIdle},
      {"a job leads", answer({{"shell_pid", 5}, {"foreground_process_group_id", 6}, {"foreground_processes", {{{"pid", 6}}}}}),
       std::vector<std::uint32_t>{5, 6, 6}, PaneIdleness::kBusy},
      {"an element without pid", answer({{"shell_pid", 5}, {"foreground_process_group_id", 5}, {"foreground_processes", {json::object()}}}),
       std::vector<std::uint32_t>{5, 5}, PaneIdleness::kBusy},
      {"ids past 32 bits", answer({{"shell_pid", big}, {"foreground_process_group_id", big}, {"foreground_processes", {{{"pid", big}}}}}),
       std::vector<std::uint32_t>{}, PaneIdleness::kIdle},
      {"no process information", testing::FakeAnswer::ok(R"({"result":{}})"), std::vector<std::uint32_t>{},
       PaneIdleness::kUnknown},
      {"not JSON", testing::FakeAnswer::ok("oops"), std::nullopt, PaneIdleness::kUnknown},
      {"herdr fails", testing::FakeAnswer::exit(1), std::nullopt, PaneIdleness::kUnknown},
  };
  const HerdrContext herdr{"s1", "herdr"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case. Its scripted calls name the session first, so both readers must address
    // `s1` to get an answer.
    testing::FakeRunner runner;
    runner.on("herdr", {"--session", "s1", "pane", "list"},
              testing::FakeAnswer::ok(R"({"panes":[{"pane_id":"p1","workspace_id":"w1","tab_id":"t1"}]})"));
    runner.on("herdr", {"--session", "s1", "pane", "process-info", "--pane", "p1"}, c.info);
    EXPECT_EQ(session_pane_pids(runner, herdr), c.pids);
    EXPECT_EQ(workspace_idle_state(runner, herdr, "w1"), c.idleness);
  }
}

TEST(CleanupReaders, WorktreePathsBranchesAndReviewSessions) {
  struct PathCase {
    const char* path;
    std::optional<std::uint64_t> iid;
  };
  // The folder above must be `.worktrees` or end in it, and the last part must begin with the
  // number, alone or followed by a dash. So `42`, `42-` and `+42-fix` give 42, while a minus, a
  // byte that is not valid UTF-8 and a number at the end give nothing.
  for (const PathCase& c : {PathCase{"/home/u/src/app.worktrees/42-fix-login", 42}, PathCase{"/home/u/src/app/.worktrees/42-", 42},
                            PathCase{"/home/u/src/app/.worktrees/42", 42},
                            PathCase{"/home/u/src/app.worktrees/+42-fix", 42},
                            PathCase{"/home/u/src/app.worktrees/-42", std::nullopt},
                            PathCase{"/home/u/src/app.worktrees/42-\xff", std::nullopt},
                            PathCase{"/home/u/src/app/42-fix", std::nullopt},
                            PathCase{"/home/u/src/app.worktrees/fix-42", std::nullopt}})
    EXPECT_EQ(issue_from_worktree_path(c.path), c.iid) << c.path;

  // The request for 123 stands first to show that the whole number is compared and not its first
  // digits. Issue 12 has two requests and gets `closed`, the state of the one listed earlier.
  const json mrs = json::array({{{"source_branch", "123-fix"}, {"state", "opened"}},
                                {{"source_branch", "12-fix"}, {"state", "closed"}},
                                {{"source_branch", "12"}, {"state", "merged"}}});
  EXPECT_EQ(issue_mr_state(mrs, 12), "closed");
  EXPECT_EQ(issue_mr_state(mrs, 123), "opened");
  EXPECT_EQ(issue_mr_state(mrs, 5), "none");

  auto e = [](json event) {
    event["project"] = "g/p";
    event["iid"] = 1;
    return event;
  };
  // Two starts of one label keep the second; an approval of the first head marks nothing; a
  // fix round of the running head finishes it.
  std::vector<json> journal{e({{"event", "claim"}}),
                            e({{"event", "review_start"}, {"label", "review"}, {"agent_name", "a"}, {"sha", "s1"}}),
                            e({{"event", "review_start"}, {"label", "review"}, {"agent_name", "b"}, {"sha", "s2"}}),
                            e({{"event", "review_approve"}, {"sha", "s1"}})};
  // The approval names `s1`, the head of the replaced reviewer `a`. Nothing has been said yet
  // about `s2`, on which `b` is running.
  EXPECT_TRUE(published_review_verdicts(journal, "g/p", 1).empty());
  // A fix round counts as a published verdict just as an approval does, provided it names the head
  // that was reviewed.
  journal.push_back(e({{"event", "fix_round"}, {"sha", "s2"}}));
  const auto done = published_review_verdicts(journal, "g/p", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].agent_name, "b");
  // A new claim begins a new run, so the finished reviews of the run before no longer count.
  journal.push_back(e({{"event", "claim"}}));
  EXPECT_TRUE(published_review_verdicts(journal, "g/p", 1).empty());

  // The first idle sighting after the last activity counts; a later start empties it.
  std::vector<json> idle{e({{"event", "claim"}}), e({{"event", "author_idle_seen"}, {"ts", 1000}}),
                         e({{"event", "author_idle_seen"}, {"ts", 1300}})};
  // The sighting at 1000 counts and not the later one at 1300. Taking the latest would restart the
  // idle time at every pass.
  EXPECT_EQ(idle_seen_since(idle, "g/p", 1), 1000u);
  idle.push_back(e({{"event", "start"}}));
  EXPECT_EQ(idle_seen_since(idle, "g/p", 1), std::nullopt);
}

TEST(CleanupReaders, GroupsEachIssuesEventsWhateverTheirOtherKeys) {
  // Keys sorting before, between and after the three that are read, and members that only look
  // like them.
  const std::vector<json> journal{
      {{"agent_name", "a"}, {"event", "claim"}, {"iid", 4}, {"project", "g/p"}, {"ts", 1}},  // 0
      {{"Project", "g/p"}, {"event", "claim"}, {"iid", 5}},                                 // 1: no project
      {{"event", "start"}, {"iid", 5}, {"kept", json::array()}, {"prior", "g/p"}, {"project", "g/p"}},  // 2
      {{"event", "review"}, {"iid", 4}, {"project_old", "g/x"}, {"project", "g/p"}},        // 3
      {{"event", 7}, {"iid", 5}, {"project", "g/p"}},                                        // 4: a name not text
      {{"iid", 4}, {"project", "g/p"}, {"zeta", {{"event", "claim"}}}},                     // 5: no name
      {{"event", "claim"}, {"iid", 4}, {"project", "g/other"}},                              // 6
      {{"event", "claim"}, {"iid", "4"}, {"project", "g/p"}},                                // 7
      {{"event", "claim"}, {"iid", -4}, {"project", "g/p"}},                                 // 8
      {{"event", "claim"}, {"iid", 4}, {"project", json::array({"g/p"})}},                   // 9
      json::array({"g/p", 4}),                                                                // 10
      nullptr,                                                                                // 11
      {{"event", "cleanup"}, {"iid", 5}, {"project", "g/p"}},                                // 12
      {{"event", "claim"}, {"project", "g/p"}},                                              // 13: no issue
  };
  // Groups refer to places in this reading, so the indices noted beside the entries above are the
  // ones expected below.
  const PassJournal pass(journal);
  const IssueEventGroups groups = issue_event_refs(pass, "g/p");
  // `at` holds places in the journal and `names` the event name at each of them, in the same
  // order.
  struct Want {
    std::uint64_t iid;
    std::vector<std::size_t> at;
    std::vector<std::string_view> names;
  };
  // Issue 4 comes first because its first accepted entry is at place 0, and issue 5's is at place
  // 2, as place 1 spells its key `Project`. Entries 4 and 5 stay in their groups with an empty
  // name, since only a text counts as one. A project or issue of another type keeps an entry out.
  const Want want[] = {{4, {0, 3, 5}, {"claim", "review", ""}}, {5, {2, 4, 12}, {"start", "", "cleanup"}}};
  ASSERT_EQ(groups.size(), std::size(want));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(want[g].iid);
    EXPECT_EQ(groups[g].iid, want[g].iid);
    const std::vector<std::size_t> at(groups[g].places.begin(), groups[g].places.end());
    EXPECT_EQ(at, want[g].at);
    std::vector<std::string_view> names;
    for (std::size_t k = 0; k < groups[g].size(); ++k) {
      // The name read from the reference and the event it leads to are checked side by side, so a
      // shifted place would show in one of them.
      names.push_back(groups[g].name(k));
      EXPECT_EQ(groups[g].event(k), journal[at[k]]);
    }
    EXPECT_EQ(names, want[g].names);
  }
}

// One issue's sessions and latest block read over its places in `journal`, against the same
// read over the built `events`.
void expect_same_readings(const IssueEventRefs& issue, const PassJournal& journal, const std::vector<json>& events) {
  // `a` is read through references into a journal and `b` from a plain list of events, so a
  // difference here lies in the way of reading and not in the data.
  const IssueSessions a = read_issue_sessions(issue), b = read_issue_sessions(events, "g/p", issue.iid);
  EXPECT_EQ(a.author_name, b.author_name);
  EXPECT_EQ(a.author_worktree, b.author_worktree);
  EXPECT_EQ(a.branch, b.branch);
  EXPECT_EQ(a.reviews, b.reviews);
  const json* blocked = latest_blocked_since_claim(journal, "g/p", issue.iid);
  const json* blocked_built = latest_blocked_since_claim(events, "g/p", issue.iid);
  // The pointers lead into different containers, so the events themselves are compared. No block
  // found becomes a JSON null, which makes two empty answers equal.
  EXPECT_EQ(blocked ? *blocked : json(), blocked_built ? *blocked_built : json());
}

// What the housekeeping steps read of a journal that a pass reads from text, against the same
// events built in memory: lines whose names, issues, projects and "kept" lists are spelled in
// every way the text allows, or are of other types.
TEST(CleanupReaders, TheStepsReadTheCompactJournalAsTheBuiltOne) {
  testing::TempDir home("compact");
  const fs::path root = home.mkdir("src/p.worktrees");
  // Folders exist for issues 4, 6, 9 and 70000 but not for 5, so a candidate can come either from
  // a folder that is there or from a run that is still open.
  for (const char* name : {"4-a", "6-p", "9-b", "70000-l"}) home.mkdir(std::string("src/p.worktrees/") + name);
  // The lines are raw text and the root's path is known only at run time, so `ROOT` stands in for
  // it. One variant writes it followed by an escaped slash, to spell the same path differently.
  auto at_root = [&](std::string text) {
    for (std::size_t at; (at = text.find("ROOT")) != std::string::npos;) text.replace(at, 4, root.string());
    return text;
  };
  // Issue 4 is claimed, started and cleaned, 5 is claimed, blocked and flagged but not cleaned,
  // and 6 is a planner's run that was cleaned. The last line claims 4 in another project and must
  // not reopen the first.
  const std::string base = at_root(
      R"({"event":"claim","iid":4,"project":"g/p","ts":1})" "\n"
      R"({"agent_name":"a4","branch":"4-a","event":"start","iid":4,"project":"g/p","worktree":"ROOT/4-a"})" "\n"
      R"({"event":"cleanup","iid":4,"kept":[],"project":"g/p"})" "\n"
      R"({"event":"claim","iid":5,"project":"g/p"})" "\n"
      R"({"event":"blocked","iid":5,"n":1,"project":"g/p","ts":10})" "\n"
      R"({"event":"stale_flagged","iid":5,"mr":3,"project":"g/p","sha":"abc","ts":5000})" "\n"
      R"({"event":"planner_start","iid":6,"project":"g/p"})" "\n"
      R"({"agent_name":"p6","event":"planner_started","iid":6,"project":"g/p","worktree":"ROOT/6-p"})" "\n"
      R"({"event":"cleanup","iid":6,"kept":[],"project":"g/p"})" "\n"
      R"({"event":"claim","iid":4,"project":"g/other"})" "\n");
  // Each variant is appended to the base on its own, so it comes last and can overturn what the
  // base left behind, for example by reopening issue 4 or by ending issue 5.
  const std::vector<std::string> variants = {
      // "kept" lists: empty with blanks, not empty, not lists, repeated
      R"({"event":"cleanup","iid":5,"kept":[ ],"project":"g/p"})",
      R"({"event":"cleanup","iid":5,"kept" : [	 ] ,"project":"g/p"})",
      R"({"event":"cleanup","iid":5,"kept":[null],"project":"g/p"})",
      R"({"event":"cleanup","iid":5,"kept":{},"project":"g/p"})",
      R"({"event":"cleanup","iid":5,"kept":"[]","project":"g/p"})",
      R"({"event":"cleanup","iid":5,"kept":[],"kept":["x"],"project":"g/p"})",
      R"({"event":"cleanup","iid":5,"kept":["x"],"kept":[],"project":"g/p"})",
      R"({"event":"cleanup","iid":4,"note":{"kept":[]},"project":"g/p"})",
      // names: repeated, escaped, of other types, empty, in nested objects only
      R"({"event":"claim","event":"cleanup","iid":4,"kept":[],"project":"g/p"})",
      R"({"event":"cleanup","event":"claim","iid":4,"kept":[],"project":"g/p"})",
      R"({"event":"\u0063laim","iid":4,"project":"g/p"})",
      R"({"event":"blo\u0063ked","iid":5,"n":2,"project":"g/p","ts":30})",
      R"({"event":7,"iid":4,"project":"g/p"})",
      R"({"event":null,"iid":5,"project":"g/p"})",
      R"({"event":["claim"],"iid":5,"project":"g/p"})",
      R"({"event":"","iid":5,"project":"g/p"})",
      R"({"a":{"event":"claim"},"event":"review","iid":5,"project":"g/p"})",
      // issues: other types and spellings, out of range, repeated, nested
      R"({"event":"claim","iid":4.0,"project":"g/p"})",
      R"({"event":"claim","iid":4e0,"project":"g/p"})",
      R"({"event":"claim","iid":"4","project":"g/p"})",
      R"({"event":"claim","iid":-4,"project":"g/p"})",
      R"({"event":"claim","iid":-0,"project":"g/p"})",
      R"({"event":"claim","iid":18446744073709551615,"project":"g/p"})",
      R"({"event":"claim","iid":18446744073709551616,"project":"g/p"})",
      R"({"event":"claim","iid":4,"iid":5,"project":"g/p"})",
      R"({"event":"blocked","iid":9,"meta":{"iid":5,"project":"g/p"},"n":3,"project":"g/p","ts":40})",
      // projects: escaped, of other types, repeated, missing
      R"({"event":"claim","iid":5,"project":"g\/p"})",
      R"({"event":"claim","iid":5,"project":"g\u002fp"})",
      R"({"event":"claim","iid":5,"project":["g/p"]})",
      R"({"event":"claim","iid":5,"project":null})",
      R"({"event":"claim","iid":5,"project":"g/q","project":"g/p"})",
      R"({"event":"claim","iid":5,"project":"g/p","project":"g/q"})",
      R"({"event":"claim","iid":5})",
      // blanks and key order; a worktree spelled with escapes; a large issue
      R"({ "event" : "blocked" , "iid" : 5 , "n" : 4 , "project" : "g/p" , "ts" : 50 })",
      R"({"ts":60,"project":"g/p","n":5,"iid":5,"event":"blocked"})",
      R"({"agent_name":"b9","event":"start","iid":9,"project":"g/p","worktree":"ROOT\/9-b"})",
      R"({"event":"claim","iid":70000,"project":"g/p"})" "\n"
      R"({"event":"start","iid":70000,"project":"g/p","worktree":"ROOT/70000-l"})" "\n"
      R"({"event":"cleanup","iid":70000,"kept":[],"project":"g/p"})",
      // stale flags of other spellings
      R"({"event":"stale_flagged","iid":5,"mr":3.0,"project":"g/p","sha":"abc","ts":6000})",
      R"({"event":"stale_flagged","iid":5,"mr":3,"project":"g/p","sha":"abc","ts":6000.5})",
      R"({"event":"stale_flagged","iid":5,"mr":3,"project":"g\/p","sha":"ab\u0063","ts":7000})",
      // not objects, torn
      R"([{"event":"claim","iid":5,"project":"g/p"}])",
      R"("claim")",
      R"({"event":"claim","iid":5,"project":"g/p")",
  };
  // The texts are the base alone, the base with each single variant, the base with all of them,
  // and that last one followed by the base again, which puts ordinary lines after the odd ones.
  std::vector<std::string> texts{base};
  std::string every = base;
  for (const std::string& variant : variants) {
    texts.push_back(base + at_root(variant) + "\n");
    every += at_root(variant) + "\n";
  }
  texts.push_back(every);
  texts.push_back(every + base);

  for (const std::string& text : texts) {
    // Prints only what was added to the base. For the base itself nothing was added, so the whole
    // text is printed.
    SCOPED_TRACE(text.substr(base.size() < text.size() ? base.size() : 0));
    // The reference for everything below: the events as parsed one by one. `built` wraps them,
    // while `compact` selects from the raw text and must give the same events when it is asked for
    // the whole.
    const std::vector<json> events = parse_pass_journal_text(text, "g/p");
    const PassJournal built(events);
    const PassJournal compact = select_pass_journal(text, "g/p");
    ASSERT_EQ(compact.whole(), events);

    // The open issues are the compact reading's groups, in order; the closed ones its closed runs,
    // read again.
    const IssueEventGroups from_built = issue_event_refs(built, "g/p");
    const IssueEventGroups from_text = issue_event_refs(compact, "g/p");
    // No issue may be lost or counted twice: open groups and closed rows together make up the
    // built groups. The test stops here otherwise, because the walk below indexes `from_text` by
    // position.
    ASSERT_EQ(from_text.size() + compact.closed_runs().size(), from_built.size());
    std::size_t open = 0;
    for (const IssueEventRefs& want : from_built) {
      SCOPED_TRACE(want.iid);
      const bool closed = compact.closed_run(want.iid) != nullptr;
      // A closed run is fetched by its number, an open one is taken from the next position. `open`
      // moves on only for open issues, so their order is checked along the way.
      const IssueEventRefs* got = closed ? from_text.closed_run(want.iid) : &from_text[open++];
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->size(), want.size());
      EXPECT_EQ(got->iid, want.iid);
      // Bounded by the shorter of the two, because the size check above records a difference
      // without stopping the test.
      for (std::size_t k = 0; k < want.size() && k < got->size(); ++k) EXPECT_EQ(got->name(k), want.name(k)) << k;
      EXPECT_EQ(got->copy(), want.copy());
      // The references carry the journal they point into. For a closed run that was read again
      // this need not be `compact`, so the journal is taken from the references.
      expect_same_readings(*got, *got->journal, events);
    }
    EXPECT_EQ(cleanup_candidates(compact, "g/p", root), cleanup_candidates(built, "g/p", root));
    // Over the whole journal too, where an issue's events before its last claim are still there.
    const std::vector<json> whole = parse_journal_text(text);
    const PassJournal whole_journal(whole);
    for (const IssueEventRefs& issue : issue_event_refs(whole_journal, "g/p")) {
      SCOPED_TRACE(issue.iid);
      expect_same_readings(issue, whole_journal, whole);
    }
    // Chosen at the edges of the 3600-second spans: 4600 is 1000 + 3600, and 9599 and 9600 lie on
    // either side of 6000 + 3600, where 6000 is the time of a flag in one of the variants.
    for (const std::uint64_t now : {4600u, 8000u, 9599u, 9600u, 12000u}) {
      SCOPED_TRACE(now);
      EXPECT_EQ(stale_flag_state(compact, "g/p", 3, "abc", 1000, now, 3600, 3600, 5),
                stale_flag_state(built, "g/p", 3, "abc", 1000, now, 3600, 3600, 5));
    }
  }
  // The base journal has something for each reader to find.
  const PassJournal plain = select_pass_journal(base, "g/p");
  // Issues 4 and 6 are over but their folders are in the root, and issue 5 has no folder but its
  // run is open. All three are candidates, in ascending order.
  EXPECT_EQ(cleanup_candidates(plain, "g/p", root), (std::vector<std::uint64_t>{4, 5, 6}));
  const json* blocked = latest_blocked_since_claim(plain, "g/p", 5);
  // Stops the test before the next line would follow a null pointer.
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->value("n", 0), 1);
  // The flag was written at 5000, so at 8000 it is 3000 seconds old, less than the 3600 given
  // here.
  EXPECT_EQ(stale_flag_state(plain, "g/p", 3, "abc", 1000, 8000, 3600, 3600), StaleState::kFlagged);
  // The runs of #4 and #6 are over: rows, whose worktrees, there again, make them candidates.
  const IssueEventGroups groups = issue_event_refs(plain, "g/p");
  EXPECT_NE(plain.closed_run(4), nullptr);
  const IssueEventRefs* planner = groups.closed_run(6);
  ASSERT_NE(planner, nullptr);
  // The name comes from the `planner_started` event: in a planner's run that agent takes the place
  // of the author.
  EXPECT_EQ(read_issue_sessions(*planner).author_name, "p6");
}

TEST(CleanupReaders, AnInRootCheckoutIsOneOrdinaryFolderDirectlyInTheRoot) {
  // No folder of this name is created, so the answers can come only from comparing the paths as
  // text.
  const fs::path root = "/h/src/app.worktrees";
  struct Case {
    std::vector<std::string> checkouts;
    bool found;
  };
  // Exactly one checkout directly below the root is accepted. One folder deeper, two checkouts in
  // the root, `..` as the last part and a path elsewhere all give none.
  for (const Case& c : {Case{{"/h/src/app.worktrees/17-fix"}, true}, Case{{"/h/src/app.worktrees/a/17-fix"}, false},
                        Case{{"/h/src/app.worktrees/17-fix", "/h/src/app.worktrees/18"}, false},
                        Case{{"/h/src/app.worktrees/.."}, false}, Case{{"/elsewhere/17-fix"}, false},
                        // Compared as written, part by part: a way round through "." or ".." (a
                        // link on it may lead out of the root) is not the root.
                        Case{{"/h/src/x/../app.worktrees/17-fix"}, false},
                        Case{{"/h/src/./app.worktrees/17-fix"}, false}}) {
    const HerdrWorkspaceEntry workspace{"w", "l", c.checkouts};
    EXPECT_EQ(find_in_root_checkout(workspace, root).has_value(), c.found) << json(c.checkouts).dump();
  }
  // The first in-root checkout decides, even when a later one names a candidate.
  const HerdrWorkspaceEntry two{"w", "l", {"/h/src/app.worktrees/5-x", "/h/src/app.worktrees/6-x"}};
  // Only 6 is a candidate, but the first checkout belongs to 5, so the answer is none instead of
  // the second checkout's issue. With 5 as the candidate, the same workspace gives 5.
  EXPECT_EQ(workspace_issue(root, {6}, two), std::nullopt);
  EXPECT_EQ(workspace_issue(root, {5}, two), 5u);
}

}  // namespace
}  // namespace tavrel
