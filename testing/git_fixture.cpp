/*
 * Runs the real git to build the repositories that tests work on. Every command goes through
 * `git_in`, which marks the test failed but returns to its caller, so the later steps of a builder
 * still run after a failed one. Both builders commit, so the environment needs `set_git_identity`
 * first.
 */
#include "testing/git_fixture.hpp"

#include <gtest/gtest.h>

#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace fs = std::filesystem;

// `args` must hold at least the subcommand, since the failure message reads its first element.
std::string git_in(const fs::path& folder, const Env& env, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", folder.string()};
  all.insert(all.end(), args.begin(), args.end());
  const ProgramResult run = ProgramDriver("/usr/bin/git").run(all, env);
  EXPECT_EQ(run.exit_code, 0) << "git " << args.front() << ": " << run.err;
  std::string out = run.out;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

void set_git_identity(EnvBuilder& env) {
  // The builder's own HOME already keeps the person's configuration out; this leaves out the
  // system's as well.
  env.inherit("PATH")
      .set("GIT_CONFIG_NOSYSTEM", "1")
      .set("GIT_AUTHOR_NAME", "Ann")
      .set("GIT_AUTHOR_EMAIL", "ann@example.org")
      .set("GIT_COMMITTER_NAME", "Ann")
      .set("GIT_COMMITTER_EMAIL", "ann@example.org")
      // The temporary folders may lie inside a checkout (the build folder): git must not find it.
      .set("GIT_CEILING_DIRECTORIES", env.temp().path().parent_path().string());
}

fs::path make_project_clone(const EnvBuilder& env, const std::string& name, const fs::path& clone) {
  const Env e = env.build();
  const fs::path origin = env.temp().file(name + ".git");
  git_in(env.temp().path(), e, {"init", "-q", "--bare", "-b", "main", origin.string()});
  fs::create_directories(clone.parent_path());
  git_in(env.temp().path(), e, {"clone", "-q", origin.string(), clone.string()});
  // `write` takes a path relative to the temporary folder, so the clone has to lie inside it.
  env.temp().write(fs::relative(clone / "README", env.temp().path()).string(), "hello\n");
  git_in(clone, e, {"add", "README"});
  git_in(clone, e, {"commit", "-q", "-m", "first"});
  // HEAD:main works whatever name the clone of an empty repository gave its first branch.
  git_in(clone, e, {"push", "-q", "origin", "HEAD:main"});
  // Needs the origin/main that the push has just made; at clone time origin had no branch to point
  // at.
  git_in(clone, e, {"remote", "set-head", "origin", "main"});
  return clone;
}

IssueWork make_issue_work(const EnvBuilder& env, const fs::path& home, const std::string& origin_url,
                          const std::string& branch, const std::string& work_message) {
  const Env e = env.build();
  const fs::path bare = env.temp().mkdir("p.git"), seed = env.temp().mkdir("seed");
  git_in(bare, e, {"init", "-q", "--bare", "-b", "main"});
  git_in(seed, e, {"init", "-q", "-b", "main"});
  git_in(seed, e, {"commit", "-q", "--allow-empty", "-m", "first"});
  git_in(seed, e, {"push", "-q", bare.string(), "main"});
  fs::create_directories(home / "src");
  git_in(home / "src", e, {"clone", "-q", bare.string(), "p"});
  // Only after the clone, which copies from the local path and so needs no server at `origin_url`.
  git_in(home / "src/p", e, {"remote", "set-url", "origin", origin_url});
  // Made after the clone, so the checkout has neither this commit nor the branch until it fetches.
  git_in(seed, e, {"commit", "-q", "--allow-empty", "-m", work_message});
  git_in(seed, e, {"push", "-q", bare.string(), "HEAD:refs/heads/" + branch});
  return IssueWork{bare, git_in(seed, e, {"rev-parse", "HEAD"})};
}

}  // namespace tavrel::testing
