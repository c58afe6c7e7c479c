#include "cli/src/dev/clone/clone.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/dev/site/vm_copy.hpp"

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::dev_clone {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::EnvBuilder;
using testing::Reply;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

devkit::AppManifest recipe_app(std::string app, std::string repository) {
  devkit::AppManifest manifest;
  manifest.app = std::move(app);
  manifest.repository = repository;
  devkit::DevFile dev;
  dev.clone = "https://gitlab.com/" + repository + ".git";
  dev.services["web"] = {};
  manifest.dev = dev;
  return manifest;
}

devkit::AppManifest windows_app(std::string name) {
  devkit::AppManifest manifest;
  manifest.app = name;
  manifest.repository = "ovantis/tavrel/" + name;
  manifest.dev_mode = devkit::DevMode::kRemoteSsh;
  return manifest;
}

// The public GitLab service on loopback HTTPS: bare repositories served through git's own
// git-http-backend, asking for Basic credentials, which only the fake Git Credential Manager
// on PATH gives. HOME trusts the test authority and configures a helper of its own, which must
// never be asked.
class CloneTest : public ::testing::Test {
 protected:
  CloneTest() : server_(ca_), gitlab_(server_) {
    testing::set_git_identity(env_);
    gitlab_.require_basic_auth("ann", "secret-password");
    const std::string path = testing::source_dir() + "/testing/fake_programs/git_credential_manager:" +
                             std::string(env_.build().get("PATH").value_or("/usr/bin:/bin"));
    env_.set("PATH", path)
        .set("FAKE_GCM_LOG", env_.temp().file("gcm.log").string())
        .set(kServiceUrlVariable, server_.url() + "/");
    env_.temp().write("home/.gitconfig", "[http]\n\tsslCAInfo = " + ca_.ca_path().string() +
                                             "\n[credential]\n\thelper = \"!echo asked >> " +
                                             shell_quote(env_.temp().file("home-helper.log").string()) + "; false\"\n");
  }

  // A bare repository holding `files` on main, served as `project`; its main commit.
  std::string serve(const std::string& project, const std::map<std::string, std::string>& files) {
    const Env e = env_.build();
    std::string flat = project;
    for (char& c : flat) c = c == '/' ? '_' : c;
    const fs::path bare = env_.temp().file("served/" + flat + ".git");
    const fs::path work = env_.temp().file("work/" + flat);
    fs::create_directories(work);
    testing::git_in(env_.temp().path(), e, {"init", "-q", "--bare", "-b", "main", bare.string()});
    testing::git_in(bare, e, {"config", "uploadpack.allowFilter", "true"});
    testing::git_in(env_.temp().path(), e, {"init", "-q", "-b", "main", work.string()});
    for (const auto& [name, content] : files) {
      fs::create_directories((work / name).parent_path());
      std::ofstream(work / name) << content;
    }
    testing::git_in(work, e, {"add", "-A"});
    testing::git_in(work, e, {"commit", "-q", "-m", "first"});
    testing::git_in(work, e, {"push", "-q", bare.string(), "HEAD:main"});
    gitlab_.serve_repository(project, bare);
    works_[project] = work;
    bares_[project] = bare;
    return testing::git_in(work, e, {"rev-parse", "HEAD"});
  }

  // Pushes a new commit to `branch` of a served project; its id.
  std::string push_commit(const std::string& project, const std::string& branch, const std::string& file) {
    const Env e = env_.build();
    const fs::path work = works_.at(project);
    std::ofstream(work / file) << file << "\n";
    testing::git_in(work, e, {"add", file});
    testing::git_in(work, e, {"commit", "-q", "-m", file});
    testing::git_in(work, e, {"push", "-q", bares_.at(project).string(), "HEAD:refs/heads/" + branch});
    return testing::git_in(work, e, {"rev-parse", "HEAD"});
  }

  // Quarlen with its companions, and its branch feature/x one commit ahead of main.
  void serve_quarlen_with_a_branch() {
    serve("ovantis/tavrel/quarlen", {{"Quarlen.sln", "sln\n"}});
    serve("ovantis/tavrel-ov-log", {{"OVLog.cs", "log\n"}});
    serve("ovantis/tavrel-core-dot-net", {{"Core.cs", "core\n"}});
    serve("ovantis/tavrel/pelmor-quillet", {{"Module/ConfManager/OVConfManager.csproj", "p\n"},
                                            {"packages/EntityFramework.6.1.3/lib/net40/EntityFramework.dll", "d\n"},
                                            {"packages/EntityFramework.6.1.3/lib/net40/EntityFramework.SqlServer.dll", "s\n"}});
    push_commit("ovantis/tavrel/quarlen", "feature/x", "change-1");
  }

  std::expected<DevelopmentCheckout, CommandError> clone(std::string_view app,
                                                         const std::optional<std::string>& branch = std::nullopt) {
    const Env env = env_.build();
    LocalRunner runner(env);
    Output out(out_, err_, true);
    out.set_step_observer([this](std::string_view key, const json& args) {
      if (key == "dev.clone") states_.push_back(args.value("state", ""));
    });
    return clone_product_repository(out, env, runner, catalogue_, app, branch);
  }

  fs::path home() const { return env_.home(); }
  std::size_t git_requests() const { return server_.requests().size(); }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  EnvBuilder env_;
  std::vector<devkit::AppManifest> catalogue_ = {recipe_app("shop", "lab/shop/shop-web"), windows_app("quarlen"),
                                                 windows_app("lexovin")};
  std::map<std::string, fs::path> works_;
  std::map<std::string, fs::path> bares_;
  StringWriter out_;
  StringWriter err_;
  std::vector<std::string> states_;
};

std::string state_of(const CommandError& error) { return error.data ? error.data->value("state", "") : ""; }

TEST_F(CloneTest, ClonesIntoTheSourceFolderThroughTheCredentialManagerAndReusesTheCheckout) {
  serve("lab/shop/shop-web", {{"README", "hello\n"}});
  auto first = clone("shop");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, home() / "src" / "shop-web");
  EXPECT_FALSE(first->pin);
  EXPECT_EQ(read_text(first->path / "README"), "hello\n");
  EXPECT_EQ(states_, (std::vector<std::string>{"started", "done"}));
  EXPECT_NE(read_text(env_.temp().file("gcm.log")).find("git-credential-manager get"), std::string::npos);
  EXPECT_FALSE(fs::exists(env_.temp().file("home-helper.log")));
  for (const auto& entry : fs::directory_iterator(home() / "src"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrel-clone-")) << entry.path();

  const std::size_t before = git_requests();
  auto again = clone("shop");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->path, first->path);
  EXPECT_EQ(git_requests(), before) << "a verified checkout is reused without asking the server";
}

TEST_F(CloneTest, ABranchIsCheckedOutAtItsListedCommitInAReviewFolder) {
  serve("lab/shop/shop-web", {{"README", "hello\n"}});
  const std::string commit = push_commit("lab/shop/shop-web", "feature/x", "change-1");
  auto review = clone("shop", "feature/x");
  ASSERT_TRUE(review) << review.error().message;
  ASSERT_TRUE(review->pin);
  EXPECT_EQ(*review->pin, (BranchPin{"feature/x", commit}));
  const fs::path expected = home() / "src" / "shop-web" / ("review-" + compute_review_id(*review->pin)) / "shop-web";
  EXPECT_EQ(review->path, expected);
  const Env e = env_.build();
  EXPECT_EQ(testing::git_in(expected, e, {"rev-parse", "HEAD"}), commit);
  EXPECT_EQ(testing::git_in(expected, e, {"status", "--porcelain"}), "");

  const std::size_t before = git_requests();
  auto same = clone("shop", "feature/x");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->path, expected);

  const std::string moved = push_commit("lab/shop/shop-web", "feature/x", "change-2");
  auto next = clone("shop", "feature/x");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(next->path, expected) << "a moved branch gets a review folder of its own";
  EXPECT_EQ(testing::git_in(next->path, e, {"rev-parse", "HEAD"}), moved);
  EXPECT_TRUE(fs::exists(expected / "change-1")) << "the earlier review stays";
  EXPECT_GT(git_requests(), before);

  // An untracked file makes the review checkout no longer the pinned one.
  std::ofstream(next->path / "notes.txt") << "mine\n";
  auto dirty = clone("shop", "feature/x");
  ASSERT_FALSE(dirty);
  EXPECT_EQ(state_of(dirty.error()), "clone_destination_conflict");
  EXPECT_TRUE(fs::exists(next->path / "notes.txt"));
}

TEST_F(CloneTest, RefusesBranchNamesBeforeAskingTheServerAndReportsAMissingBranch) {
  serve("lab/shop/shop-web", {{"README", "hello\n"}});
  for (const std::string bad : {"", "-x", "HEAD", "a..b", "bad name"}) {
    SCOPED_TRACE(bad);
    auto refused = clone("shop", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kUsage);
    EXPECT_EQ(refused.error().message, "Expected a branch name such as feature/example.");
    EXPECT_FALSE(refused.error().data);
  }
  EXPECT_EQ(git_requests(), 0u);
  auto missing = clone("shop", "no-such-branch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(state_of(missing.error()), "clone_branch_missing");
  EXPECT_EQ(states_.back(), "failed");
}

TEST_F(CloneTest, ClassifiesFailedClonesAndLeavesNoTemporaryFolder) {
  serve("lab/shop/shop-web", {{"README", "hello\n"}});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"wrong password", [this] { env_.set("FAKE_GCM_PASSWORD", "wrong-password-123"); }, "clone_auth_failed"},
      {"unknown repository",
       [this] {
         catalogue_ = {recipe_app("shop", "lab/shop/missing")};
         Reply none;
         none.status = 404;
         none.content_type = "text/plain";
         none.body = "The project you were looking for could not be found.";
         server_.on_prefix("GET", "/lab/shop/missing.git/", none);
       },
       "clone_repository_not_found"},
      {"closed port",
       [this] {
         testing::LoopbackServer closed(ca_);
         env_.set(kServiceUrlVariable, closed.url());
       },
       "clone_network_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto failed = clone("shop");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, exit_code::kIncomplete);
    EXPECT_EQ(state_of(failed.error()), c.state) << failed.error().message;
    EXPECT_TRUE(failed.error().next);
    EXPECT_EQ(failed.error().data->at("git_output").get<std::string>().find("wrong-password-123"), std::string::npos);
    EXPECT_FALSE(fs::exists(home() / "src" / "shop-web"));
    if (fs::exists(home() / "src"))
      for (const auto& entry : fs::directory_iterator(home() / "src")) ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// What interrupted clones left beside the checkout goes with the next clone, but only a real
// folder whose process is gone and whose lock is free.
TEST_F(CloneTest, TheNextCloneClearsOnlyTheStaleTemporaryCheckouts) {
  serve("lab/shop/shop-web", {{"README", "hello\n"}});
  const fs::path src = home() / "src";
  const std::string mine = std::to_string(current_process_id());
  env_.temp().write("elsewhere/keep.txt", "keep\n");
  struct Case {
    std::string name;
    bool stays;
  };
  const std::vector<Case> cases = {
      {".tavrel-clone-999999999-1-0", false},  // its process is gone, nothing holds its lock
      {".tavrel-clone-999999998-1-0", true},   // its lock is still held
      {".tavrel-clone-" + mine + "-1-0", true},  // a clone of a process that still runs
      {".tavrel-clone-999999997-1-0", true},   // a link, never followed
      {".tavrel-clone-999999996-1-0", true},   // its lock's name a link, never opened through it
      {".tavrel-clone-x-1-0", true},           // not a name this program gives
  };
  for (const auto& c : cases) {
    if (c.name == ".tavrel-clone-999999997-1-0") {
      fs::create_directories(src);
      fs::create_directory_symlink(env_.temp().file("elsewhere"), src / c.name);
    } else {
      env_.temp().write("home/src/" + c.name + "/partial/.git/HEAD", "ref: refs/heads/main\n");
    }
  }
  fs::create_symlink(env_.temp().file("elsewhere/taken.lock"), src / ".tavrel-clone-999999996-1-0.lock");
  LockAttempt held = try_lock_file(src / ".tavrel-clone-999999998-1-0.lock");
  ASSERT_EQ(held.take, LockTake::kHeld);

  auto cloned = clone("shop");
  ASSERT_TRUE(cloned) << cloned.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(src / c.name)), c.stays);
  }
  EXPECT_FALSE(fs::exists(src / ".tavrel-clone-999999999-1-0.lock"));
  EXPECT_EQ(read_text(env_.temp().file("elsewhere/keep.txt")), "keep\n");
  EXPECT_FALSE(fs::exists(env_.temp().file("elsewhere/taken.lock")));
  EXPECT_TRUE(fs::exists(src / "shop-web" / "README"));
}

TEST_F(CloneTest, LeavesAForeignDestinationAsItIs) {
  serve("lab/shop/shop-web", {{"README", "hello\n"}});
  env_.temp().write("home/src/shop-web/mine.txt", "mine\n");
  auto refused = clone("shop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(state_of(refused.error()), "clone_destination_conflict");
  EXPECT_EQ(refused.error().message, "The destination is not the expected GitLab checkout.");
  EXPECT_EQ(read_text(home() / "src/shop-web/mine.txt"), "mine\n");
  EXPECT_EQ(git_requests(), 0u);
}

TEST_F(CloneTest, ADestinationThatAppearsDuringTheCloneIsNeverReplaced) {
  serve("lab/shop/shop-web", {{"README", "hello\n"}});
  // A git that, once the clone is done, sees another run create the destination (empty).
  const fs::path dest = home() / "src" / "shop-web";
  env_.temp().write("racing/git", "#!/bin/sh\n/usr/bin/git \"$@\"; rc=$?\ncase \" $* \" in *\" clone \"*) mkdir -p '" +
                                      dest.string() + "';; esac\nexit $rc\n");
  fs::permissions(env_.temp().file("racing/git"), fs::perms::owner_all);
  env_.set("PATH", env_.temp().file("racing").string() + ":" + std::string(env_.build().get("PATH").value()));
  auto raced = clone("shop");
  ASSERT_FALSE(raced);
  EXPECT_EQ(state_of(raced.error()), "clone_destination_conflict");
  EXPECT_EQ(raced.error().message, "The destination already exists. Choose another folder.");
  EXPECT_TRUE(fs::is_empty(dest));
  for (const auto& entry : fs::directory_iterator(home() / "src"))
    EXPECT_EQ(entry.path(), dest) << "the temporary checkout is removed";
}

// The companions land inside the checkout, and the VM copy's build inputs read them from there.
TEST_F(CloneTest, BringsTheCompanionRepositoriesWithTheSparseOneReducedToItsFiles) {
  serve("ovantis/tavrel/quarlen", {{"Quarlen.sln", "sln\n"}});
  serve("ovantis/tavrel-ov-log", {{"OVLog.cs", "log\n"}, {"OVLog/Log.cs", "project\n"}});
  serve("ovantis/tavrel-core-dot-net", {{"Core.cs", "core\n"}});
  serve("ovantis/tavrel/pelmor-quillet",
        {{"Module/ConfManager/OVConfManager.csproj", "p\n"},
         {"packages/EntityFramework.6.1.3/lib/net40/EntityFramework.dll", "d\n"},
         {"packages/EntityFramework.6.1.3/lib/net40/EntityFramework.SqlServer.dll", "s\n"},
         {"Module/Other/Other.cs", "sibling\n"}});
  auto done = clone("quarlen");
  ASSERT_TRUE(done) << done.error().message;
  const fs::path root = home() / "src" / "quarlen";
  EXPECT_TRUE(fs::exists(root / "Quarlen.sln"));
  EXPECT_TRUE(fs::exists(root / "OVLog" / "OVLog.cs"));
  EXPECT_TRUE(fs::exists(root / "OvCoreDotNet" / "Core.cs"));
  EXPECT_TRUE(fs::is_regular_file(root / "pelmor/Module/ConfManager/OVConfManager.csproj"));
  EXPECT_TRUE(fs::is_regular_file(root / "pelmor/packages/EntityFramework.6.1.3/lib/net40/EntityFramework.dll"));
  EXPECT_TRUE(fs::is_regular_file(root / "pelmor/packages/EntityFramework.6.1.3/lib/net40/EntityFramework.SqlServer.dll"));
  EXPECT_FALSE(fs::exists(root / "pelmor/Module/Other/Other.cs"));

  LocalRunner runner(env_.build());
  const auto inputs = dev_site::collect_windows_build_inputs(runner, fs::canonical(root), "quarlen", "Quarlen.sln");
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_EQ(inputs->own, std::vector<std::string>{"quarlen/Quarlen.sln"});
  EXPECT_EQ(inputs->siblings, (std::vector<std::string>{
                                  "OVLog/OVLog/Log.cs", "OvCoreDotNet/Core.cs",
                                  "pelmor/Module/ConfManager/OVConfManager.csproj",
                                  "pelmor/packages/EntityFramework.6.1.3/lib/net40/EntityFramework.SqlServer.dll",
                                  "pelmor/packages/EntityFramework.6.1.3/lib/net40/EntityFramework.dll"}));
}

// What the clone put inside a review checkout is not a change of it: the next run reuses it.
TEST_F(CloneTest, AReviewCheckoutWithItsCompanionsIsReusedButStillRefusesAChange) {
  serve_quarlen_with_a_branch();
  auto first = clone("quarlen", "feature/x");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(fs::exists(first->path / "OVLog" / "OVLog.cs"));
  auto again = clone("quarlen", "feature/x");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->path, first->path);

  std::ofstream(first->path / "notes.txt") << "mine\n";
  auto dirty = clone("quarlen", "feature/x");
  ASSERT_FALSE(dirty);
  EXPECT_EQ(state_of(dirty.error()), "clone_destination_conflict");
}

// An agent at work in the main checkout puts a link to a folder of the person's in place of
// whatever folder git is about to fill there. Git fills by path and would follow it, so every
// temporary checkout, a companion's and a review's, is filled in the person's source folder and
// only then moved into the checkout: nothing lands outside it, and the clone is whole.
TEST_F(CloneTest, GitFillsNoFolderAnAgentInTheCheckoutCanSwapForALink) {
  serve_quarlen_with_a_branch();
  const fs::path checkout = home() / "src" / "quarlen";
  const fs::path outside = env_.temp().mkdir("persons");
  env_.temp().write("agent/git", "#!/bin/sh\ncase \" $* \" in *\" clone \"*)\n  for target; do :; done\n  case \"$target\" in '" +
                                     checkout.string() + "'/*) n=$(date +%N); mkdir -p '" + outside.string() +
                                     "'/$n && rmdir \"$target\" && ln -s '" + outside.string() +
                                     "'/$n \"$target\";; esac;;\nesac\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(env_.temp().file("agent/git"), fs::perms::owner_all);
  env_.set("PATH", env_.temp().file("agent").string() + ":" + std::string(env_.build().get("PATH").value()));
  for (const std::optional<std::string>& branch : {std::optional<std::string>(), std::optional<std::string>("feature/x")}) {
    SCOPED_TRACE(branch.value_or("main"));
    auto done = clone("quarlen", branch);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(done->path / "OVLog" / "OVLog.cs")));
    for (const auto& entry : fs::recursive_directory_iterator(outside))
      EXPECT_TRUE(entry.is_directory()) << entry.path() << " was written outside the checkout";
    for (const auto& entry : fs::directory_iterator(done->path))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrel-clone-")) << entry.path();
  }
}

TEST_F(CloneTest, AFailingCompanionNamesItsFolder) {
  serve("ovantis/tavrel/lexovin", {{"Lexovin.sln", "sln\n"}});
  Reply none;
  none.status = 404;
  none.content_type = "text/plain";
  server_.on_prefix("GET", "/ovantis/tavrel-ov-log.git/", none);
  auto failed = clone("lexovin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(state_of(failed.error()), "clone_repository_not_found");
  EXPECT_TRUE(failed.error().message.starts_with("Preparing OVLog: Could not clone from GitLab: ")) << failed.error().message;
  EXPECT_TRUE(fs::exists(home() / "src" / "lexovin" / "Lexovin.sln"));
}

TEST_F(CloneTest, RefusesWhatTheCatalogueDoesNotDeclareWell) {
  auto invalid = recipe_app("odd", "lab/../odd");
  auto wrong_url = recipe_app("moved", "lab/shop/moved");
  wrong_url.dev->clone = "https://elsewhere.example/lab/shop/moved.git";
  devkit::AppManifest no_recipe;
  no_recipe.app = "plain";
  no_recipe.repository = "lab/shop/plain";
  auto same_product = recipe_app("plain-web", "lab/shop/plain-web");
  same_product.product = "plain";
  catalogue_ = {invalid, wrong_url, no_recipe, same_product};
  struct Case {
    std::string app;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"unknown", "No development repository is declared for this application."},
                                         {"odd", "The development repository is invalid."},
                                         {"moved", "No valid GitLab clone URL is declared."},
                                         {"plain", "No valid GitLab clone URL is declared."}}) {
    SCOPED_TRACE(c.app);
    auto refused = clone(c.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(state_of(refused.error()), "clone_unavailable");
    EXPECT_EQ(refused.error().message, c.message);
  }
  // A base address holding a user or password would put it on git's command line, which every
  // user's process list shows, and keep it in the checkout's origin.
  catalogue_ = {recipe_app("shop", "lab/shop/shop-web")};
  for (const std::string user_info : {"oauth2:tok-4f1e@", "tok-4f1e@"}) {
    SCOPED_TRACE(user_info);
    env_.set(kServiceUrlVariable, "https://" + user_info + server_.url().substr(std::string("https://").size()));
    auto credentialed = clone("shop");
    ASSERT_FALSE(credentialed);
    EXPECT_EQ(credentialed.error().code, exit_code::kUsage);
    EXPECT_NE(credentialed.error().message.find(std::string(kServiceUrlVariable)), std::string::npos)
        << credentialed.error().message;
    EXPECT_EQ(credentialed.error().message.find("tok-4f1e"), std::string::npos) << credentialed.error().message;
    EXPECT_FALSE(fs::exists(home() / "src" / "shop-web"));
  }
  env_.unset("HOME");
  auto homeless = clone("shop");
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message, "The user's home folder is unavailable.");
  EXPECT_EQ(git_requests(), 0u);
}

// What a folder must hold to be the checkout a plan asks for, over local repositories.
TEST(CheckoutMatches, APinWantsItsBranchItsCommitAndNoStrayFileAndNoPinWantsItsFilesAndACommit) {
  EnvBuilder env_builder;
  testing::set_git_identity(env_builder);
  const Env env = env_builder.build();
  LocalRunner runner(env);
  const fs::path repo = env_builder.temp().file("repo");
  fs::create_directories(repo / "docs");
  testing::git_in(env_builder.temp().path(), env, {"init", "-q", "-b", "main", repo.string()});
  std::ofstream(repo / "docs" / "a.md") << "a\n";
  testing::git_in(repo, env, {"add", "-A"});
  testing::git_in(repo, env, {"commit", "-q", "-m", "first"});
  const std::string first = testing::git_in(repo, env, {"rev-parse", "HEAD"});
  std::ofstream(repo / "b.md") << "b\n";
  testing::git_in(repo, env, {"add", "-A"});
  testing::git_in(repo, env, {"commit", "-q", "-m", "second"});
  const std::string second = testing::git_in(repo, env, {"rev-parse", "HEAD"});
  const fs::path empty = env_builder.temp().file("empty");
  testing::git_in(env_builder.temp().path(), env, {"init", "-q", "-b", "main", empty.string()});

  struct Case {
    const char* what;
    CloneRequest request;
    std::function<void()> arrange;
    fs::path folder;
    bool matches;
  } cases[] = {
      {"pinned, as asked", {{}, BranchPin{"main", second}, {}}, [] {}, repo, true},
      {"pinned to an older commit", {{}, BranchPin{"main", first}, {}}, [] {}, repo, false},
      {"pinned to another branch", {{}, BranchPin{"next", second}, {}}, [] {}, repo, false},
      {"pinned, one untracked file", {{}, BranchPin{"main", second}, {}},
       [&] { std::ofstream(repo / "notes.txt") << "mine\n"; }, repo, false},
      {"pinned, a detached HEAD", {{}, BranchPin{"main", second}, {}},
       [&] {
         fs::remove(repo / "notes.txt");
         testing::git_in(repo, env, {"checkout", "-q", "--detach", "HEAD"});
       },
       repo, false},
      {"its files", {{"docs/a.md", "b.md"}, std::nullopt, {}}, [] {}, repo, true},
      {"a sparse path naming a folder", {{"docs"}, std::nullopt, {}}, [] {}, repo, false},
      {"a sparse path that is missing", {{"c.md"}, std::nullopt, {}}, [] {}, repo, false},
      {"no commit yet", {{}, std::nullopt, {}}, [] {}, empty, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(checkout_matches(runner, c.request, c.folder), c.matches);
  }

  EXPECT_EQ(origin_url(runner, repo), std::nullopt);
  testing::git_in(repo, env, {"remote", "add", "origin", "https://127.0.0.1/lab/repo.git"});
  EXPECT_EQ(origin_url(runner, repo), "https://127.0.0.1/lab/repo.git");
}

TEST(CloneFailureTest, ClassifiesGitsWordsInTableOrder) {
  const GitService service{"https://gitlab.com", "GitLab"};
  struct Case {
    std::string text;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"fatal: unable to access 'https://gitlab.com/x.git/': Could not resolve host: gitlab.com", "clone_network_failed"},
      {"fatal: unable to access 'https://gitlab.com/403/x.git/': Failed to connect", "clone_auth_failed"},
      {"remote: Repository not found.", "clone_repository_not_found"},
      // The digits of a port are no status code.
      {"fatal: unable to access 'https://127.0.0.1:40312/x.git/': The requested URL returned error: 404",
       "clone_repository_not_found"},
      {"fatal: unable to access 'https://127.0.0.1:24013/x.git/': Failed to connect", "clone_network_failed"},
      {"fatal: Authentication failed for 'https://gitlab.com/x.git/'", "clone_auth_failed"},
      {"", "clone_failed"},
      {"error: something else", "clone_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CommandError error = classify_clone_failure(c.text, service);
    EXPECT_EQ(error.code, exit_code::kIncomplete);
    EXPECT_EQ(state_of(error), c.state);
    EXPECT_EQ(error.next.has_value(), c.state != "clone_failed");
  }
  const CommandError masked =
      classify_clone_failure("one\ntwo\nfatal: unable to access 'https://ann:hunter2@gitlab.com/x.git/'\nlast", service);
  const std::string tail = masked.data->at("git_output");
  EXPECT_EQ(tail.find("hunter2"), std::string::npos);
  EXPECT_TRUE(tail.starts_with("two\n")) << tail;
  EXPECT_EQ(masked.message,
            "Could not clone from GitLab: GitLab could not be reached. Check your account, Git Credential Manager and "
            "connection.");
}

TEST(CloneFailureTest, AGitThatCannotStartGivesTheSystemsReason) {
  testing::TempDir dir;
  LocalRunner runner(Env({{"PATH", dir.mkdir("no-git").string()}}, dir.path().string()));
  RunRequest request;
  request.program = "git";
  request.args = {"status"};
  EXPECT_EQ(run_git_quiet(runner, request), "No such file or directory");
}

TEST(CloneFailureTest, TheReviewIdDependsOnBranchAndCommit) {
  EXPECT_EQ(compute_review_id({"feature/x", std::string(40, 'a')}), "b2f0f2f5f9fc2cd0");
  EXPECT_NE(compute_review_id({"feature/x", std::string(40, 'b')}), "b2f0f2f5f9fc2cd0");
}


TEST(CloneGuard, AReviewedWindowsBranchMustStillBeAtItsReviewedCommit) {
  const BranchPin pin{"feature/x", std::string(40, 'a')};
  const BranchPin moved{"feature/x", std::string(40, 'b')};
  const std::string reviewed = compute_review_id(pin);
  struct Case {
    const char* name;
    std::string app;
    std::optional<BranchPin> pin;
    std::optional<std::string> given;
    std::optional<std::string> after;  // the review ID once the guard passed; none: it fails
  };
  const Case cases[] = {
      {"no review ID yet", "quarlen", pin, std::nullopt, reviewed},
      {"the reviewed commit", "lexovin", pin, reviewed, reviewed},
      {"the branch moved", "valdrix", moved, reviewed, std::nullopt},
      {"another app", "shop", moved, reviewed, reviewed},
      {"no pinned clone", "quarlen", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> review_id = c.given;
    const auto guarded = guard_clone_branch(c.app, review_id, c.pin);
    const bool passes = c.after || !c.pin;
    ASSERT_EQ(guarded.has_value(), passes);
    if (!passes) {
      EXPECT_EQ(guarded.error().code, 6);
      EXPECT_EQ(guarded.error().message, "The branch changed. Review the new commit before preparing the VM.");
      EXPECT_EQ(state_of(guarded.error()), "clone_branch_changed");
    }
    EXPECT_EQ(review_id, passes ? c.after : c.given);
  }
}

TEST(CloneRestoreScript, WritesTheBuildScriptButNeverOverATrackedFile) {
  EnvBuilder env;
  env.inherit("PATH");
  testing::set_git_identity(env);
  const fs::path checkout = testing::make_project_clone(env, "quarlen", env.temp().file("quarlen"));
  const Env e = env.build();
  LocalRunner runner(e);
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  const std::vector<devkit::AppManifest> catalogue = {windows_app("quarlen"), recipe_app("shop", "lab/shop/shop-web")};
  const fs::path script = checkout / "tavrel-build.ps1";

  EXPECT_EQ(write_restore_script(out, runner, checkout, catalogue, "quarlen"), script);
  std::ifstream in(script);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written.starts_with("# tavrel: generated from the application catalog by `tavrel dev`\n"));
  EXPECT_NE(written.find("Restore-Package 'Newtonsoft.Json' '4.5.11'"), std::string::npos);
  EXPECT_EQ(write_restore_script(out, runner, checkout, catalogue, "quarlen"), script);  // up to date
  EXPECT_EQ(write_restore_script(out, runner, checkout, catalogue, "shop"), std::nullopt);
  EXPECT_EQ((out_text.text() + err_text.text()).find("Could not generate"), std::string::npos);

  std::ofstream(script) << "# the maker's own\n";
  testing::git_in(checkout, e, {"add", "-f", "tavrel-build.ps1"});
  EXPECT_EQ(write_restore_script(out, runner, checkout, catalogue, "quarlen"), std::nullopt);
  EXPECT_NE((out_text.text() + err_text.text())
                .find("Could not generate tavrel-build.ps1. Check for an existing file or folder permissions."),
            std::string::npos);
  std::ifstream kept(script);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
            "# the maker's own\n");
}

TEST(CloneReadyAnswer, NamesTheCheckoutTheReviewAndTheBuildScript) {
  const fs::path folder = "/home/ann/src/quarlen/review-b2f0f2f5f9fc2cd0/quarlen";
  const BranchPin pin{"feature/x", std::string(40, 'a')};
  const std::string at = "feature/x at " + std::string(40, 'a') + " in " + folder.string();
  const std::string run_script = "\nIn the Windows checkout, run .\\tavrel-build.ps1 in PowerShell.";
  struct Case {
    const char* what;
    std::optional<BranchPin> pin;
    std::optional<std::string> review_id;
    std::optional<fs::path> script;
    json data;
    std::string text;
  };
  const Case cases[] = {
      {"no checkout details", std::nullopt, std::nullopt, std::nullopt, {{"repository", folder}},
       "development checkout ready"},
      {"a branch, no review ID given", pin, std::nullopt, std::nullopt,
       {{"repository", folder}, {"branch", "feature/x"}, {"commit", pin.commit}}, at},
      {"a review ID given and the build script written", pin, "b2f0f2f5f9fc2cd0", folder / "tavrel-build.ps1",
       {{"repository", folder},
        {"branch", "feature/x"},
        {"commit", pin.commit},
        {"review_id", "b2f0f2f5f9fc2cd0"},
        {"build_script", folder / "tavrel-build.ps1"}},
       at + " (review b2f0f2f5f9fc2cd0)" + run_script},
      {"a review ID without checkout details", std::nullopt, "b2f0f2f5f9fc2cd0", folder / "tavrel-build.ps1",
       {{"repository", folder}, {"build_script", folder / "tavrel-build.ps1"}},
       "development checkout ready" + run_script},
  };
  for (const Case& c : cases) {
    const CloneReadyAnswer answer = clone_ready_answer(DevelopmentCheckout{folder, c.pin}, c.review_id, c.script);
    EXPECT_EQ(answer.data, c.data) << c.what;
    EXPECT_EQ(answer.text, c.text) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::dev_clone
