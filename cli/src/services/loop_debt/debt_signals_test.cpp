// The debt signals over real git: the scripted repository of testing/fixtures/debt_repo.sh,
// dated relative to now because git reads its "days ago" windows from the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/loop_debt/debt_signals.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using Paths = std::vector<std::string>;

class DebtSignalsTest : public ::testing::Test {
 protected:
  DebtSignalsTest() {
    env_.inherit("PATH");
    testing::set_git_identity(env_);
    repo_ = env_.temp().file("repo");
    const std::string script = testing::source_dir() + "/testing/fixtures/debt_repo.sh";
    const auto made = testing::ProgramDriver(testing::require_program("dash"))
                          .run({script, repo_.string()}, env_.build(), {}, std::chrono::seconds(60));
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }

  std::expected<std::vector<DebtCandidate>, std::string> collect(const std::filesystem::path& dir) {
    LocalRunner runner(env_.build());
    return collect_debt_signals(runner, dir);
  }

  // A git on PATH ahead of the real one that logs every argument list, one per line with the
  // arguments separated by a tab, and fails a run whose subcommand is `fail_on`.
  void wrap_git(const std::string& fail_on = "") {
    const auto bin = env_.temp().mkdir("bin");
    log_ = env_.temp().file("git-calls.log");
    env_.temp().write("bin/git",
                      "#!/bin/sh\n"
                      "printf '%s\\t' \"$@\" >> '" + log_.string() + "'\n"
                      "echo >> '" + log_.string() + "'\n"
                      "if [ \"$4\" = '" + fail_on + "' ]; then echo 'fatal: broken on purpose' >&2; exit 128; fi\n"
                      "exec '" + testing::require_program("git").string() + "' \"$@\"\n",
                      0755);
    env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  }

  std::vector<Paths> git_calls() const {
    std::vector<Paths> calls;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      Paths args;
      for (std::size_t start = 0; start < line.size();) {
        const auto tab = line.find('\t', start);
        args.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      calls.push_back(args);
    }
    return calls;
  }

  testing::EnvBuilder env_;
  std::filesystem::path repo_;
  std::filesystem::path log_;
};

const DebtCandidate* find(const std::vector<DebtCandidate>& list, std::string_view path) {
  auto it = std::find_if(list.begin(), list.end(), [&](const DebtCandidate& c) { return c.path == path; });
  return it == list.end() ? nullptr : &*it;
}

TEST_F(DebtSignalsTest, TheScriptedHistoryGivesEachFilesSignals) {
  auto signals = collect(repo_);
  ASSERT_TRUE(signals) << signals.error();
  const std::optional<std::string> none;
  const DebtCandidate expected[] = {
      // Three commits of Bob's: his own, and two whose first co-author is Bob, with and without an
      // address (the second trailer, Carol's, does not count).
      {"portal/solo.ts", {}, "Bob", 40, 3},
      {"portal/pair.ts", {}, none, 6, 2},            // two commits are too few to know a file
      {"portal/mixed.ts", {}, none, 12, 2},          // Ann 60 days ago, then Bob
      {"cli/src/a.rs", {"portal/src/b.ts"}, "Ann", 105, 5},  // 3 shared of 5 and of 3
      {"portal/src/b.ts", {"cli/src/a.rs"}, "Ann", 203, 3},
      {"lab/x.rs", {}, "Ann", 16, 6},                // 3 shared of 6 is not more than half
      {"portal/y.ts", {}, "Ann", 23, 3},
      {"cli/src/c.rs", {}, "Ann", 33, 3},            // one module with cli/src/d.rs
      {"lab/p.rs", {}, "Ann", 53, 3},                // the 31-file sweep is no evidence
      {"infra/q.sh", {}, "Ann", 63, 3},
      {"lab/r.rs", {"infra/s.sh"}, "Ann", 73, 3},    // the 30-file sweep is
      {"infra/s.sh", {"lab/r.rs"}, "Ann", 83, 3},
      {"portal/ünïcode.ts", {}, none, 8, 2},         // unquoted, as the bytes it is
      {":top.rs", {}, none, 9, 1},
      {"portal/wide31/f7.ts", {}, none, 2, 1},
      {"portal/bulk/f377.ts", {}, none, 1, 1},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.path);
    const DebtCandidate* got = find(*signals, want.path);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, want);
  }
  // Deleted at the tip, no source, or not changed for 14 days: no candidate.
  for (const char* path : {"portal/gone.ts", "README.md", "main", "web/app.min.ts", "dist/x.rs",
                           "src/generated/y.py", "a/node_modules/z.ts", "lab/old.rs", "docs/notes.md"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find(*signals, path), nullptr);
  }
  // 450 churned sources less the deleted one, in byte order.
  EXPECT_EQ(signals->size(), 449u);
  EXPECT_TRUE(std::is_sorted(signals->begin(), signals->end(),
                             [](const DebtCandidate& a, const DebtCandidate& b) { return a.path < b.path; }));
}

// Names git writes quoted even with core.quotePath=false (a `"`, a backslash, a line break) are
// the files they name, in the history and in the line counts.
TEST_F(DebtSignalsTest, NamesGitQuotesAreTheirFiles) {
  const std::vector<std::string> names = {"portal/q\"uote.ts", "portal/back\\slash.ts", "portal/line\nbreak.ts"};
  for (const std::string& body : {std::string("a\nb\nc\n"), std::string("a\nb\nc\nd\n")}) {
    for (const std::string& name : names) env_.temp().write("repo/" + name, body);
    testing::git_in(repo_, env_.build(), {"add", "-A"});
    testing::git_in(repo_, env_.build(), {"commit", "-qm", "quoted names"});
  }
  auto signals = collect(repo_);
  ASSERT_TRUE(signals) << signals.error();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const DebtCandidate* got = find(*signals, name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, (DebtCandidate{name, {}, std::nullopt, 4, 2}));
  }
}

TEST_F(DebtSignalsTest, OriginMainIsTheBaseWhenItExists) {
  const auto clone = env_.temp().file("clone");
  testing::git_in(env_.temp().path(), env_.build(), {"clone", "-q", repo_.string(), clone.string()});
  // origin/main one commit behind: the last growth of portal/solo.ts is not seen.
  testing::git_in(clone, env_.build(), {"update-ref", "refs/remotes/origin/main", "HEAD~1"});
  auto signals = collect(clone);
  ASSERT_TRUE(signals) << signals.error();
  const DebtCandidate* solo = find(*signals, "portal/solo.ts");
  ASSERT_NE(solo, nullptr);
  EXPECT_EQ(*solo, (DebtCandidate{"portal/solo.ts", {}, "Bob", 30, 2}));
}

TEST_F(DebtSignalsTest, GitRunsAsArgumentListsWithPathsAfterTheSeparator) {
  wrap_git();
  auto signals = collect(repo_);
  ASSERT_TRUE(signals) << signals.error();
  const auto calls = git_calls();
  const Paths head = {"--literal-pathspecs", "-c", "core.quotePath=false"};
  ASSERT_GE(calls.size(), 6u);
  auto with_head = [&](Paths rest) {
    Paths all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  EXPECT_EQ(calls[0], with_head({"rev-parse", "--verify", "--quiet", "origin/main"}));
  EXPECT_EQ(calls[1], with_head({"rev-parse", "--verify", "--quiet", "main"}));
  // The "--" keeps the tracked file named "main" from making the base ambiguous.
  EXPECT_EQ(calls[2], with_head({"log", "main", "--since=14.days.ago", "--no-merges", "--name-only",
                                 "--pretty=format:%x00", "--"}));
  EXPECT_EQ(calls[3], with_head({"log", "main", "--since=90.days.ago", "--no-merges", "--name-only",
                                 "--pretty=format:%x00%an%x01%(trailers:key=Co-Authored-By,valueonly,unfold,separator=%x02)",
                                 "--"}));
  // 450 paths in batches of 200.
  ASSERT_EQ(calls.size(), 7u);
  std::vector<std::size_t> batch_sizes;
  for (std::size_t i = 4; i < calls.size(); ++i) {
    const Paths grep_head = with_head({"grep", "-c", "", "main", "--"});
    ASSERT_TRUE(std::equal(grep_head.begin(), grep_head.end(), calls[i].begin()));
    batch_sizes.push_back(calls[i].size() - grep_head.size());
  }
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{200, 200, 50}));
}

TEST_F(DebtSignalsTest, FailuresGiveAnErrorAndNoList) {
  struct Case {
    const char* fail_on;
    const char* error;
  };
  for (const Case& c : {Case{"log", "git log: fatal: broken on purpose"}, Case{"grep", "git grep: fatal: broken on purpose"}}) {
    SCOPED_TRACE(c.fail_on);
    wrap_git(c.fail_on);
    auto signals = collect(repo_);
    ASSERT_FALSE(signals);
    EXPECT_EQ(signals.error(), c.error);
  }

  // No main and no origin/main: a repository on another branch, and a folder that is none.
  const auto trunk = env_.temp().mkdir("trunk");
  testing::git_in(trunk, env_.build(), {"init", "-q", "-b", "trunk"});
  testing::git_in(trunk, env_.build(), {"commit", "-q", "--allow-empty", "-m", "first"});
  env_.set("PATH", std::getenv("PATH"));
  for (const auto& dir : {trunk, env_.temp().mkdir("plain")}) {
    SCOPED_TRACE(dir.string());
    auto signals = collect(dir);
    ASSERT_FALSE(signals);
    EXPECT_EQ(signals.error(), "neither origin/main nor main exists in this checkout");
  }
}

TEST_F(DebtSignalsTest, AGitThatCannotStartGivesTheSystemsReason) {
  env_.temp().write("odd/git", "neither ELF nor a script\n", 0755);
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {"no git on the search path", env_.temp().mkdir("empty"), "git: No such file or directory"},
      {"a git the system cannot run", env_.temp().file("odd"), "git: Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("PATH", c.path.string());
    LocalRunner runner(env_.build());
    auto log = run_debt_git(runner, repo_, {"log"});
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), c.error);
  }
}

TEST_F(DebtSignalsTest, InvalidUtf8FromGitIsReplaced) {
  // A git that prints a stray byte on both streams and ends with the status it is given.
  const auto bin = env_.temp().mkdir("bytes");
  env_.temp().write("bytes/git", "#!/bin/sh\nprintf 'a\\377b'\nprintf ' bad \\377 \\n' >&2\nexit \"$4\"\n", 0755);
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  struct Case {
    std::string status;
    std::optional<int> tolerated;
    std::expected<std::string, std::string> answer;
  };
  const Case cases[] = {
      {"0", std::nullopt, "a\uFFFDb"},
      {"1", 1, "a\uFFFDb"},
      {"3", std::nullopt, std::unexpected("git 3: bad \uFFFD")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LocalRunner runner(env_.build());
    EXPECT_EQ(run_debt_git(runner, repo_, {c.status}, c.tolerated), c.answer);
  }
}

TEST_F(DebtSignalsTest, AnEmptyWindowIsAnEmptyList) {
  const auto quiet = env_.temp().mkdir("quiet");
  testing::git_in(quiet, env_.build(), {"init", "-q", "-b", "main"});
  env_.temp().write("quiet/lab/a.rs", "fn a() {}\n");
  testing::git_in(quiet, env_.build(), {"add", "-A"});
  const std::string old = "@" + std::to_string(std::time(nullptr) - 30 * 86400) + " +0000";
  env_.set("GIT_AUTHOR_DATE", old).set("GIT_COMMITTER_DATE", old);
  testing::git_in(quiet, env_.build(), {"commit", "-q", "-m", "old"});
  auto signals = collect(quiet);
  ASSERT_TRUE(signals) << signals.error();
  EXPECT_TRUE(signals->empty());
}

TEST(DebtSignalRules, SourceFilesAndModules) {
  for (const char* yes : {"a.rs", "lab/x.ts", "portal/web/a.tsx", "tools/run.sh", "x/distance/a.py", "a.gen.rs"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(is_source_file(yes));
  }
  for (const char* no : {"README.md", "web/app.min.ts", "dist/x.rs", "src/generated/y.py",
                         "a/node_modules/z.ts", "x/target/a.rs", "graft/a.rs", "a/b.generated.ts", "x.rsx"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_source_file(no));
  }
  struct Case {
    const char* path;
    const char* module;
  };
  for (const Case& c : {Case{"cli/src/issues/debt.rs", "cli/src"}, Case{"cli/src/lib.rs", "cli/src"},
                        Case{"cli/build.rs", "cli"}, Case{"build.rs", "build.rs"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_module(c.path), c.module);
  }
}

}  // namespace
}  // namespace tavrel
