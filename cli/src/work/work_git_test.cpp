// The worktree steps against real git in a temporary home: listing and status, creation,
// removal, the archive of unpushed work and the branch helpers.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/work/work_checkout.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_listing.hpp"
#include "cli/src/work/work_paths.hpp"
#include "cli/src/work/work_run.hpp"
#include "cli/src/work/work_session.hpp"
#include "cli/src/work/worktree_archive.hpp"
#include "cli/src/work/worktree_create.hpp"
#include "cli/src/work/worktree_list.hpp"
#include "cli/src/work/session_host.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

#include <csignal>
#include <chrono>
#include <sys/wait.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tavrel {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class GitWorld : public ::testing::Test {
 protected:
  GitWorld() {
    dir_.mkdir("bin");
    dir_.mkdir("home/src");
    vars_ = {{"PATH", dir_.file("bin").string() + ":/usr/bin:/bin"},
             {"HOME", home().string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_AUTHOR_NAME", "t"},
             {"GIT_AUTHOR_EMAIL", "t@example.org"},
             {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@example.org"}};
    env_ = Env(vars_, dir_.path().string());
    runner_ = std::make_unique<LocalRunner>(env_);
    git(dir_.path(), {"init", "-q", "--bare", "-b", "main", "origin.git"});
    git(dir_.path(), {"clone", "-q", dir_.file("origin.git").string(), repo().string()});
    dir_.write("home/src/app/README", "hello\n");
    git(repo(), {"add", "README"});
    git(repo(), {"commit", "-q", "-m", "first"});
    git(repo(), {"push", "-q", "origin", "HEAD:main"});
  }

  fs::path home() const { return dir_.file("home"); }
  fs::path repo() const { return dir_.file("home/src/app"); }
  WorkProject project() const { return WorkProject{"app", repo(), "group/app", "h"}; }

  std::string git(const fs::path& folder, std::vector<std::string> args) {
    auto run = run_git_capture(*runner_, folder, "git", args);
    EXPECT_TRUE(run && run->success) << (run ? run->stderr_text : "no git");
    return run ? run->stdout_text : "";
  }
  void script(const std::string& name, const std::string& body) {
    dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  Env env_with_cwd(const fs::path& cwd) const { return Env(vars_, cwd.string()); }
  // A worktree of the shared clone on a new branch from origin's main, as an author's.
  fs::path add_author_worktree(const std::string& branch) {
    const fs::path wt = home() / "src/app.worktrees" / branch;
    git(repo(), {"worktree", "add", "-q", "-b", branch, wt.string(), "origin/main"});
    return wt;
  }
  // The worktrunk config `text`, committed to main on origin.
  void commit_wt_config(const std::string& text) {
    dir_.write("home/src/app/.config/wt.toml", text);
    git(repo(), {"add", ".config/wt.toml"});
    git(repo(), {"commit", "-q", "-m", "worktrunk"});
    git(repo(), {"push", "-q", "origin", "HEAD:main"});
    git(repo(), {"fetch", "-q", "origin"});
  }

  testing::TempDir dir_{"tavrel-work"};
  Env::Vars vars_;
  Env env_;
  std::unique_ptr<LocalRunner> runner_;
  StringWriter out_;
  StringWriter err_;
  Output output_{out_, err_, true};
  SystemClock clock_;
};

TEST_F(GitWorld, ListingReadsStatusAndUnpushedCommits) {
  git(repo(), {"worktree", "add", "-q", "-b", "12-x", home().string() + "/src/app.worktrees/12-x", "origin/main"});
  const fs::path wt = home() / "src/app.worktrees/12-x";
  git(wt, {"branch", "-q", "--set-upstream-to=origin/main"});
  dir_.write("home/src/app.worktrees/12-x/new.txt", "x");
  git(wt, {"add", "new.txt"});
  git(wt, {"commit", "-q", "-m", "ahead"});
  dir_.write("home/src/app.worktrees/12-x/untracked", "u");
  git(repo(), {"worktree", "add", "-q", "--no-track", "-b", "solo", home().string() + "/src/app.worktrees/solo", "origin/main"});
  dir_.mkdir("home/src/app.worktrees/not-a-worktree");
  dir_.mkdir("home/src/other");

  const auto worktrees = list_local_worktrees(*runner_, home());
  ASSERT_EQ(worktrees.size(), 2u);
  EXPECT_EQ(worktrees[0].branch, "12-x");
  EXPECT_EQ(worktrees[0].upstream, "origin/main");
  EXPECT_EQ(worktrees[0].ahead, 1u);
  EXPECT_EQ(worktrees[0].unpushed, 1u);
  EXPECT_EQ(worktrees[0].changed, 1u);
  // Without an upstream nothing is ahead; the commits on no remote count instead (none yet).
  EXPECT_EQ(worktrees[1].branch, "solo");
  EXPECT_FALSE(worktrees[1].ahead);
  EXPECT_EQ(worktrees[1].unpushed, 0u);
  EXPECT_EQ(local_worktree_json(worktrees[1])["upstream"], json());
  EXPECT_TRUE(list_local_worktrees(*runner_, dir_.file("nohome")).empty());
}

// A clone of its own writes its objects and refs into itself alone, is found again among the
// shared clone's checkouts (a registered worktree beside it, and nothing that only looks like
// one), and is removed whole; a dirty one only by force.
TEST_F(GitWorld, ACloneOfItsOwnIsFoundBesideTheWorktreesAndWritesNothingIntoTheSharedClone) {
  const fs::path root = home() / "src/app.worktrees";
  git(repo(), {"fetch", "-q", "origin"});
  ASSERT_TRUE(make_own_clone(*runner_, repo(), root / "3-own", OwnCloneStart{"3-own", "origin/main", std::nullopt}));
  git(repo(), {"worktree", "add", "-q", "-b", "4-wt", (root / "4-wt").string(), "origin/main"});
  // Look-alikes: a full clone, a clone of another repository, a link to the own clone's git folder.
  git(root, {"clone", "-q", dir_.file("origin.git").string(), "5-full"});
  git(dir_.path(), {"init", "-q", "other"});
  git(root, {"clone", "-q", "--shared", dir_.file("other").string(), "6-other"});
  dir_.mkdir("home/src/app.worktrees/7-link");
  fs::create_directory_symlink(root / "3-own/.git", root / "7-link/.git");
  const std::string before = git(repo(), {"count-objects", "-v"});

  dir_.write("home/src/app.worktrees/3-own/new.txt", "x");
  git(root / "3-own", {"add", "new.txt"});
  git(root / "3-own", {"commit", "-q", "-m", "own work"});
  const std::string own = git(root / "3-own", {"rev-parse", "HEAD"});
  EXPECT_EQ(git(repo(), {"count-objects", "-v"}), before);
  EXPECT_FALSE(git_succeeds(*runner_, repo(), {"cat-file", "-e", own.substr(0, 40)}));
  EXPECT_EQ(git(root / "3-own", {"config", "remote.origin.url"}), git(repo(), {"config", "remote.origin.url"}));
  EXPECT_EQ(git(root / "3-own", {"rev-parse", "--git-common-dir"}), (root / "3-own/.git").string());

  std::vector<std::pair<std::string, bool>> found;
  for (const WorktreeEntry& entry : list_work_checkouts(*runner_, repo()))
    found.emplace_back(entry.path.filename().string() + "@" + entry.branch.value_or("-"), entry.own_clone);
  EXPECT_EQ(found, (std::vector<std::pair<std::string, bool>>{{"app@main", false}, {"4-wt@4-wt", false}, {"3-own@3-own", true}}));
  EXPECT_TRUE(branch_has_worktree(*runner_, project(), "3-own"));
  EXPECT_EQ(describe_existing_worktree(*runner_, project(), root / "3-own").value_or("?"), "3-own");

  // What the loop's git reads there, fixed in the agent's sandbox.
  std::vector<std::string> fixed;
  for (const fs::path& path : own_clone_fixed_paths(root / "3-own")) fixed.push_back(fs::relative(path, root / "3-own").string());
  EXPECT_EQ(fixed, (std::vector<std::string>{".git/config", ".git/config.worktree", ".git/commondir", ".git/hooks",
                                             ".git/objects/info/alternates", ".git/tavrel-branch"}));

  // Its agent names another branch in its HEAD: the clone is still found on the branch the loop
  // made it for, and the other branch's claim is not answered with it.
  const std::string made_head = dir_.read("home/src/app.worktrees/3-own/.git/HEAD");
  dir_.write("home/src/app.worktrees/3-own/.git/HEAD", "ref: refs/heads/9-next\n");
  EXPECT_EQ(describe_existing_worktree(*runner_, project(), root / "3-own").value_or("?"), "3-own");
  EXPECT_FALSE(branch_has_worktree(*runner_, project(), "9-next"));
  dir_.write("home/src/app.worktrees/3-own/.git/HEAD", made_head);

  dir_.write("home/src/app.worktrees/3-own/dirty.txt", "d");
  EXPECT_FALSE(remove_work_checkout(*runner_, repo(), root / "3-own", false));
  EXPECT_TRUE(fs::exists(root / "3-own/dirty.txt"));
  EXPECT_TRUE(remove_work_checkout(*runner_, repo(), root / "3-own", true));
  EXPECT_TRUE(remove_work_checkout(*runner_, repo(), root / "4-wt", true));
  EXPECT_FALSE(remove_work_checkout(*runner_, repo(), root / "5-full", true));
  EXPECT_TRUE(fs::exists(root / "5-full/README"));
  // A start that cannot be made leaves no folder.
  for (const OwnCloneStart& bad : {OwnCloneStart{"8-bad", "origin/nothing", std::nullopt},
                                   OwnCloneStart{"--upload-pack=touch", std::nullopt, std::nullopt},
                                   OwnCloneStart{"", std::nullopt, std::string("--orphan")}}) {
    SCOPED_TRACE(bad.branch);
    EXPECT_FALSE(make_own_clone(*runner_, repo(), root / "8-bad", bad));
    EXPECT_FALSE(fs::exists(root / "8-bad"));
  }
}

// A run killed while it makes a clone of its own, before the clone stands on its branch (nothing
// fetched, nothing checked out), leaves no clone under the branch's name: the branch is found in
// no clone and its next start is never resumed in an empty one. The stand-in for git waits for the
// kill where the maker asks the shared clone for its origin, before the fetch.
TEST_F(GitWorld, ACloneCutShortByAKillIsNeverTakenForItsBranch) {
  const fs::path clone = home() / "src/app.worktrees/13-cut";
  git(repo(), {"fetch", "-q", "origin"});
  git(repo(), {"branch", "-q", "13-cut", "origin/main"});
  const fs::path reached = dir_.file("reached");
  script("git", "for a in \"$@\"; do if [ \"$a\" = remote.origin.url ] && [ -e " + shell_quote(dir_.file("kill").string()) +
                    " ]; then : > " + shell_quote(reached.string()) + "; sleep 20; fi; done\nexec /usr/bin/git \"$@\"");
  for (const OwnCloneStart& start : {OwnCloneStart{"13-cut", std::nullopt, std::nullopt},
                                     OwnCloneStart{"13-cut", "origin/main", std::nullopt}}) {
    SCOPED_TRACE(start.base ? "from a base" : "on the shared clone's branch");
    dir_.write("kill", "");
    const pid_t maker = ::fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
      ::setpgid(0, 0);
      LocalRunner runner(env_);
      (void)make_own_clone(runner, repo(), clone, start);
      ::_exit(0);
    }
    ::setpgid(maker, maker);
    for (int i = 0; i < 1000 && !fs::exists(reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-maker, SIGKILL);
    int status = 0;
    ::waitpid(maker, &status, 0);
    ASSERT_TRUE(fs::exists(reached));
    fs::remove(reached);
    fs::remove(dir_.file("kill"));
    EXPECT_FALSE(branch_has_worktree(*runner_, project(), "13-cut"));
    EXPECT_FALSE(fs::exists(clone));
  }
  // Made whole, the clone is found on its branch.
  ASSERT_TRUE(make_own_clone(*runner_, repo(), clone, OwnCloneStart{"13-cut", std::nullopt, std::nullopt}));
  EXPECT_TRUE(branch_has_worktree(*runner_, project(), "13-cut"));
}

// The shared clone's origin may carry the person's token in its user-info: an agent's clone names
// the same remote without it, so that neither its agent reads the token in its configuration nor
// its git sends it in place of the run's own credential helper; an ssh user is kept.
TEST_F(GitWorld, AnAgentsCloneNamesTheRemoteWithoutTheUserInfoOfTheSharedClones) {
  git(repo(), {"fetch", "-q", "origin"});
  struct Case {
    const char* origin;
    const char* named;
  };
  int n = 0;
  for (const Case& c : {Case{"https://oauth2:glpat-Secret1@gitlab.example/group/app.git", "https://gitlab.example/group/app.git"},
                        Case{"HTTPS://glpat-Secret2@gitlab.example:8443/group/app.git", "HTTPS://gitlab.example:8443/group/app.git"},
                        Case{"http://u:p%40Secret3@127.0.0.1:9/app.git", "http://127.0.0.1:9/app.git"},
                        Case{"git@gitlab.example:group/app.git", "git@gitlab.example:group/app.git"},
                        Case{"ssh://git@gitlab.example/group/app.git", "ssh://git@gitlab.example/group/app.git"}}) {
    SCOPED_TRACE(c.origin);
    git(repo(), {"remote", "set-url", "origin", c.origin});
    const std::string folder = "src/app.worktrees/" + std::to_string(30 + n);
    const fs::path own = home() / folder;
    const std::string branch = std::to_string(30 + n++) + "-cred";
    ASSERT_TRUE(make_own_clone(*runner_, repo(), own, OwnCloneStart{branch, "origin/main", std::nullopt}));
    EXPECT_EQ(run_git_output(*runner_, own, {"config", "--get", "remote.origin.url"}), std::string(c.named));
    EXPECT_EQ(dir_.read("home/" + folder + "/.git/config").find("Secret"), std::string::npos);
  }
  // Nothing else writes one there either.
  const AgentClone clone(home() / "src/app.worktrees/30");
  EXPECT_FALSE(clone.configure(*runner_, {{{"remote.up.url", "https://x:glpat-Secret@gitlab.example/a.git"}}}));
  EXPECT_FALSE(clone.configure(*runner_, {{{"url.https://t@gitlab.example/.insteadOf", "https://gitlab.example/"}}}));
  EXPECT_EQ(dir_.read("home/src/app.worktrees/30/.git/config").find("gitlab.example/a.git"), std::string::npos);
}

// A run killed with SIGKILL while it makes a clone of its own (here at the fetch, which takes
// minutes on a large repository) leaves nothing that reads as that clone: the next run neither
// resumes in a clone that was never fetched nor checked out, nor finds its folder taken, and makes
// the whole clone.
TEST_F(GitWorld, ACloneKilledWhileItIsMadeIsMadeWholeByTheNextRun) {
  const fs::path root = home() / "src/app.worktrees";
  const fs::path own = root / "9-killed";
  git(repo(), {"fetch", "-q", "origin"});
  // The test's folder holds a blank: the stand-in names its marker in quotes.
  script("git", "for a in \"$@\"; do [ \"$a\" = fetch ] && [ -f '" + dir_.file("kill").string() +
                    "' ] && kill -9 $PPID && sleep 5; done\nexec /usr/bin/git \"$@\"");
  dir_.write("kill", "");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)make_own_clone(*runner_, repo(), own, OwnCloneStart{"9-killed", "origin/main", std::nullopt});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  fs::remove(dir_.file("kill"));

  for (const auto& entry : list_work_checkouts(*runner_, repo())) EXPECT_NE(entry.branch, std::optional<std::string>("9-killed"));
  EXPECT_FALSE(fs::exists(own));
  ASSERT_TRUE(make_own_clone(*runner_, repo(), own, OwnCloneStart{"9-killed", "origin/main", std::nullopt}));
  EXPECT_EQ(dir_.read("home/src/app.worktrees/9-killed/README"), "hello\n");
  EXPECT_EQ(own_clone_branch(own), std::optional<std::string>("9-killed"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"9-killed"});
}

// A clone made detached (a reviewer's) carries its record from the start, empty, so its sandbox
// keeps one fixed; and whatever its agent does to its HEAD, or to a clone that lost its record,
// the listing calls it detached and its removal deletes no branch of the shared clone.
TEST_F(GitWorld, ADetachedCloneStaysDetachedWhateverItsHeadSaysAndItsRemovalDeletesNoSharedBranch) {
  Services services{clock_, *runner_, curl_client_factory()};
  const fs::path config;
  const fs::path root = home() / "src/app.worktrees";
  git(repo(), {"fetch", "-q", "origin"});
  const std::string sha = git(repo(), {"rev-parse", "origin/main"});
  git(repo(), {"branch", "mr-7", "origin/main"});
  struct Case {
    const char* what;
    const char* folder;
    bool record_kept;
  };
  for (const Case& c : {Case{"its record as made", "5-review", true}, Case{"an older clone without it", "6-review", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path clone = root / c.folder;
    ASSERT_TRUE(make_own_clone(*runner_, repo(), clone, OwnCloneStart{"", std::nullopt, sha}));
    ASSERT_TRUE(fs::is_regular_file(clone / ".git/tavrel-branch"));
    EXPECT_EQ(dir_.read("home/src/app.worktrees/" + std::string(c.folder) + "/.git/tavrel-branch"), "");
    const auto fixed = own_clone_fixed_paths(clone);
    EXPECT_NE(std::find(fixed.begin(), fixed.end(), clone / ".git/tavrel-branch"), fixed.end());
    if (!c.record_kept) fs::remove(clone / ".git/tavrel-branch");
    // Its agent puts its HEAD on a branch the shared clone has.
    git(clone, {"checkout", "-q", "-b", "mr-7"});
    const auto entry = find_worktree_by_path(list_work_checkouts(*runner_, repo()), clone);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->branch);
    std::string listed = "?";
    for (const LocalWorktree& w : list_local_worktrees(*runner_, home()))
      if (w.path == clone) listed = w.branch;
    EXPECT_EQ(listed, "(detached)");
    out_.clear();
    RunContext ctx{output_, env_, config, services};
    ASSERT_TRUE(remove_worktree(ctx, clone.string(), true));
    const json data = json::parse(out_.text())["data"];
    EXPECT_EQ(data["branch"], "(detached)");
    EXPECT_EQ(data["branch_deleted"], false);
    EXPECT_FALSE(fs::exists(clone));
    EXPECT_TRUE(git_succeeds(*runner_, repo(), {"show-ref", "--verify", "--quiet", "refs/heads/mr-7"}));
  }
}

TEST_F(GitWorld, PrepareWorktreeFindsMakesAndRefuses) {
  const WorkspaceContext no_herdr;
  auto main = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "main", std::nullopt);
  ASSERT_TRUE(main) << main.error().message;
  EXPECT_EQ(main->via, "existing");
  EXPECT_TRUE(same_path(main->path, repo()));

  auto made = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "feature/x", "origin/main");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->via, "git");
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(same_path(made->path, home() / "src/app.worktrees/feature-x"));
  auto again = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "feature/x", std::nullopt);
  EXPECT_EQ(again->via, "existing");
  EXPECT_FALSE(again->created);

  // feature-x maps to the same folder: the new worktree goes inside it.
  auto clash = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "feature-x", "origin/main");
  ASSERT_TRUE(clash) << clash.error().message;
  EXPECT_EQ(clash->path.parent_path().filename(), "feature-x");
  EXPECT_TRUE(clash->path.filename().string().starts_with("work-app-feature-x"));

  dir_.write("home/src/app.worktrees/plain", "file");
  auto plain = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "plain", "origin/main");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, 2);
  EXPECT_NE(plain.error().message.find("exists but is not a git worktree"), std::string::npos);

  git(repo(), {"worktree", "add", "-q", "--detach", home().string() + "/src/app.worktrees/det", "origin/main"});
  auto detached = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "det", "origin/main");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().code, 5);
  EXPECT_NE(detached.error().message.find("is on a detached HEAD, not det"), std::string::npos);
}

// A `git worktree add` killed during its checkout leaves the worktree registered on its branch,
// locked as "initializing" and part checked out: the next start refuses it, naming it, where it
// handed the half checkout (its missing files staged as deleted) to the author. A worktree the
// person locked for a reason of their own is still taken.
TEST_F(GitWorld, AWorktreeWhoseMakingWasCutShortIsRefusedNamingIt) {
  const WorkspaceContext no_herdr;
  auto made = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "7-cut", "origin/main");
  ASSERT_TRUE(made) << made.error().message;
  auto kept = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "8-kept", "origin/main");
  ASSERT_TRUE(kept) << kept.error().message;
  git(repo(), {"worktree", "lock", "--reason", "on the USB disk", kept->path.string()});
  // What git leaves when killed between registering the worktree and the end of its checkout.
  dir_.write("home/src/app/.git/worktrees/7-cut/locked", "initializing");
  std::error_code gone;
  fs::remove(made->path / "README", gone);

  auto cut = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "7-cut", std::nullopt);
  ASSERT_FALSE(cut) << cut->via;
  EXPECT_EQ(cut.error().code, 5);
  EXPECT_EQ(cut.error().message, made->path.string() +
                                     " is the worktree of 7-cut whose making was cut short (git still holds it as "
                                     "initializing): its files are not all checked out");
  EXPECT_EQ(cut.error().next, "git worktree remove --force --force " + shell_quote(made->path.string()) +
                                  ", then start again");

  auto again = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "8-kept", std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->via, "existing");
}

// A worktree git still holds as initializing while another run holds the worktrees folder is that
// run's making it now: this run waits for the folder, then takes the finished worktree as the
// branch's, where it refused it as cut short before the other run was done.
TEST_F(GitWorld, AWorktreeAnotherRunIsStillMakingIsWaitedFor) {
  const WorkspaceContext no_herdr;
  auto made = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "9-busy", "origin/main");
  ASSERT_TRUE(made) << made.error().message;
  const fs::path locked = dir_.file("home/src/app/.git/worktrees/9-busy/locked");
  dir_.write("home/src/app/.git/worktrees/9-busy/locked", "initializing");
  FolderLockAttempt other = try_lock_folder(make_worktree_path(home(), "app"));
  ASSERT_TRUE(other.lock) << other.error;

  std::optional<std::expected<PreparedWorktree, CommandError>> second;
  std::thread waiting([&] {
    second = prepare_worktree(*runner_, output_, env_, no_herdr, home(), project(), "9-busy", std::nullopt);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The other run's checkout ends: git takes its lock away, then the run lets the folder go.
  fs::remove(locked);
  other.lock.reset();
  waiting.join();
  ASSERT_TRUE(second && *second) << (second ? (*second).error().message : "no answer");
  EXPECT_EQ((*second)->via, "existing");
  EXPECT_EQ((*second)->path, made->path);
}

// A branch a run is to make is refused where someone's commits already are: on origin, or here
// with commits main lacks; a local branch still at main's commit (an earlier start's) is no one's.
TEST_F(GitWorld, ABranchToMakeIsRefusedWhereCommitsAlreadyAre) {
  git(repo(), {"branch", "4-at-main", "origin/main"});
  git(repo(), {"checkout", "-q", "-b", "5-ahead"});
  dir_.write("home/src/app/README", "planted\n");
  git(repo(), {"commit", "-q", "-am", "planted"});
  git(repo(), {"push", "-q", "origin", "HEAD:3-pushed"});
  git(repo(), {"checkout", "-q", "main"});
  git(repo(), {"fetch", "-q", "origin"});
  struct Case {
    const char* branch;
    std::optional<std::string> refusal;
  } cases[] = {
      {"6-new", std::nullopt},
      {"4-at-main", std::nullopt},
      {"3-pushed", "the branch 3-pushed is already on origin, and this run was to make it from origin/main: no "
                   "author works on commits it did not make"},
      {"5-ahead", "the branch 5-ahead is already here with commits that origin/main does not hold, and this run "
                  "was to make it from origin/main: no author works on commits it did not make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const auto checked = check_new_branch(*runner_, project(), c.branch, "origin/main");
    ASSERT_EQ(checked.has_value(), !c.refusal);
    if (!c.refusal) continue;
    EXPECT_EQ(checked.error().code, 5);
    EXPECT_EQ(checked.error().message, *c.refusal);
  }
}

// The loser of two runs on one issue finds the winner's worktree instead of failing on the
// branch that the winner made between its look at the registry and its `git worktree add`.
TEST_F(GitWorld, ARunThatLosesTheRaceResumesInTheWinnersWorktree) {
  const fs::path target = home() / "src/app.worktrees/12-x";
  script("git", "if [ \"$3 $4\" = \"worktree add\" ] && [ -e \"$HOME/race\" ]; then rm \"$HOME/race\"\n"
                "  /usr/bin/git worktree add --quiet --no-track -b 12-x " + shell_quote(target.string()) + " origin/main; fi\n"
                "exec /usr/bin/git \"$@\"");
  dir_.write("home/race", "");
  auto loser = prepare_worktree(*runner_, output_, env_, WorkspaceContext{}, home(), project(), "12-x", "origin/main");
  ASSERT_TRUE(loser) << loser.error().message;
  EXPECT_FALSE(dir_.exists("home/race"));
  EXPECT_EQ(loser->via, "existing");
  EXPECT_FALSE(loser->created);
  EXPECT_TRUE(same_path(loser->path, target));
}

// A branch named by the person is judged as the full ref it would be, which expands nothing: a
// name git would read as another branch (`@{-1}`) or that no branch may have is a usage error.
TEST_F(GitWorld, ANamedBranchIsJudgedAsItsFullRefName) {
  git(repo(), {"checkout", "-q", "-b", "earlier"});
  git(repo(), {"checkout", "-q", "main"});
  const std::optional<std::string> no_title;
  const fs::path no_config;
  for (const std::string name : {"@{-1}", "-x", "HEAD", "a..b"}) {
    SCOPED_TRACE(name);
    WorkReference reference;
    reference.project = "group/app";
    reference.kind = BranchRef{name};
    auto choice = choose_work_branch(*runner_, project(), reference, "origin/main",
                                     BranchInputs{no_title, curl_client_factory(), env_, no_config});
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().code, 2);
    EXPECT_NE(choice.error().message.find(name + " is not a valid branch name"), std::string::npos)
        << choice.error().message;
  }
  WorkReference plain;
  plain.project = "group/app";
  plain.kind = BranchRef{"feat/x"};
  auto chosen = choose_work_branch(*runner_, project(), plain, "origin/main",
                                   BranchInputs{no_title, curl_client_factory(), env_, no_config});
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->branch, "feat/x");
}

// Two runs whose branch names map to one folder never register it twice: one adds the folder,
// the other waits for it and goes inside, and both stay checkouts git knows after a prune (which
// drops a path registered twice as a duplicate).
TEST_F(GitWorld, TwoRunsWhoseBranchesMapToOneFolderNeverRegisterItTwice) {
  // Each addition takes a while, so that two runs that judge the folder free both reach it.
  script("git", "case \"$*\" in *\"worktree add\"*) sleep 0.5 ;; esac\nexec /usr/bin/git \"$@\"");
  struct Run {
    std::string branch;
    StringWriter out, err;
    std::optional<std::expected<PreparedWorktree, CommandError>> made;
  };
  Run runs[2];
  runs[0].branch = "feat/z1";
  runs[1].branch = "feat-z1";
  {
    std::vector<std::jthread> threads;
    for (Run& run : runs) {
      threads.emplace_back([&] {
        LocalRunner runner(env_);
        Output output(run.out, run.err, true);
        run.made = prepare_worktree(runner, output, env_, WorkspaceContext{}, home(), project(), run.branch, "origin/main");
      });
    }
  }
  git(repo(), {"worktree", "prune"});
  const std::string listed = git(repo(), {"worktree", "list", "--porcelain"});
  for (Run& run : runs) {
    SCOPED_TRACE(run.branch);
    ASSERT_TRUE(run.made && *run.made) << (run.made && !*run.made ? run.made->error().message : "");
    const fs::path path = (*run.made)->path;
    EXPECT_EQ(git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), run.branch);
    const std::string line = "worktree " + path.string() + "\n";
    EXPECT_NE(listed.find(line), std::string::npos) << listed;
    EXPECT_EQ(listed.find(line), listed.rfind(line)) << listed;
  }
}

// A first clone cut short must not leave a checkout that every later run trips over: the clone
// is made beside it and renamed when whole, and what an interrupted clone left is named.
TEST_F(GitWorld, AFirstCloneIsWholeOrRefusedNamingWhatWasLeft) {
  dir_.write("home/.gitconfig", "[url \"" + dir_.file("origin.git").string() + "\"]\n\tinsteadOf = https://h/group/app.git\n"
                                "[url \"" + dir_.file("nothing.git").string() + "\"]\n\tinsteadOf = https://h/group/none.git\n");
  const fs::path fresh = home() / "src/fresh";
  const WorkProject project{"fresh", fresh, "group/app", "h"};
  // A short name: `git remote get-url` would answer the rewritten address to an origin check.
  const WorkReference reference{"fresh", std::nullopt, IssueRef{1}};
  const fs::path staging = home() / "src/.fresh.cloning";

  struct Case {
    const char* what;
    std::function<void()> leave;
    std::string refused;  // the folder named, or empty when the clone goes through
  };
  const std::vector<Case> cases = {
      {"a staging folder of a clone cut short", [&] { fs::create_directories(staging); }, staging.string()},
      {"an older clone cut short in place, fetched since",
       [&] {
         git(dir_.path(), {"init", "-q", fresh.string()});
         git(fresh, {"remote", "add", "origin", "https://h/group/app.git"});
         git(fresh, {"fetch", "-q", "origin"});
       },
       fresh.string()},
      {"a folder of the person's", [&] { dir_.write("home/src/fresh/notes.txt", "mine"); }, fresh.string()},
      {"an empty folder", [&] { fs::create_directories(fresh); }, ""},
      {"nothing", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::remove_all(staging);
    c.leave();
    auto cloned = clone_repo_if_missing(*runner_, output_, home(), project, reference);
    if (c.refused.empty()) {
      ASSERT_TRUE(cloned) << cloned.error().message;
      EXPECT_TRUE(*cloned);
      EXPECT_EQ(git(fresh, {"log", "-1", "--format=%s"}), "first");
      EXPECT_FALSE(fs::exists(staging));
    } else {
      ASSERT_FALSE(cloned);
      EXPECT_EQ(cloned.error().code, 5);
      EXPECT_TRUE(cloned.error().message.starts_with(c.refused + " ")) << cloned.error().message;
      EXPECT_NE(cloned.error().next.value_or("").find("run the same command again"), std::string::npos);
    }
  }

  // A clone that fails leaves nothing behind, so the next run simply tries again.
  const fs::path none = home() / "src/none";
  auto failed = clone_repo_if_missing(*runner_, output_, home(), WorkProject{"none", none, "group/none", "h"},
                                      WorkReference{"none", std::nullopt, IssueRef{1}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("git clone https://h/group/none.git: "));
  EXPECT_FALSE(fs::exists(none));
  EXPECT_FALSE(fs::exists(home() / "src/.none.cloning"));

  // A host that holds a user or password (a setting that names one) puts it on no command line and
  // in no clone's configuration: the clone is refused before git runs.
  script("git", "echo \"$*\" >> \"$HOME/git-args\"; exec /usr/bin/git \"$@\"");
  auto carried = clone_repo_if_missing(*runner_, output_, home(), WorkProject{"none", none, "group/none", "oauth2:glpat-Secret@h"},
                                       WorkReference{"none", std::nullopt, IssueRef{1}});
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().code, 2);
  EXPECT_EQ(carried.error().message.find("Secret"), std::string::npos) << carried.error().message;
  EXPECT_FALSE(dir_.exists("home/git-args"));
  EXPECT_FALSE(fs::exists(home() / "src/.none.cloning"));
}

// A link in the shared clone's git folder (planted by an agent that once wrote there) takes git's
// next write wherever it leads: a fetch appends its reflog line through it. A person's `work`
// that meets one refuses before any git writes (exit 6, naming it); the loop's pass sweeps every
// such link away, saying which, and touches nothing it led to. The objects are no such place.
TEST_F(GitWorld, ALinkInTheSharedClonesGitFolderIsRefusedOrSweptNeverWrittenThrough) {
  // Origin moves, so that a fetch has a reflog line to write.
  const fs::path seed = dir_.file("seed");
  git(dir_.path(), {"clone", "-q", dir_.file("origin.git").string(), seed.string()});
  git(seed, {"commit", "-q", "--allow-empty", "-m", "moved"});
  git(seed, {"push", "-q", "origin", "HEAD:main"});
  dir_.write("home/.bashrc", "the person's\n");
  const fs::path reflog = repo() / ".git/logs/refs/remotes/origin/main";
  fs::remove(reflog);
  fs::create_symlink(home() / ".bashrc", reflog);
  dir_.write("elsewhere/pack", "an object store's");
  fs::create_symlink(dir_.file("elsewhere/pack"), repo() / ".git/objects/borrowed");

  auto refused = clone_repo_if_missing(*runner_, output_, home(), project(), WorkReference{"app", std::nullopt, IssueRef{1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 6);
  EXPECT_NE(refused.error().message.find(reflog.string()), std::string::npos) << refused.error().message;
  EXPECT_EQ(dir_.read("home/.bashrc"), "the person's\n");
  EXPECT_EQ(clone_git_links(repo()), std::vector<fs::path>{reflog});

  sweep_clone_git_links(output_, repo(), false);
  EXPECT_TRUE(fs::is_symlink(reflog)) << "a dry run removes nothing";
  sweep_clone_git_links(output_, repo(), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(reflog)));
  EXPECT_TRUE(fs::is_symlink(repo() / ".git/objects/borrowed"));
  ASSERT_EQ(output_.warnings().size(), 2u);
  EXPECT_EQ(output_.warnings()[1], "removed a link from the shared clone's git folder: " + reflog.string() + " (to " +
                                       (home() / ".bashrc").string() + ")");
  ASSERT_TRUE(clone_repo_if_missing(*runner_, output_, home(), project(), WorkReference{"app", std::nullopt, IssueRef{1}}));
  EXPECT_EQ(dir_.read("home/.bashrc"), "the person's\n");
  EXPECT_EQ(git(repo(), {"rev-parse", "origin/main"}), git(seed, {"rev-parse", "HEAD"}));
}

// However many links were planted, one real sweep leaves none for the pass's fetch to write
// through: more than one listing holds are removed as well.
TEST_F(GitWorld, OneSweepOfTheSharedClonesGitFolderRemovesEveryLinkHoweverMany) {
  dir_.write("home/.bashrc", "the person's\n");
  fs::create_directories(repo() / ".git/planted");
  for (std::size_t i = 0; i <= kCloneLinksListed; ++i)
    fs::create_symlink(home() / ".bashrc", repo() / ".git/planted" / ("l" + std::to_string(i)));
  const fs::path reflog = repo() / ".git/logs/refs/remotes/origin/main";
  fs::remove(reflog);
  fs::create_symlink(home() / ".bashrc", reflog);

  sweep_clone_git_links(output_, repo(), true);
  EXPECT_EQ(clone_git_links(repo()), std::vector<fs::path>{});
  EXPECT_EQ(output_.warnings().size(), kCloneLinksListed + 2);
  EXPECT_EQ(dir_.read("home/.bashrc"), "the person's\n");
}

// A sweep begun from a listing made a moment before acts on what each entry is when it gets to it:
// a link gone since, or a plain file in its place, is passed over unnamed, and the links after it
// still go.
TEST_F(GitWorld, ASweepFromAnEarlierListingPassesOverWhatChangedSince) {
  dir_.write("home/.bashrc", "the person's\n");
  fs::create_directories(repo() / ".git/planted");
  const fs::path gone = repo() / ".git/planted/a", now_file = repo() / ".git/planted/b", link = repo() / ".git/planted/c";
  for (const fs::path& entry : {gone, now_file, link}) fs::create_symlink(home() / ".bashrc", entry);
  std::vector<fs::path> listed = clone_git_links(repo());
  std::sort(listed.begin(), listed.end());
  ASSERT_EQ(listed, (std::vector<fs::path>{gone, now_file, link}));
  fs::remove(gone);
  fs::remove(now_file);
  std::ofstream(now_file) << "a reflog git wrote\n";
  fs::permissions(now_file, fs::perms::owner_read);

  sweep_clone_git_links(output_, repo(), true, listed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(fs::status(now_file).permissions() & fs::perms::all, fs::perms::owner_read);
  ASSERT_EQ(output_.warnings().size(), 1u);
  EXPECT_NE(output_.warnings()[0].find("removed a link from the shared clone's git folder: " + link.string()),
            std::string::npos) << output_.warnings()[0];
  EXPECT_EQ(dir_.read("home/.bashrc"), "the person's\n");
}

// While it lives, this thread reads folders by their modes alone, as the loop's user does: root's
// override of them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) is off for it.
class ModesHold {
 public:
  ModesHold() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, lowered);
  }
  ~ModesHold() { ::syscall(SYS_capset, &header_, saved_); }
  ModesHold(const ModesHold&) = delete;
  ModesHold& operator=(const ModesHold&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// A folder of the git folder that its owner may pass through but not list hides no link from the
// check or the sweep: git writes through a link there all the same. The check names the folder;
// the sweep makes it listable again and removes what it held.
TEST_F(GitWorld, AFolderThatCannotBeListedHidesNoLinkOfTheSharedClonesGitFolder) {
  dir_.write("home/.bashrc", "the person's\n");
  const fs::path reflog = repo() / ".git/logs/refs/remotes/origin/main";
  fs::remove(reflog);
  fs::create_symlink(home() / ".bashrc", reflog);
  const fs::path logs = repo() / ".git/logs";
  fs::permissions(logs, fs::perms::owner_exec);
  std::optional<std::vector<fs::path>> found;
  std::optional<std::expected<bool, CommandError>> refused;
  {
    const ModesHold modes;
    found = clone_git_links(repo());
    sweep_clone_git_links(output_, repo(), false);
    refused = clone_repo_if_missing(*runner_, output_, home(), project(), WorkReference{"app", std::nullopt, IssueRef{1}});
  }
  EXPECT_EQ(*found, std::vector<fs::path>{logs});
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().code, 6);
  EXPECT_NE(refused->error().message.find("cannot be listed: " + logs.string()), std::string::npos) << refused->error().message;
  EXPECT_EQ(dir_.read("home/.bashrc"), "the person's\n");
  ASSERT_EQ(output_.warnings().size(), 1u);
  EXPECT_NE(output_.warnings()[0].find(logs.string()), std::string::npos) << output_.warnings()[0];
  {
    const ModesHold modes;
    sweep_clone_git_links(output_, repo(), true);
    found = clone_git_links(repo());
  }
  EXPECT_EQ(*found, std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(reflog)));
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST_F(GitWorld, CreationFallsBackFromWorktrunkAndTheMultiplexer) {
  script("wt", "echo wt \"$@\" >> \"$HOME/calls\"; exit 1");
  script("herdr", "echo herdr \"$@\" >> \"$HOME/calls\"; exit 0");
  commit_wt_config("");
  const WorkspaceContext context{std::nullopt, HerdrContext{"s", "herdr"}, true};
  auto made = prepare_worktree(*runner_, output_, env_, context, home(), project(), "7-y", "origin/main");
  ASSERT_TRUE(made) << made.error().message;
  // herdr said yes but the registry showed nothing: git made it.
  EXPECT_EQ(made->via, "git");
  EXPECT_EQ(output_.warnings(), (std::vector<std::string>{"worktrunk could not create it: falling back",
                                                          "herdr could not create it: using git"}));
  const std::string calls = dir_.read("home/calls");
  EXPECT_NE(calls.find("wt switch --no-cd --yes --create 7-y --base origin/main"), std::string::npos);
  EXPECT_NE(calls.find("herdr --session s worktree create --cwd " + repo().string() + " --branch 7-y --path "),
            std::string::npos);
  EXPECT_LT(calls.find("wt switch"), calls.find("herdr --session"));
}

// A worktree is made with none of the clone's hooks (an agent may have planted one there), and
// worktrunk, which runs its config's hooks, only from the config the base commits: one rewritten
// in the checkout since leaves the worktree to plain git.
TEST_F(GitWorld, AWorktreeIsMadeWithoutTheClonesHooksOrAnUncommittedWorktrunkConfig) {
  script("wt", "echo wt \"$@\" >> \"$HOME/calls\"; exit 1");
  commit_wt_config("[post-create]\nx = \"true\"\n");
  dir_.write("home/src/app/.git/hooks/post-checkout", "#!/bin/sh\ntouch \"$HOME/hook-ran\"\n", 0755);
  struct Case {
    const char* name;
    std::string config;  // the checkout's config now
    bool worktrunk;
  } cases[] = {{"rewritten", "[post-create]\nx = \"touch planted\"\n", false},
               {"as committed", "[post-create]\nx = \"true\"\n", true}};
  int branch = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("home/src/app/.config/wt.toml", c.config);
    dir_.write("home/calls", "");
    auto made = prepare_worktree(*runner_, output_, env_, WorkspaceContext{}, home(), project(),
                                 std::to_string(++branch) + "-z", "origin/main");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->via, "git");
    EXPECT_EQ(dir_.read("home/calls").find("wt switch") != std::string::npos, c.worktrunk);
    EXPECT_FALSE(dir_.exists("home/hook-ran"));
  }
}

TEST_F(GitWorld, RemovalRefusesUnsavedWorkAndDeletesMergeRequestBranches) {
  Services services{clock_, *runner_, curl_client_factory()};
  const fs::path config;
  auto remove = [&](const std::string& arg, bool force) {
    RunContext ctx{output_, env_, config, services};
    return remove_worktree(ctx, arg, force);
  };
  git(repo(), {"worktree", "add", "-q", "-b", "mr-42", home().string() + "/src/app.worktrees/mr-42", "origin/main"});
  git(repo(), {"worktree", "add", "-q", "-b", "5-dirty", home().string() + "/src/app.worktrees/5-dirty", "origin/main"});
  for (const char* f : {"a", "b", "c"}) dir_.write(std::string("home/src/app.worktrees/5-dirty/") + f, "x");
  const fs::path dirty = home() / "src/app.worktrees/5-dirty";
  dir_.write("home/src/app.worktrees/5-dirty/tracked", "t");
  git(dirty, {"add", "tracked"});
  git(dirty, {"commit", "-q", "-m", "one"});
  git(dirty, {"commit", "-q", "--allow-empty", "-m", "two"});

  auto refused = remove("5-dirty", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, dirty.string() + " has 3 file(s) with uncommitted changes");
  EXPECT_EQ(refused.error().next, "commit or stash them, or: tavrel work rm 5-dirty --force");
  EXPECT_EQ((*refused.error().data)["code"], "dirty");

  for (const char* f : {"a", "b", "c"}) fs::remove(dirty / f);
  auto unpushed = remove("app/5-dirty", false);
  ASSERT_FALSE(unpushed);
  EXPECT_EQ(unpushed.error().message, dirty.string() + " has 2 commit(s) not pushed");
  EXPECT_EQ(unpushed.error().next,
            "git -C " + shell_quote_if_needed(dirty.string()) + " push, or: tavrel work rm app/5-dirty --force");
  EXPECT_EQ(unpushed.error().code, 5);
  EXPECT_EQ((*unpushed.error().data)["code"], "unpushed");
  EXPECT_EQ((*unpushed.error().data)["worktree"]["unpushed"], 2);

  {
    auto held = lock_work_session(env_, dirty);
    ASSERT_TRUE(held);
    // Another spelling of the same folder finds the same lock.
    auto again = lock_work_session(env_, home() / "src/app.worktrees/../app.worktrees/5-dirty/.");
    ASSERT_FALSE(again);
    EXPECT_EQ((*again.error().data)["code"], "worktree_busy");
    auto busy = remove("5-dirty", true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "A Tavrel terminal session already uses this worktree.");
    EXPECT_EQ((*busy.error().data)["code"], "worktree_busy");
  }
  ASSERT_TRUE(remove("5-dirty", true));
  EXPECT_FALSE(fs::exists(dirty));
  EXPECT_TRUE(git_succeeds(*runner_, repo(), {"show-ref", "--verify", "--quiet", "refs/heads/5-dirty"}));

  out_.clear();
  ASSERT_TRUE(remove(home().string() + "/src/app.worktrees/mr-42", false));
  EXPECT_EQ(json::parse(out_.text())["data"],
            json::parse(R"({"branch":"mr-42","branch_deleted":true,"removed":")" + home().string() +
                        R"(/src/app.worktrees/mr-42","via":"git"})"));
  EXPECT_FALSE(git_succeeds(*runner_, repo(), {"show-ref", "--verify", "--quiet", "refs/heads/mr-42"}));
  EXPECT_EQ(remove("mr-42", false).error().message, "no worktree mr-42 under ~/src");
}

TEST_F(GitWorld, TheWorktreeMenuNamesTheSystemsReasonWhenItCannotBeShown) {
  git(repo(), {"worktree", "add", "-q", "-b", "7-m", home().string() + "/src/app.worktrees/7-m", "origin/main"});
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FdWriter menu(full);
  StringWriter errors;
  Output human(menu, errors, false);
  std::istringstream answer("1\n");
  InputScope input(RunInput{&answer, true, true, false, false});
  Services services{clock_, *runner_, curl_client_factory()};
  const fs::path config;
  RunContext ctx{human, env_, config, services};
  auto picked = pick_worktree(ctx);
  ::close(full);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().code, 7);
  EXPECT_EQ(picked.error().message, "No space left on device");
}

TEST_F(GitWorld, AmbiguousArgumentsNameEveryMatch) {
  git(dir_.path(), {"clone", "-q", dir_.file("origin.git").string(), (home() / "src/web").string()});
  git(repo(), {"worktree", "add", "-q", "-b", "fix", home().string() + "/src/app.worktrees/fix", "origin/main"});
  git(home() / "src/web", {"worktree", "add", "-q", "-b", "fix", home().string() + "/src/web.worktrees/fix",
                           "origin/main"});
  const auto worktrees = list_local_worktrees(*runner_, home());
  auto both = resolve_worktree_argument(worktrees, "fix", dir_.path());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().next, "give the repo and branch (repo/branch) or the path");
  EXPECT_NE(both.error().message.find("app.worktrees/fix, "), std::string::npos);
  EXPECT_TRUE(resolve_worktree_argument(worktrees, "web/fix", dir_.path()));
  EXPECT_TRUE(resolve_worktree_argument(worktrees, ".", home() / "src/web.worktrees/fix"));
  EXPECT_FALSE(resolve_worktree_argument(worktrees, ".", home() / "src"));
}

// The scan's gitleaks is never run through a mise configuration of the checkout it scans (an
// agent wrote it, and mise runs what its files say): only the main checkout's tool pins count.
TEST_F(GitWorld, TheArchiveScanTakesGitleaksOnlyFromTheMainCheckoutsPins) {
  git(dir_.file("origin.git"), {"config", "receive.advertisePushOptions", "true"});
  script("gitleaks", "echo \"$PWD $*\" >> \"$HOME/scans\"; echo '[]'");
  script("mise", "echo \"$*\" >> \"$HOME/mise-runs\"; echo \"$MISE_CACHE_DIR|$MISE_STATE_DIR|$MISE_TRUSTED_CONFIG_PATHS\" >> "
                 "\"$HOME/mise-folders\"; shift 4; exec \"$@\"");
  ArchiveNotes notes{{}, {}, PushSettings{"bot", "secret-token"}, "loop@example.org"};
  auto add = [&](const std::string& branch) {
    const fs::path wt = add_author_worktree(branch);
    dir_.write("home/src/app.worktrees/" + branch + "/draft.txt", "draft");
    return wt;
  };

  // The checkout's own pins: not used, gitleaks runs from PATH in the checkout.
  const fs::path planted = add("31-plant");
  dir_.write("home/src/app.worktrees/31-plant/infra/check/mise.toml", "[env]\n_.source = \"./steal.sh\"\n");
  archive_worktree_wip(*runner_, output_, env_, repo(), planted, {31, std::nullopt}, notes);
  EXPECT_FALSE(fs::exists(dir_.file("home/mise-runs")));
  EXPECT_NE(dir_.read("home/scans").find(planted.string() + " git --no-banner"), std::string::npos);

  // The main checkout's pins: mise runs there and is given the checkout to scan.
  dir_.write("home/src/app/infra/check/mise.toml", "[tools]\ngitleaks = \"8\"\n");
  const fs::path pinned = add("32-pinned");
  archive_worktree_wip(*runner_, output_, env_, repo(), pinned, {32, std::nullopt}, notes);
  // mise's cache and state beside the agent's content are the scan's own, gone with it: nothing
  // a later mise of the person's reads; the pins it runs are trusted by name.
  const std::string folders = dir_.read("home/mise-folders");
  const fs::path cache(folders.substr(0, folders.find('|')));
  // The scan's rules are gitleaks's defaults, from the scan's own folder.
  EXPECT_EQ(dir_.read("home/mise-runs"),
            "exec -C " + (repo() / "infra/check").string() + " -- gitleaks git --no-banner --redact --exit-code 0 "
            "--report-format json --report-path - --log-opts=HEAD --not --remotes --config " +
                (cache.parent_path() / "gitleaks.toml").string() + " --gitleaks-ignore-path " +
                cache.parent_path().string() + " " + pinned.string() + "\n");
  EXPECT_FALSE(fs::exists(pinned));
  EXPECT_EQ(cache.filename(), "cache") << folders;
  EXPECT_TRUE(cache.parent_path().filename().string().starts_with("tavrel-scan-")) << folders;
  EXPECT_FALSE(fs::exists(cache.parent_path()));
  EXPECT_EQ(folders, cache.string() + "|" + (cache.parent_path() / "state").string() + "|" + (repo() / "infra/check").string() + "\n");
}

// The scan's verdict is never the scanned checkout's to give: gitleaks takes its rules from the
// folder it scans and its ignored findings from the folder it runs in, both of which the agent
// writes. A configuration or an ignore file planted there allows nothing; the main checkout's own
// rules, the project's, hold.
TEST_F(GitWorld, TheArchiveScanTakesNoRulesFromTheCheckoutItScans) {
  git(dir_.file("origin.git"), {"config", "receive.advertisePushOptions", "true"});
  // A stand-in that finds its configuration and its ignore file where gitleaks looks for them.
  script("gitleaks", R"(config=""; ignore="."; last=""
while [ $# -gt 0 ]; do
  case "$1" in --config) config="$2"; shift;; --gitleaks-ignore-path) ignore="$2"; shift;; esac
  last="$1"; shift
done
[ -z "$config" ] && [ -f "$last/.gitleaks.toml" ] && config="$last/.gitleaks.toml"
[ -d "$ignore" ] && ignore="$ignore/.gitleaksignore"
if { [ -n "$config" ] && grep -q allowlist "$config"; } || [ -f "$ignore" ]; then echo '[]'; exit 0; fi
echo '[{"RuleID":"aws","File":"key"}]')");
  ArchiveNotes notes{{}, {}, PushSettings{"bot", "secret-token"}, "loop@example.org"};
  auto add = [&](const std::string& branch) {
    const fs::path wt = add_author_worktree(branch);
    dir_.write("home/src/app.worktrees/" + branch + "/key", "AKIA...");
    return wt;
  };
  const struct {
    std::uint64_t issue;
    const char* file;
    const char* text;
  } planted[] = {
      {41, ".gitleaks.toml", "[allowlist]\npaths = ['.*']\n"},
      {42, ".gitleaksignore", "key:aws:1\n"},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.file);
    const std::string branch = std::to_string(p.issue) + "-plant";
    const fs::path wt = add(branch);
    dir_.write("home/src/app.worktrees/" + branch + "/" + p.file, p.text);
    archive_worktree_wip(*runner_, output_, env_, repo(), wt, {p.issue, std::nullopt}, notes);
    EXPECT_TRUE(fs::exists(wt));
    ASSERT_FALSE(output_.warnings().empty());
    EXPECT_EQ(output_.warnings().back(), "#" + std::to_string(p.issue) + ": kept " + wt.string() +
                                             ": not archived, gitleaks found 1 secret(s), nothing was pushed: aws in key");
  }

  // The main checkout's own configuration is the project's, and it is the one that counts.
  dir_.write("home/src/app/.gitleaks.toml", "[allowlist]\npaths = ['key']\n");
  const fs::path allowed = add("43-allowed");
  archive_worktree_wip(*runner_, output_, env_, repo(), allowed, {43, std::nullopt}, notes);
  EXPECT_FALSE(fs::exists(allowed));
}

// An author can nest a repository in its clone, register it in the clone's index and give it a
// configuration that names a program (a file-system monitor, a clean filter) and a `.gitmodules`
// entry that asks for its status, and name a person's branch in its HEAD: `work ls`, the
// archive's status, add, commit and push there run none of it, and the branch stays.
TEST_F(GitWorld, NothingAnAuthorNestsInItsCloneRuns) {
  git(dir_.file("origin.git"), {"config", "receive.advertisePushOptions", "true"});
  script("gitleaks", "echo '[]'");
  const fs::path ran = dir_.file("ran");
  script("planted", "echo \"$PWD\" >> '" + ran.string() + "'; cat");
  git(repo(), {"fetch", "-q", "origin"});
  const fs::path own = home() / "src/app.worktrees/25-nest";
  ASSERT_TRUE(make_own_clone(*runner_, repo(), own, OwnCloneStart{"25-nest", "origin/main", std::nullopt}));
  const fs::path sub = own / "sub";
  git(own, {"init", "-q", "sub"});
  dir_.write("home/src/app.worktrees/25-nest/sub/f", "tracked\n");
  dir_.write("home/src/app.worktrees/25-nest/sub/.gitattributes", "f filter=x\n");
  git(sub, {"add", "f", ".gitattributes"});
  git(sub, {"commit", "-q", "-m", "nested"});
  // git hands these values to a shell: the path is quoted, so that the plant would run wherever the
  // test's folder lies (the control at the end shows it does).
  for (const char* key : {"core.fsmonitor", "filter.x.clean"})
    git(sub, {"config", key, shell_quote(dir_.file("bin/planted").string())});
  git(own, {"update-index", "--add", "--cacheinfo", "160000," + git(sub, {"rev-parse", "HEAD"}) + ",sub"});
  dir_.write("home/src/app.worktrees/25-nest/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
  dir_.write("home/src/app.worktrees/25-nest/sub/f", "changed\n");
  dir_.write("home/src/app.worktrees/25-nest/draft.txt", "draft");
  // Its HEAD names a person's unpushed branch of the shared clone.
  git(repo(), {"branch", "mine"});
  dir_.write("home/src/app.worktrees/25-nest/.git/HEAD", "ref: refs/heads/mine\n");

  // The plant is live: git run in the nested repository without the loop's care starts it, so its
  // absence below proves something.
  (void)testing::ProgramDriver(testing::require_program("git")).run({"status", "--short"}, env_with_cwd(sub));
  ASSERT_TRUE(fs::exists(ran)) << "the planted program would not run here";
  fs::remove(ran);

  const auto listed = list_local_worktrees(*runner_, home());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].branch, "25-nest");
  ArchiveNotes notes{{}, {}, PushSettings{"bot", "secret-token"}, "loop@example.org"};
  archive_worktree_wip(*runner_, output_, env_, repo(), own, {25, std::nullopt, std::string("25-nest")}, notes);
  EXPECT_EQ(notes.removed, (std::vector<std::string>{"author worktree " + own.string() +
                                                     " (archived as refs/heads/archive/25-nest)"}));
  EXPECT_FALSE(fs::exists(ran)) << dir_.read("ran");
  EXPECT_TRUE(git_succeeds(*runner_, repo(), {"show-ref", "--verify", "--quiet", "refs/heads/mine"}));
}

// git over ssh runs the person's own ssh command (its key kept) with the keep-alive after it, and
// in batch mode, as nobody answers a captured run; one an agent's checkout names never runs, there
// the person's runs too.
TEST_F(GitWorld, GitOverSshKeepsThePersonsCommandAndNeverAnAgentsOne) {
  const fs::path said = dir_.file("ssh-args");
  script("persons-ssh", "echo \"persons $*\" >> '" + said.string() + "'; exit 1");
  script("planted-ssh", "echo \"planted $*\" >> '" + said.string() + "'; exit 1");
  git(home(), {"config", "--global", "core.sshCommand", shell_quote(dir_.file("bin/persons-ssh").string()) + " -i 'my key'"});
  const std::string remote = "ssh://127.0.0.1:1/srv/x";
  (void)run_git_capture(*runner_, repo(), "git", {"ls-remote", remote});
  git(repo(), {"fetch", "-q", "origin"});
  const fs::path own = home() / "src/app.worktrees/26-ssh";
  ASSERT_TRUE(make_own_clone(*runner_, repo(), own, OwnCloneStart{"26-ssh", "origin/main", std::nullopt}));
  git(own, {"config", "core.sshCommand", shell_quote(dir_.file("bin/planted-ssh").string())});
  (void)AgentClone(own).run(*runner_, {"ls-remote", remote});
  // git first asks the command which ssh it is (its "-G"), which these refuse.
  const std::string sent = "persons -i my key -o ServerAliveInterval=15 -o ServerAliveCountMax=4 -o BatchMode=yes -G -o "
                           "SendEnv=GIT_PROTOCOL -p 1 127.0.0.1\n";
  EXPECT_EQ(dir_.read("ssh-args"), sent + sent);
  // The planted command is live: plain git in that checkout runs it.
  (void)testing::ProgramDriver(testing::require_program("git")).run({"ls-remote", remote}, env_with_cwd(own));
  EXPECT_NE(dir_.read("ssh-args").find("planted "), std::string::npos) << dir_.read("ssh-args");
}

TEST_F(GitWorld, ArchiveKeepsUnpushedWorkOnOriginBeforeRemoval) {
  git(dir_.file("origin.git"), {"config", "receive.advertisePushOptions", "true"});
  script("gitleaks", "echo \"$PWD $*\" >> \"$HOME/scans\"; cat \"$HOME/report\"");
  dir_.write("home/report", "[]");
  auto add = [&](const std::string& branch) { return add_author_worktree(branch); };
  const fs::path wip = add("21-wip");
  dir_.write("home/src/app.worktrees/21-wip/draft.txt", "draft");
  ArchiveNotes notes{{}, {}, PushSettings{"bot", "secret-token"}, "loop@example.org"};
  // No identity in the worktree: the WIP commit is made under the loop's.
  Env::Vars without_email = vars_;
  without_email.erase("GIT_AUTHOR_EMAIL");
  without_email.erase("GIT_COMMITTER_EMAIL");
  const Env archive_env(without_email, dir_.path().string());
  LocalRunner runner(archive_env);
  archive_worktree_wip(runner, output_, archive_env, repo(), wip, {21, std::nullopt, std::string("21-wip")}, notes);
  EXPECT_EQ(notes.removed, (std::vector<std::string>{
                               "author worktree " + wip.string() + " (archived as refs/heads/archive/21-wip)",
                               "branch 21-wip"}));
  EXPECT_FALSE(fs::exists(wip));
  EXPECT_EQ(git(dir_.file("origin.git"), {"log", "-1", "--format=%s %ae", "archive/21-wip"}),
            "WIP: archived by the dispatcher (#21) loop@example.org");
  EXPECT_NE(dir_.read("home/scans").find("git --no-banner --redact --exit-code 0 --report-format json "
                                         "--report-path - --log-opts=HEAD --not --remotes --config "),
            std::string::npos);

  const fs::path leaky = add("22-leak");
  dir_.write("home/src/app.worktrees/22-leak/key", "k");
  dir_.write("home/report", R"([{"RuleID":"aws","File":"key"},{"File":"x"}])");
  archive_worktree_wip(*runner_, output_, env_, repo(), leaky, {22, std::nullopt}, notes);
  EXPECT_TRUE(fs::exists(leaky));
  EXPECT_EQ(notes.kept.back(), "author worktree " + leaky.string());
  EXPECT_EQ(output_.warnings().back(), "#22: kept " + leaky.string() +
                                           ": not archived, gitleaks found 2 secret(s), nothing was pushed: aws "
                                           "in key; unknown rule in x");

  const fs::path clean = add("23-clean");
  archive_worktree_wip(*runner_, output_, env_, repo(), clean, {23, std::string("23-clean"), std::string("23-clean")}, notes);
  EXPECT_FALSE(fs::exists(clean));
  EXPECT_EQ(notes.removed.back(), "branch 23-clean");

  // A scanner the system cannot run: its reason, not fixed words.
  const std::string scanner = dir_.read("bin/gitleaks");
  dir_.write("bin/gitleaks", "neither ELF nor a script\n", 0755);
  archive_worktree_wip(*runner_, output_, env_, repo(), leaky, {22, std::nullopt}, notes);
  EXPECT_EQ(output_.warnings().back(),
            "#22: kept " + leaky.string() + ": not archived, gitleaks could not run: Exec format error");
  dir_.write("bin/gitleaks", scanner, 0755);

  // A clone of its own: archived from itself and removed whole, its branch gone with it.
  git(repo(), {"fetch", "-q", "origin"});
  const fs::path own = home() / "src/app.worktrees/24-clone";
  ASSERT_TRUE(make_own_clone(*runner_, repo(), own, OwnCloneStart{"24-clone", "origin/main", std::nullopt}));
  dir_.write("home/src/app.worktrees/24-clone/draft.txt", "draft");
  dir_.write("home/report", "[]");
  const std::size_t removed = notes.removed.size(), kept = notes.kept.size();
  archive_worktree_wip(*runner_, output_, env_, repo(), own, {24, std::string("24-clone"), std::string("24-clone")}, notes);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(std::vector<std::string>(notes.removed.begin() + static_cast<std::ptrdiff_t>(removed), notes.removed.end()),
            (std::vector<std::string>{"author worktree " + own.string() + " (archived as refs/heads/archive/24-clone)"}));
  EXPECT_EQ(notes.kept.size(), kept);
  EXPECT_EQ(git(dir_.file("origin.git"), {"log", "-1", "--format=%s", "archive/24-clone"}),
            "WIP: archived by the dispatcher (#24)");

  fs::remove(dir_.file("bin/gitleaks"));
  archive_worktree_wip(*runner_, output_, env_, repo(), leaky, {22, std::nullopt}, notes);
  EXPECT_EQ(output_.warnings().back(), "#22: kept " + leaky.string() + ": not archived, gitleaks not found");
}

TEST_F(GitWorld, BranchHelpers) {
  git(repo(), {"branch", "12-old"});
  git(repo(), {"branch", "12-new"});
  git(repo(), {"branch", "120-x"});
  EXPECT_EQ(find_issue_branch(*runner_, repo(), 12), "12-new");
  git(repo(), {"push", "-q", "origin", "HEAD:refs/heads/30-remote"});
  git(repo(), {"fetch", "-q"});
  EXPECT_EQ(find_issue_branch(*runner_, repo(), 30), "30-remote");
  EXPECT_FALSE(find_issue_branch(*runner_, repo(), 3));
  EXPECT_EQ(default_branch_ref(*runner_, repo()), "origin/main");
  EXPECT_EQ(default_branch_ref(*runner_, dir_.file("origin.git")), "HEAD");

  git(repo(), {"worktree", "add", "-q", "-b", "id", home().string() + "/src/app.worktrees/id", "origin/main"});
  const fs::path wt = home() / "src/app.worktrees/id";
  WorkRunExtras extras;
  extras.identity = std::pair{std::string("Loop"), std::string("loop@example.org")};
  extras.credential_helper = "!helper";
  ASSERT_TRUE(set_worktree_identity(*runner_, repo(), AgentClone(wt), std::string("gitlab.example"), extras));
  ASSERT_TRUE(set_worktree_identity(*runner_, repo(), AgentClone(wt), std::string("gitlab.example"), extras));
  EXPECT_EQ(git(wt, {"config", "user.name"}), "Loop");
  EXPECT_EQ(git(wt, {"config", "--worktree", "--get-all", "credential.https://gitlab.example.helper"}), "!helper");
  EXPECT_FALSE(run_git_output(*runner_, repo(), {"config", "--worktree", "user.name"}));

  git(dir_.path(), {"init", "-q", "lonely"});
  EXPECT_EQ(fetch_origin(*runner_, dir_.file("lonely"), false), FetchOutcome::kFailed);
  EXPECT_EQ(fetch_origin(*runner_, dir_.file("lonely"), true), FetchOutcome::kNotTried);
  auto checked = run_git_checked(*runner_, dir_.file("lonely"), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message.starts_with("git rev-parse --verify nope: "));
  EXPECT_EQ(project_from_origin(*runner_, repo()).error().code, 2);
}

// A target's branch made ready before its worktree: a merge request's head fetched unless a
// worktree already holds its branch, a branch only origin has tracked, a start point left alone.
TEST_F(GitWorld, TheTargetsBranchIsFetchedOrTrackedBeforeItsWorktree) {
  git(repo(), {"push", "-q", "origin", "HEAD:refs/merge-requests/7/head"});
  git(repo(), {"push", "-q", "origin", "HEAD:refs/heads/remote-only"});
  git(repo(), {"push", "-q", "origin", "HEAD:refs/heads/held"});
  git(repo(), {"fetch", "-q", "origin"});
  git(repo(), {"worktree", "add", "-q", "--no-track", "-b", "mr-held", home().string() + "/src/app.worktrees/held",
               "origin/main"});
  git(repo(), {"branch", "--no-track", "local", "origin/main"});
  const std::string local_head = git(repo(), {"rev-parse", "local"});

  struct Case {
    const char* name;
    BranchChoice choice;
    bool fetched;             // the step was printed
    const char* tracks;       // the upstream the local branch has afterwards ("" none, nullptr no branch)
  };
  const std::vector<Case> cases = {
      {"merge request fetched", {"mr-7", std::nullopt, 7}, true, ""},
      {"merge request held by a worktree", {"mr-held", std::nullopt, 9}, false, ""},
      {"remote-only branch tracked", {"remote-only", std::nullopt, std::nullopt}, false, "origin/remote-only"},
      {"local branch left alone", {"local", std::nullopt, std::nullopt}, false, ""},
      {"explicit start point", {"held", std::string("origin/main"), std::nullopt}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    auto made = prepare_work_branch(*runner_, output_, project(), c.choice);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(out_.text().find("fetching merge request !") != std::string::npos, c.fetched) << out_.text();
    const auto upstream = run_git_output(*runner_, repo(), {"rev-parse", "--abbrev-ref", c.choice.branch + "@{upstream}"});
    if (c.tracks == nullptr)
      EXPECT_FALSE(run_git_output(*runner_, repo(), {"rev-parse", "--verify", "-q", "refs/heads/" + c.choice.branch}));
    else
      EXPECT_EQ(upstream.value_or(""), c.tracks);
  }
  EXPECT_EQ(git(repo(), {"rev-parse", "mr-7"}), git(repo(), {"rev-parse", "origin/main"}));
  EXPECT_EQ(git(repo(), {"rev-parse", "local"}), local_head);

  // A head origin does not have, and a branch origin does not have: the failures name the cause.
  auto missing = prepare_work_branch(*runner_, output_, project(), {"mr-8", std::nullopt, 8});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 1);
  EXPECT_TRUE(missing.error().message.starts_with("fetching merge request !8: ")) << missing.error().message;
  EXPECT_GT(missing.error().message.size(), std::string("fetching merge request !8: ").size());
  EXPECT_EQ(missing.error().next, "check the number and that your GitLab account can read the project");
  auto untracked = prepare_work_branch(*runner_, output_, project(), {"nowhere", std::nullopt, std::nullopt});
  ASSERT_FALSE(untracked);
  EXPECT_EQ(untracked.error().code, 1);
  EXPECT_EQ(untracked.error().message, "cannot make a local branch nowhere from origin/nowhere");
  EXPECT_FALSE(untracked.error().next);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The Linux form of "elevated": another effective user, or root reached through sudo or pkexec;
// a root login of its own is the person's own.
TEST(SessionHostTest, ElevationIsRaisedRightsNotRootItself) {
  const bool root = ::geteuid() == 0 && ::getuid() == 0;
  EXPECT_EQ(process_is_elevated(Env({}, ".")), ::geteuid() != ::getuid());
  EXPECT_EQ(process_is_elevated(Env({{"SUDO_UID", "1000"}}, ".")), root || ::geteuid() != ::getuid());
  EXPECT_EQ(process_is_elevated(Env({{"PKEXEC_UID", "1000"}}, ".")), root || ::geteuid() != ::getuid());
  EXPECT_EQ(process_is_elevated(Env({{"SUDO_UID", ""}}, ".")), ::geteuid() != ::getuid());
}

}  // namespace
}  // namespace tavrel
