// `issues repair` against the fake GitLab on loopback HTTPS serving a real bare repository to the
// bot alone, the fake Vault, and real author worktrees whose pushes go through the built
// program's `issues git-credential`: one stuck author unstuck, a dirty worktree and a diverged
// origin left with their problems, the run lock, and the report's text.

#include <algorithm>
#include <cstdlib>

#include "cli/src/issues/housekeeping/issues_repair.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/output_records.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using testing::Reply;
namespace fs = std::filesystem;

// Drives `issues repair` as a user would and checks what it leaves behind on GitLab, in git, on
// disk and in its output. The fixture builds one lab per test: a bare origin, a clone, and
// worktrees for issues 12, 13 and 14, each stuck in its own way. Tests run the command, then
// compare the JSON result or the text with the state of the bare repository, the labels and the
// recorded requests. Two plain tests at the end check the folder filter, the note reading and the
// report without the lab.
class RepairTest : public issues_lab::IssuesLab {
 protected:
  RepairTest() {
    testing::require_program("git");
    testing::require_program("git-http-backend");
    testing::set_git_identity(env_);
    const std::string host = server_.url().substr(std::string("https://").size());
    env_.set("HOME", env_.home().string())
        .set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("TAVREL_GITLAB_HOST", host)
        .set("GIT_SSL_CAINFO", ca_.ca_path().string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("PATH", testing::tavrel_program().parent_path().string() + ":" + std::getenv("PATH"));
    install_machine();
    const Env env = env_.build();
    bare_ = env_.temp().mkdir("p.git");
    git(bare_, {"init", "-q", "--bare", "-b", "main"});
    // Git's HTTP backend by default takes pushes just from clients the web server reports as
    // authenticated; this setting turns pushing on for the repository itself.
    git(bare_, {"config", "http.receivepack", "true"});
    const auto seed = env_.temp().mkdir("seed");
    git(seed, {"init", "-q", "-b", "main"});
    git(seed, {"commit", "-q", "--allow-empty", "-m", "first"});
    git(seed, {"push", "-q", bare_.string(), "main"});
    // This commit comes after main was pushed and goes to `14-diverged` alone. The local branch of
    // that name later starts from main with a commit of its own, so neither tip contains the other
    // and a plain push is refused.
    git(seed, {"commit", "-q", "--allow-empty", "-m", "someone else's"});
    git(seed, {"push", "-q", bare_.string(), "HEAD:refs/heads/14-diverged"});
    fs::create_directories(env_.home() / "src");
    // The clone is made from the local path, which needs no server or credentials and still
    // creates `origin/main` for the worktrees to start from. The URL is switched to HTTPS
    // afterwards, so later pushes must authenticate.
    git(env_.home() / "src", {"clone", "-q", bare_.string(), "p"});
    checkout_ = env_.home() / "src/p";
    git(checkout_, {"remote", "set-url", "origin", server_.url() + "/g/p.git"});
    // Gives each worktree its own settings file for `git config --worktree`. Without it, 12's
    // broken helper could not be set apart from the settings that 13 and 14 share.
    git(checkout_, {"config", "extensions.worktreeConfig", "true"});
    gitlab_.serve_repository("g/p", bare_);
    gitlab_.require_basic_auth("tavrel-agent", "glpat-bot-Vq3");

    // 12 committed twice and could not push: its helper names a program that is gone.
    const fs::path twelve = worktree("12-fix", 2);
    git(twelve, {"config", "--worktree", "credential.https://" + host + ".helper",
                 "!'/nowhere/tavrel' issues git-credential --dir '/nowhere'"});
    // The note that tells of the failed push is not the newest one: "Working on it." follows it.
    // The repair therefore has to look further back than the last note to see why 12 is blocked.
    gitlab_.add_issue("g/p", 12, {{"title", "Fix the parser"}, {"labels", {"agent::blocked"}}});
    gitlab_.add_note("g/p", 12, {{"body", "added ~agent::blocked"}, {"system", true}});
    gitlab_.add_note("g/p", 12, {{"body", "Committed locally; git push failed: credential helper (deleted)"}});
    gitlab_.add_note("g/p", 12, {{"body", "Working on it."}});
    // 13 has uncommitted changes; 14 was overtaken on origin.
    worktree("13-dirty", 1);
    env_.temp().write("home/src/p.worktrees/13-dirty/scratch.txt", "half done\n");
    worktree("14-diverged", 1);
    gitlab_.add_issue("g/p", 13, {{"title", "Dirty"}, {"labels", {"agent::working"}}});
    // Two state labels on one issue: 14 must still give a single row, and its state is reported as
    // "working".
    gitlab_.add_issue("g/p", 14, {{"title", "Diverged"}, {"labels", {"agent::working", "agent::review"}}});
    // Besides answering 201, the handler stores the merge request in the lab, so the listing of a
    // later run finds !31 for the branch and opens no other.
    server_.on("POST", "/api/v4/projects/g/p/merge_requests", [this](const testing::RecordedRequest& r) {
      const json body = json::parse(r.body, nullptr, false);
      gitlab_.add_merge_request("g/p", {{"iid", 31}, {"source_branch", body.value("source_branch", "")}});
      return Reply{201, R"({"iid":31})"};
    });
  }

  // The environment is built anew at each call, so variables a test sets later, such as the trace
  // settings, reach these git runs too. The output comes back without its final newline, which
  // callers rely on when they put a hash in the middle of an argument.
  std::string git(const fs::path& folder, std::vector<std::string> args) const {
    return testing::git_in(folder, env_.build(), args);
  }

  // A worktree of the checkout on its own branch from main, with `commits` commits.
  fs::path worktree(const std::string& branch, int commits) {
    const fs::path path = env_.home() / "src/p.worktrees" / branch;
    // A second call for the same branch just adds commits. Without a `.git` entry, whatever lies
    // at the path is removed first, since `git worktree add` refuses a folder that has content.
    if (!fs::exists(path / ".git")) {
      fs::remove_all(path);
      git(checkout_, {"worktree", "add", "-q", "-b", branch, path.string(), "origin/main"});
    }
    for (int i = 0; i < commits; ++i) git(path, {"commit", "-q", "--allow-empty", "-m", branch + " work"});
    return path;
  }

  // Any method but GET counts as a write, so an empty list proves that the run changed nothing
  // through the API.
  std::vector<std::string> writes() const {
    std::vector<std::string> found;
    for (const auto& r : gitlab_requests())
      if (r.method != "GET") found.push_back(r.method + " " + r.path);
    return found;
  }

  std::vector<std::string> warnings() const {
    return testing::output_messages({out_text_.text(), err_text_.text()}, "warning");
  }

  // `bare_` is the origin behind the HTTPS server, where tests look for what was really pushed.
  // `checkout_` is the clone that owns the worktrees, their shared config and their hooks.
  fs::path bare_, checkout_;
};

TEST_F(RepairTest, ADryRunTakesNoLockWritesNothingAndSaysWhatItWouldDo) {
  ASSERT_EQ(run_issues({"repair", "--project", "g/p"}), 0) << err_text_.text();
  const json data = result();
  EXPECT_EQ(data["dry_run"], true);
  ASSERT_EQ(data["worktrees"].size(), 3u) << data.dump();
  const json twelve = data["worktrees"][0];
  EXPECT_EQ(twelve["iid"], 12);
  EXPECT_EQ(twelve["state"], "blocked");
  EXPECT_EQ(twelve["branch"], "12-fix");
  // Planned steps and steps taken have separate keys: a dry run sets the `would_` ones and keeps
  // the plain ones false, so a reader cannot take a plan for a deed.
  for (const char* key : {"would_fix_helper", "would_push", "would_open_mr"}) EXPECT_EQ(twelve[key], true) << key;
  for (const char* key : {"helper_fixed", "pushed", "mr_opened"}) EXPECT_EQ(twelve[key], false) << key;
  EXPECT_EQ(twelve["would_label"], "review");
  EXPECT_EQ(twelve["label"], nullptr);
  EXPECT_EQ(data["worktrees"][1]["problem"], "uncommitted changes in the worktree: not pushed");
  EXPECT_EQ(data["worktrees"][2]["state"], "working");
  EXPECT_TRUE(writes().empty());
  EXPECT_FALSE(fs::exists(env_.temp().file("run/tavrel/dispatch.lock")));
  EXPECT_FALSE(fs::exists(env_.temp().file("run/tavrel/bot")));
  // `for-each-ref` prints nothing and still succeeds for a ref that is absent, where `rev-parse`
  // would fail.
  EXPECT_EQ(git(bare_, {"for-each-ref", "refs/heads/12-fix"}), "");

  // The same dry run once more, now with the last argument false to get the human text instead of
  // the JSON result.
  ASSERT_EQ(run_issues({"repair", "--project", "g/p"}, "", false), 0);
  const std::string wt = (env_.home() / "src/p.worktrees").string();
  // 13 would get its helper but no push, as it is dirty. 14 shows "would" for the push although
  // origin has diverged: the refusal comes to light just when `--apply` really pushes.
  EXPECT_EQ(out_text_.text(),
            "dry run: nothing was changed (--apply acts)\n"
            "issue  state    helper  pushed  mr       label      worktree\n"
            "#12    blocked  would   would   would    would review " + wt + "/12-fix\n"
            "#13    working  would   -       -        -          " + wt +
                "/13-dirty  (uncommitted changes in the worktree: not pushed)\n"
            "#14    working  would   would   would    -          " + wt + "/14-diverged\n");
}

TEST_F(RepairTest, ApplyUnsticksTheBlockedAuthorAndLeavesTheOthersWithTheirProblems) {
  // Every git run records the transfer limits it ran under (git's trace of its settings): the
  // program's one stall limit, no other. A hook an author planted in the clone never runs.
  const fs::path trace = env_.temp().file("git-trace");
  // Git's trace writes one JSON event per line, and the second variable names the settings whose
  // values each git process reports as `def_param` events.
  env_.set("GIT_TRACE2_EVENT", trace.string()).set("GIT_TRACE2_CONFIG_PARAMS", "http.lowspeedlimit,http.lowspeedtime");
  const fs::path planted = env_.temp().file("hook-ran");
  const fs::path hook = checkout_ / ".git/hooks/pre-push";
  fs::create_directories(hook.parent_path());
  env_.temp().write(hook.lexically_relative(env_.temp().path()).string(), "#!/bin/sh\ntouch '" + planted.string() + "'\n");
  // Git skips a hook that is not executable, so without this the check that the hook never ran
  // would pass for the wrong reason.
  fs::permissions(hook, fs::perms::owner_all);
  // Nor does a program named by a repository the author nested in its clone and registered in the
  // clone's index.
  const fs::path sub = env_.home() / "src/p.worktrees/12-fix/sub";
  git(sub.parent_path(), {"init", "-q", "sub"});
  git(sub, {"commit", "-q", "--allow-empty", "-m", "nested"});
  // Git runs the program named by `core.fsmonitor` when it refreshes a repository's index, so a
  // status that descended into `sub` would start the script. It is the same script as the hook, so
  // one marker file covers both routes.
  git(sub, {"config", "core.fsmonitor", hook.string()});
  // Mode 160000 records a commit of another repository, which makes git treat `sub` as a
  // submodule. The entry is staged and not committed, yet 12 is still expected to be pushed, so it
  // must not count as uncommitted changes.
  git(sub.parent_path(), {"update-index", "--add", "--cacheinfo", "160000," + git(sub, {"rev-parse", "HEAD"}) + ",sub"});
  ASSERT_EQ(run_issues({"repair", "--project", "g/p", "--apply"}), 0) << err_text_.text();
  EXPECT_FALSE(fs::exists(planted));
  // Every git run gives up below a byte a second for a minute; the push and the transfer it
  // starts (its children's session ids begin with its own) give up below 1000 bytes a second.
  std::vector<std::string> pushes;
  std::map<std::string, std::map<std::string, std::string>> settled;  // session -> setting -> last value
  std::istringstream events(env_.temp().read("git-trace"));
  for (std::string line; std::getline(events, line);) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string sid = event.value("sid", "");
    // The quotes are part of the search, so it matches an argument that is exactly `push`, not a
    // path or a branch that merely contains the word.
    if (event.value("event", "") == "start" && event.value("argv", json::array()).dump().find("\"push\"") != std::string::npos)
      pushes.push_back(sid);
    // A setting may be reported several times in one session, from config files and then from the
    // command line; the assignment keeps the last, which is the one git obeys.
    if (event.value("event", "") == "def_param") settled[sid][event.value("param", "")] = event.value("value", "");
  }
  ASSERT_FALSE(pushes.empty());
  std::map<bool, std::map<std::string, std::set<std::string>>> limits;  // under a push -> setting -> values
  for (const auto& [sid, params] : settled) {
    const bool pushing = std::any_of(pushes.begin(), pushes.end(), [&](const std::string& p) { return sid.starts_with(p); });
    // Values are gathered in sets so that one stray process is enough to fail: a push child still
    // running with the limit 1 would turn {"1000"} into {"1", "1000"}.
    for (const auto& [param, value] : params) limits[pushing][param].insert(value);
  }
  EXPECT_EQ(limits[true]["http.lowspeedlimit"], std::set<std::string>{"1000"});
  EXPECT_EQ(limits[false]["http.lowspeedlimit"], std::set<std::string>{"1"});
  for (const bool pushing : {true, false}) EXPECT_EQ(limits[pushing]["http.lowspeedtime"], std::set<std::string>{"60"});
  const json data = result();
  EXPECT_EQ(data["dry_run"], false);
  ASSERT_EQ(data["worktrees"].size(), 3u) << data.dump();
  const json twelve = data["worktrees"][0];
  for (const char* key : {"helper_fixed", "pushed", "mr_opened"}) EXPECT_EQ(twelve[key], true) << key;
  EXPECT_EQ(twelve["mr"], 31);
  EXPECT_EQ(twelve["label"], "review");

  const fs::path twelve_wt = env_.home() / "src/p.worktrees/12-fix";
  // Equal hashes show that origin's branch ends at the very commit the author made, with nothing
  // rewritten on the way.
  EXPECT_EQ(git(bare_, {"rev-parse", "refs/heads/12-fix"}), git(twelve_wt, {"rev-parse", "HEAD"}));
  const std::string host = server_.url().substr(8);
  // The value starts with a newline because the first helper entry is empty. Git takes an empty
  // helper as an order to forget those configured before it, so just the bot's helper is asked.
  // `--get-all` also shows that the old `/nowhere` entry is gone.
  EXPECT_EQ(git(twelve_wt, {"config", "--worktree", "--get-all", "credential.https://" + host + ".helper"}),
            "\n!'" + testing::tavrel_program().string() + "' issues git-credential --dir '" +
                env_.temp().file("run/tavrel/bot/g_p-12").string() + "'");
  EXPECT_EQ(git(twelve_wt, {"config", "--worktree", "user.email"}), "bot@lab.test");
  const json issue = gitlab_.issue_now("g/p", 12);
  // The whole label list is compared: `agent::blocked` has to be gone, not just joined by
  // `agent::review`.
  EXPECT_EQ(issue["labels"], json({"agent::review"}));
  EXPECT_EQ(gitlab_.notes("g/p", 12).back().value("body", ""),
            "Dispatcher repair: rewrote the worktree's credential helper, pushed `12-fix` (2 commit(s) not on "
            "origin), opened the merge request !31, returned the issue to `agent::review`. The gate merges; nothing "
            "was armed.");
  std::size_t posts = 0;
  for (const auto& r : gitlab_requests())
    if (r.method == "POST" && r.path == "/api/v4/projects/g/p/merge_requests") {
      ++posts;
      const json body = json::parse(r.body);
      EXPECT_EQ(body["source_branch"], "12-fix");
      // The closing line is what makes GitLab close the issue when the merge request is merged
      // into the default branch.
      EXPECT_TRUE(body["description"].get<std::string>().ends_with("\n\nCloses #12"));
    }
  EXPECT_EQ(posts, 1u);

  EXPECT_EQ(data["worktrees"][1]["problem"], "uncommitted changes in the worktree: not pushed");
  const std::string diverged = data["worktrees"][2]["problem"].get<std::string>();
  // Git's own words stand between the parentheses and may vary, so only the fixed start and end of
  // the message are compared.
  EXPECT_TRUE(diverged.starts_with("push rejected, not a fast-forward (")) << diverged;
  EXPECT_TRUE(diverged.ends_with("): nothing else was done")) << diverged;
  const auto told = warnings();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], "#13: uncommitted changes in the worktree: not pushed");
  EXPECT_EQ(told[1], "#14: " + diverged);

  std::vector<json> repaired;
  for (const json& e : parse_journal_text(env_.temp().read("state/tavrel/dispatch.jsonl")))
    if (e.value("event", "") == "repaired_worktree") repaired.push_back(e);
  // 13's helper was rewritten; 14's refused push ends its worktree before any journal line.
  ASSERT_EQ(repaired.size(), 2u);
  EXPECT_EQ(repaired[0]["mr"], 31);
  EXPECT_EQ(repaired[1]["iid"], 13);

  // A second run finds nothing left to do for 12, now in review with its merge request open.
  const auto before = writes().size();
  ASSERT_EQ(run_issues({"repair", "--project", "g/p", "--apply", "--issue", "12"}), 0) << err_text_.text();
  ASSERT_EQ(result()["worktrees"].size(), 1u);
  const json again = result()["worktrees"][0];
  EXPECT_EQ(again["state"], "review");
  EXPECT_EQ(again["mr"], 31);
  for (const char* key : {"helper_fixed", "pushed", "mr_opened"}) EXPECT_EQ(again[key], false) << key;
  EXPECT_EQ(writes().size(), before);
}

// The branch's open merge requests are read as a list: a success that is no list is GitLab
// away, where it was read as none and a second merge request was opened for the branch.
TEST_F(RepairTest, AMergeRequestListingThatIsNoListOpensNoSecondMergeRequest) {
  // !30 is already open for 12's branch, so a POST in any round would create a duplicate.
  gitlab_.add_merge_request("g/p", {{"iid", 30}, {"source_branch", "12-fix"}, {"state", "opened"}});
  // An object, a number and a string: each is valid JSON with status 200, so neither the status
  // nor the parser can give the fault away, just the missing array. The lab is not rebuilt between
  // rounds.
  for (const char* body : {R"({"message":"rate limited"})", "3", R"("merge_requests")"}) {
    SCOPED_TRACE(body);
    gitlab_.fault("GET", "/merge_requests", Reply{200, body});
    run_issues({"repair", "--project", "g/p", "--apply", "--issue", "12"});
    gitlab_.clear_fault("GET", "/merge_requests");
    for (const std::string& write : writes()) EXPECT_NE(write, "POST /api/v4/projects/g/p/merge_requests");
    EXPECT_NE((out_text_.text() + err_text_.text()).find("GitLab: /merge_requests did not answer a list"),
              std::string::npos);
  }
}

// A blocked issue's notes that are no list report no push trouble: the worktree is left blocked
// and unpushed, a row with its problem, not a failed repair.
TEST_F(RepairTest, NotesThatAreNoListLeaveTheBlockedIssueAlone) {
  // Only the notes are faulty here; the issue itself is still read as blocked. With no trouble to
  // be found in its notes, the repair has no ground to push or to change the label.
  gitlab_.fault("GET", "/issues/12/notes", Reply{200, R"({"message":"rate limited"})"});
  ASSERT_EQ(run_issues({"repair", "--project", "g/p", "--apply", "--issue", "12"}), 0) << err_text_.text();
  const json data = result();
  EXPECT_EQ(data["failed"], json::array()) << data.dump();
  ASSERT_EQ(data["worktrees"].size(), 1u) << data.dump();
  EXPECT_EQ(data["worktrees"][0]["problem"], "blocked for another reason: left blocked and unpushed");
  EXPECT_EQ(data["worktrees"][0]["pushed"], false);
  EXPECT_EQ(git(bare_, {"branch", "--list", "12-fix"}), "");
  EXPECT_EQ(gitlab_.issue_now("g/p", 12)["labels"], json({"agent::blocked"}));
}

TEST_F(RepairTest, ApplyWhileADispatchHoldsTheLockIsSkippedAndWritesNothing) {
  const fs::path lock = env_.temp().file("run/tavrel/dispatch.lock");
  fs::create_directories(lock.parent_path());
  // `-o` closes the lock's descriptor before the command starts, so the flock process alone holds
  // the lock, until `cat` sees the end of its input. "ready" is printed after the lock is taken,
  // so reading it rules out a race.
  testing::BackgroundProgram holder(testing::require_program("flock"),
                                    {"-o", lock.string(), "-c", "echo ready; exec cat >/dev/null"},
                                    Env({{"PATH", "/usr/bin:/bin"}}, "."));
  ASSERT_EQ(holder.read_line(), "ready");
  ASSERT_EQ(run_issues({"repair", "--project", "g/p", "--apply"}), 0);
  EXPECT_EQ(result()["skipped"], "a dispatch is running");
  // No request and no Vault login: the lock is tried before the run reaches for a token or reads
  // an issue.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(vault_.logins(), 0);
  holder.close_stdin();
  holder.wait();
}

// Which issues a run looks at, and with whose token: on the loop's machine a dry run reads the
// bot's token from Vault and says so; without dispatcher.json it reads GitLab as the person and
// never asks Vault. Only open issues of the three states count, each once, and --issue narrows.
TEST_F(RepairTest, TheIssuesAndTheTokenOfADryRun) {
  // 15 has a worktree with an unpushed commit like the others, so its label is all that keeps it
  // out, even when `--issue 15` asks for it.
  gitlab_.add_issue("g/p", 15, {{"title", "Ready"}, {"labels", {"agent::ready"}}});
  worktree("15-ready", 1);
  struct Case {
    const char* name;
    bool machine;
    std::vector<std::string> issues;  // --issue values
    std::vector<std::uint64_t> repaired;
  } cases[] = {
      {"the machine, every issue", true, {}, {12, 13, 14}},
      {"the person, 7 is not open and 14 is", false, {"7", "14"}, {14}},
      {"the person, a ready issue is not repaired", false, {"15"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing dispatcher.json turns the lab into a person's machine for good, so the machine's
    // case must stay first in the table.
    if (!c.machine) {
      fs::remove(env_.temp().file("config/dispatcher.json"));
      const std::string host = server_.url().substr(std::string("https://").size());
      env_.temp().write("home/.git-credentials", "https://tavrel-ann:glpat-person-7Yt@" + host + "\n", 0600);
      env_.temp().write("home/.gitconfig", "[credential]\n\thelper = store\n", 0600);
      // While GIT_CONFIG_GLOBAL is set, git reads that file in place of `~/.gitconfig`, and the
      // credential store written above would go unnoticed.
      env_.unset("GIT_CONFIG_GLOBAL");
      gitlab_.add_token("glpat-person-7Yt", {{"id", 7}, {"username", "tavrel-ann"}});
    }
    const int logins = vault_.logins();
    std::vector<std::string> args = {"repair", "--project", "g/p"};
    for (const std::string& iid : c.issues) args.insert(args.end(), {"--issue", iid});
    ASSERT_EQ(run_issues(args), 0) << err_text_.text();
    const json data = result();
    std::vector<std::uint64_t> repaired;
    for (const json& row : data["worktrees"]) repaired.push_back(row["iid"].get<std::uint64_t>());
    EXPECT_EQ(repaired, c.repaired) << data.dump();
    // Logins add up over the cases, so the difference is compared: one for the machine, none for
    // the person.
    EXPECT_EQ(vault_.logins() - logins, c.machine ? 1 : 0);
    const auto steps = testing::output_messages({out_text_.text(), err_text_.text()}, "step");
    const bool told = std::find(steps.begin(), steps.end(),
                                "reading the bot's token from Vault (one login, revoked at once)") != steps.end();
    EXPECT_EQ(told, c.machine);
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(fs::exists(env_.temp().file("run/tavrel/dispatch.lock")));
  }
}

TEST(RepairFolders, OnlyTheWorkFoldersOfTheIssueAreKept) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    bool kept;
  };
  // The bare prefix is enough, and only the exact endings "-review" and "-review2" are turned
  // away, so "-review3" and "-reviews" stay. The byte \xff cannot occur in valid UTF-8, which
  // makes the last name unreadable as Unicode.
  for (const Case& c : std::vector<Case>{{"issue-", true}, {"issue-12", true}, {"issue-12-review", false},
                                         {"issue-12-review2", false}, {"issue-12-review3", true},
                                         {"issue-12-reviews", true}, {"other-12", false}, {"iss", false},
                                         {"issue-\xff-12", false}}) {
    // None of these folders is created, so the answer rests on the name alone.
    std::filesystem::directory_entry entry(dir.path() / c.name);
    EXPECT_EQ(keep_work_folder_name(entry, "issue-").has_value(), c.kept) << c.name;
  }
}

// Bodies run from newest to oldest. A repair note ahead of "could not push" ends the search, and a
// sixth body lies outside the five that are read. "PUSH FAILED" counts in capitals, but a repair
// note in lower case is not taken for one.
TEST(RepairReport, NotesAndTextOfTheEdgeRows) {
  struct Case {
    std::vector<std::string> bodies;
    bool trouble;
  } notes[] = {
      {{"Dispatcher repair: pushed", "could not push"}, false},
      {{"ok", "ok", "ok", "ok", "ok", "could not push"}, false},
      {{"ok", "ok", "ok", "ok", "Git says PUSH FAILED"}, true},
      {{"dispatcher repair: lower case is no repair note; unpushed"}, true},
      {{}, false},
  };
  for (const auto& c : notes) {
    SCOPED_TRACE(::testing::PrintToString(c.bodies));
    EXPECT_EQ(notes_report_push_trouble(c.bodies), c.trouble);
  }

  WorktreeRepair opened{7, "blocked", "/w/7-x"};
  opened.pushed = true;
  opened.mr = 31;
  opened.mr_opened = true;
  opened.label = "review";
  // `mr_opened` stays false here, so the table shows "!4" without the "new" that marks a merge
  // request opened by this run.
  WorktreeRepair existing{8, "review", "/w/8-y"};
  existing.mr = 4;
  // Failures with gaps must still print: an error that is no string and a missing worktree each
  // become "?", and a missing iid becomes "#null".
  const std::vector<json> failed{{{"iid", 9}, {"error", 5}}, {{"worktree", "/w/z"}, {"error", "gone"}}};
  EXPECT_EQ(render_repair_report({opened, existing}, failed, true),
            "issue  state    helper  pushed  mr       label      worktree\n"
            "#7     blocked  -       yes     !31 new  review     /w/7-x\n"
            "#8     review   -       -       !4       -          /w/8-y\n"
            "#9 failed: ? (?)\n"
            "#null failed: gone (/w/z)\n");
  // With no rows the header is still printed, followed by a line saying so; the dry-run line comes
  // first because `apply` is false.
  EXPECT_EQ(render_repair_report({}, {}, false),
            "dry run: nothing was changed (--apply acts)\n"
            "issue  state    helper  pushed  mr       label      worktree\n"
            "no worktree to repair\n");
}

}  // namespace
}  // namespace tavrel
