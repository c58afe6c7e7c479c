// The moved-code index over real repositories: moved, changed and trivial lines, untracked
// files, and the span test.

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/check/moves.hpp"
#include "testing/env_builder.hpp"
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

TEST(MoveIndex, UntrackedFilesUnlessCommittedOnly) {
  MoveRepo repo;
  repo.write("a.ts", "keep();\nmoved(1);\nmoved(2);\n");
  const std::string base = repo.commit();
  repo.write("a.ts", "keep();\nedited();\n");
  repo.write("new.ts", "moved(1);\nmoved(2);\n");

  auto index = repo.index(base);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->moved_lines.at("new.ts").size(), 2u);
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

}  // namespace
}  // namespace tavrel::gate
