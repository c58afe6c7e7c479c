// The moved-code index over real repositories: moved, changed and trivial lines, untracked
// files, and the span test.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/check/findings.hpp"
#include "cli/src/check/moves.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::gate {
namespace {

class MoveRepo {
 public:
  MoveRepo() {
    testing::set_git_identity(env_);
    env_.cwd(env_.temp().mkdir("repo"));
    git({"init", "-q", "-b", "main"});
  }
  std::string git(const std::vector<std::string>& args) { return testing::git_in(dir(), env_.build(), args); }
  std::filesystem::path dir() const { return env_.temp().file("repo"); }
  void write(const std::string& path, const std::string& text) { env_.temp().write("repo/" + path, text); }
  std::string commit() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
    return git({"rev-parse", "HEAD"});
  }
  testing::EnvBuilder& env() { return env_; }
  std::expected<MoveIndex, std::string> index(const std::string& base) {
    const Env env = env_.build();
    LocalRunner runner(env);
    return changed_lines_since(base, dir(), env, runner);
  }

 private:
  testing::EnvBuilder env_;
};

std::vector<std::uint64_t> sorted(const std::unordered_set<std::uint64_t>& lines) {
  std::vector<std::uint64_t> out(lines.begin(), lines.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MoveIndex, MovedChangedAndTrivialLines) {
  MoveRepo repo;
  repo.write("a.ts", "keep();\nfunction f() {\n  return compute(x);\n}\n");
  repo.write("x.ts", "dup();\n");
  repo.write("y.ts", "dup();\n");
  repo.write("z.ts", "other();\n");
  const std::string base = repo.commit();
  repo.write("a.ts", "keep();\n");
  repo.write("b.ts", "function   f() {\n      return compute(x);\n}\nfunction g() {\n  return compute(y);\n}\n");
  repo.write("x.ts", "");
  repo.write("y.ts", "");
  repo.write("z.ts", "other();\ndup();\ndup();\ndup();\n");
  repo.commit();

  const auto index = repo.index(base);
  ASSERT_TRUE(index) << index.error();
  const auto& b_moved = index->moved_lines.at("b.ts");
  EXPECT_EQ(b_moved, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a.ts"}, {2, "a.ts"}}));
  EXPECT_EQ(sorted(index->changed_lines.at("b.ts")), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(index->moved_lines.at("z.ts"), (std::vector<std::pair<std::uint64_t, std::string>>{{2, "x.ts"}, {3, "y.ts"}}));
  EXPECT_EQ(sorted(index->changed_lines.at("z.ts")), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(index->lost_files, (std::set<std::string>{"a.ts", "x.ts", "y.ts"}));

  EXPECT_TRUE(span_unchanged(*index, "b.ts", 1, 3));
  EXPECT_FALSE(span_unchanged(*index, "b.ts", 4, 6));
  EXPECT_TRUE(span_unchanged(*index, "b.ts", 5, 4));
  EXPECT_TRUE(span_unchanged(*index, "nowhere.ts", 1, 100));
  EXPECT_TRUE(span_unchanged(*index, "a.ts", 1, 1));
}

TEST(MoveIndex, SignatureLinesAndBodiesOfBraces) {
  MoveRepo repo;
  repo.write("a.ts", "start();\n");
  const std::string base = repo.commit();
  repo.write("a.ts", "start();\n");
  repo.write("s.ts", "function changed(a) {\n  body();\n}\nfunction empty(b) {\n\n}\n");
  repo.git({"add", "s.ts"});
  repo.git({"commit", "-q", "-m", "c"});
  auto index = repo.index(base);
  ASSERT_TRUE(index) << index.error();
  // As if the first body had been there before: only its signature and closing line are new.
  index->changed_lines["s.ts"].erase(2);
  EXPECT_TRUE(span_unchanged(*index, "s.ts", 1, 3));
  EXPECT_FALSE(span_unchanged(*index, "s.ts", 4, 6));
}

// An untracked file is whatever its writer left in the working tree: one far past any source
// file (a disk image, a sparse file) is no code to index, and is read neither whole nor in part.
TEST(MoveIndex, UntrackedFilesUnlessCommittedOnly) {
  MoveRepo repo;
  repo.write("a.ts", "keep();\nmoved(1);\nmoved(2);\n");
  const std::string base = repo.commit();
  repo.write("a.ts", "keep();\nedited();\n");
  repo.write("new.ts", "moved(1);\nmoved(2);\n");
  repo.write("big.ts", "moved(1);\n");
  std::filesystem::resize_file(repo.dir() / "big.ts", kMostSourceFileBytes + 1);

  auto index = repo.index(base);
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(index->moved_lines.contains("new.ts"));
  EXPECT_EQ(index->moved_lines.at("new.ts").size(), 2u);
  EXPECT_FALSE(index->moved_lines.contains("big.ts"));
  EXPECT_FALSE(index->changed_lines.contains("big.ts"));
  EXPECT_EQ(sorted(index->changed_lines.at("a.ts")), (std::vector<std::uint64_t>{2}));

  repo.env().set("CI", "");
  index = repo.index(base);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->moved_lines.contains("new.ts"));

  repo.env().set("CHECK_COMMITTED_ONLY", "1");
  index = repo.index(base);
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->moved_lines.contains("new.ts"));
  EXPECT_TRUE(index->changed_lines.contains("a.ts"));

  const auto unknown = repo.index("no-such-base");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "git diff exited 128");
}

// git's diff read line by line: a removed line whose text begins "-- " reads as an old-path
// header (the lines under it are then no one's), a hunk header sets the line number of the added
// lines after it, one that does not match sets 0, and notices are skipped.
TEST(MoveIndex, ReadsTheDiffLineByLine) {
  const std::string diff =
      "diff --git a/old.ts b/old.ts\ndeleted file mode 100644\n--- a/old.ts\n+++ /dev/null\n@@ -1,3 +0,0 @@\n"
      "-keep(1);\n--- looks like a header\n-gone();\n"
      "diff --git a/n.ts b/n.ts\nnew file mode 100644\n--- /dev/null\n+++ b/n.ts\n@@ -0,0 +11,4 @@\n"
      "+a1();\n+  keep(1);\n+}\n+gone();\n@@ not a hunk header\n+late();\n\\ No newline at end of file\n";
  testing::FakeRunner runner;
  runner.on("git", {"diff", "-U0", "--no-renames", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/", "base"},
            testing::FakeAnswer::ok(diff));
  const Env env({{"CI", "1"}}, "/");
  const auto index = changed_lines_since("base", "/repo", env, runner);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->moved_lines.at("n.ts"), (std::vector<std::pair<std::uint64_t, std::string>>{{12, "old.ts"}}));
  EXPECT_EQ(sorted(index->changed_lines.at("n.ts")), (std::vector<std::uint64_t>{0, 11, 14}));
  EXPECT_EQ(index->changed_lines.size(), 1u);
  EXPECT_EQ(index->lost_files, (std::set<std::string>{"old.ts"}));
  EXPECT_TRUE(runner.calls_to("git").size() == 1) << "CI set: the untracked files are not asked for";
}

// git run for its lines: a git that cannot start names the system's reason, one that fails
// names its exit code even when it printed lines, and an empty answer is no line.
TEST(GitOutputLines, FailuresNameTheFirstArgument) {
  MoveRepo repo;
  repo.write("a.ts", "one();\n");
  repo.commit();
  repo.write("a.ts", "two();\n");
  const Env env = repo.env().build();
  LocalRunner runner(env);
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> lines;
    std::string error;
  };
  const Case cases[] = {
      {"a folder that is not there", repo.dir() / "missing", {"status"}, std::nullopt,
       "git status: No such file or directory"},
      {"exit 1 after printing", repo.dir(), {"diff", "--exit-code", "--stat"}, std::nullopt, "git diff exited 1"},
      {"nothing printed", repo.dir(), {"diff", "--cached"}, std::vector<std::string>{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = git_output_lines(runner, c.dir, c.args);
    if (c.lines) {
      ASSERT_TRUE(lines) << lines.error();
      EXPECT_EQ(*lines, *c.lines);
    } else {
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error(), c.error);
    }
  }
}

// Names git writes quoted in a diff's headers and a line list (a byte above 0x7F, a `"`, a
// backslash, a tab, a line break) and one whose header ends in a tab (a space): each is its file.
TEST(MoveIndex, NamesGitQuotesAreTheirOwnFiles) {
  struct Case {
    std::string from;
    std::string to;
    bool committed;
  };
  const Case cases[] = {
      {"caf\xC3\xA9.ts", "q\"t.ts", true},
      {"x y.ts", "line\nb.ts", false},
      {"back\\s.ts", "tab\tt.ts", true},
      {"a.ts", "z \xC3\xA9.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    MoveRepo repo;
    repo.write(c.from, "moved(1);\nmoved(2);\n");
    const std::string base = repo.commit();
    repo.write(c.from, "");
    repo.write(c.to, "moved(1);\nmoved(2);\n");
    if (c.committed) repo.commit();
    const auto index = repo.index(base);
    ASSERT_TRUE(index) << index.error();
    ASSERT_TRUE(index->moved_lines.contains(c.to));
    EXPECT_EQ(index->moved_lines.at(c.to), (std::vector<std::pair<std::uint64_t, std::string>>{{1, c.from}, {2, c.from}}));
    EXPECT_EQ(index->lost_files, (std::set<std::string>{c.from}));
  }
}

// The person's git configuration may name a diff's sides otherwise ("a.ts", "c/a.ts" and
// "w/a.ts"): the index reads the same files whatever it says.
TEST(MoveIndex, APersonsDiffPrefixesNameTheSameFiles) {
  for (const char* setting : {"diff.noprefix", "diff.mnemonicPrefix"}) {
    SCOPED_TRACE(setting);
    MoveRepo repo;
    repo.git({"config", setting, "true"});
    repo.write("from.ts", "moved(1);\nmoved(2);\n");
    const std::string base = repo.commit();
    repo.write("from.ts", "");
    repo.write("to.ts", "moved(1);\nmoved(2);\nfresh(3);\n");
    const auto index = repo.index(base);
    ASSERT_TRUE(index) << index.error();
    ASSERT_TRUE(index->moved_lines.contains("to.ts"));
    EXPECT_EQ(index->moved_lines.at("to.ts"),
              (std::vector<std::pair<std::uint64_t, std::string>>{{1, "from.ts"}, {2, "from.ts"}}));
    ASSERT_TRUE(index->changed_lines.contains("to.ts"));
    EXPECT_EQ(sorted(index->changed_lines.at("to.ts")), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(index->lost_files, (std::set<std::string>{"from.ts"}));
  }
}

}  // namespace
}  // namespace tavrel::gate
