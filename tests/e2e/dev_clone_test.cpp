// `tavrel dev <app> --clone` as a whole process: the catalogue built into the program, the public
// GitLab service played by the fake GitLab on loopback HTTPS (git's own git-http-backend behind
// Basic credentials), the fake Git Credential Manager on PATH and a temporary HOME.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DevCloneProgramTest : public ::testing::Test {
 protected:
  DevCloneProgramTest() : server_(ca_), gitlab_(server_) {
    set_git_identity(env_);
    gitlab_.require_basic_auth("ann", "secret-password");
    env_.set("PATH", source_dir() + "/testing/fake_programs/git_credential_manager:" +
                         std::string(env_.build().get("PATH").value_or("/usr/bin:/bin")))
        .set("TAVREL_CATALOG", "builtin")
        .set("TAVREL_PUBLIC_GITLAB_URL", server_.url());
    env_.temp().write("home/.gitconfig", "[http]\n\tsslCAInfo = " + ca_.ca_path().string() + "\n");
    // The built-in catalogue's frontend lives in lab/tavrelng/tavrelng.
    const Env e = env_.build();
    const fs::path bare = env_.temp().file("served/tavrelng.git");
    const fs::path work = env_.temp().file("work");
    git_in(env_.temp().path(), e, {"init", "-q", "--bare", "-b", "main", bare.string()});
    git_in(env_.temp().path(), e, {"init", "-q", "-b", "main", work.string()});
    std::ofstream(work / "README") << "hello\n";
    git_in(work, e, {"add", "README"});
    git_in(work, e, {"commit", "-q", "-m", "first"});
    git_in(work, e, {"push", "-q", bare.string(), "HEAD:main", "HEAD:refs/heads/feature/x"});
    commit_ = git_in(work, e, {"rev-parse", "HEAD"});
    gitlab_.serve_repository("lab/tavrelng/tavrelng", bare);
  }

  ProgramResult dev(std::vector<std::string> args) {
    args.insert(args.begin(), {"dev", "frontend", "--clone", "--json"});
    return run_tavrel(args, env_.build());
  }

  TestCa ca_;
  LoopbackServer server_;
  FakeGitlab gitlab_;
  EnvBuilder env_;
  std::string commit_;
};

TEST_F(DevCloneProgramTest, ClonesIntoTheSourceFolderOnceAndReportsAReviewCheckout) {
  const ProgramResult first = dev({});
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  const json result = first.json_lines().back();
  const fs::path checkout = env_.home() / "src" / "tavrelng";
  EXPECT_EQ(result.at("data").at("repository"), checkout.string()) << result.dump();
  EXPECT_TRUE(fs::exists(checkout / "README"));

  const std::size_t before = server_.requests().size();
  const ProgramResult again = dev({});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(server_.requests().size(), before) << "the rerun clones nothing";

  const ProgramResult review = dev({"--branch", "feature/x"});
  ASSERT_EQ(review.exit_code, 0) << review.err << review.out;
  const json data = review.json_lines().back().at("data");
  EXPECT_EQ(data.at("branch"), "feature/x");
  EXPECT_EQ(data.at("commit"), commit_);
  EXPECT_TRUE(data.at("repository").get<std::string>().starts_with((checkout / "review-").string()));
}

// With --run the new checkout goes on as a run started in it: at the site, the name of a product
// runs the product's services there, as `tavrel dev <product> --run` in that folder does.
TEST_F(DevCloneProgramTest, RunGoesOnInTheCheckoutAsARunStartedThere) {
  auto last_failure = [](const ProgramResult& ran) {
    const auto lines = ran.json_lines();
    json last = lines.empty() ? json() : lines.back();
    if (last.is_object()) last.erase("request_id");
    return last;
  };
  const ProgramResult cloned = run_tavrel({"dev", "tavrelng", "--clone", "--run", "--json"}, env_.build());
  const fs::path checkout = env_.home() / "src" / "tavrelng";
  ASSERT_TRUE(fs::exists(checkout / "README")) << cloned.out << cloned.err;
  const ProgramResult started = run_tavrel({"dev", "tavrelng", "--run", "--json"}, env_.cwd(checkout).build());
  EXPECT_EQ(cloned.exit_code, started.exit_code) << cloned.out << started.out;
  EXPECT_EQ(last_failure(cloned), last_failure(started));
}

TEST_F(DevCloneProgramTest, RefusesABadBranchNameWithoutAskingTheServer) {
  const ProgramResult refused = dev({"--branch", "a..b"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err << refused.out;
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(env_.home() / "src"));
}

// A token in the base address would stand on git's command line and stay in the checkout's origin.
TEST_F(DevCloneProgramTest, RefusesABaseAddressHoldingATokenWithoutRunningGit) {
  env_.set("TAVREL_PUBLIC_GITLAB_URL", "https://oauth2:glpat-9Zq@" + server_.url().substr(8));
  const ProgramResult refused = dev({});
  EXPECT_EQ(refused.exit_code, 2) << refused.err << refused.out;
  EXPECT_NE(refused.out.find("TAVREL_PUBLIC_GITLAB_URL"), std::string::npos) << refused.out;
  EXPECT_EQ((refused.out + refused.err).find("glpat-9Zq"), std::string::npos) << refused.err << refused.out;
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(env_.home() / "src"));
}

}  // namespace
}  // namespace tavrel::testing
