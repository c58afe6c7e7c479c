/*
 * Checks how a path decides a file's class and how line counts are weighed for review. The first
 * test feeds in one file at a time and reads its class from the bucket that filled. The second
 * sends each change list through count_review_lines, review_lines and change_totals, so the review
 * size and the raw totals are held to the same input.
 */
#include "cli/src/issues/gate_changes.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// The table has near misses too: contest_data/ is no tests folder, a.md/b.txt ends in .txt and a
// bare docs lacks the slash, so all three are production.
TEST(GateChanges, PathsFallIntoTestsDocsOrProduction) {
  struct Case {
    std::string path;
    std::string_view kind;
  } cases[] = {
      {"src/a_test.go", "tests"},      {"pkg/tests/x.rs", "tests"},       {"test_x.py", "tests"},
      {"testdata/in.json", "tests"},   {"tests/run.sh", "tests"},         {"docs/guide.txt", "docs"},
      {"README.md", "docs"},           {"docs/tests/x.md", "tests"},      {"doc/x.txt", "production"},
      {"test.py", "production"},       {"contest_data/x", "production"},  {"a.md/b.txt", "production"},
      {"test_.py", "tests"},           {"docs", "production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The file has 4 added lines and nothing moved, so the bucket holding 4 names the class;
    // production is the fallback.
    const auto counts = count_review_lines({{c.path, 4, 0, 0, false, false}});
    const std::string_view kind = counts.tests == 4 ? "tests" : counts.docs == 4 ? "docs" : "production";
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(GateChanges, ReviewLinesLeaveOutLockfilesDeletionsAndMoves) {
  struct Case {
    std::string name;
    std::vector<ChangedFile> changes;
    // In the order production, tests, docs, moved, deleted. The rounding case has 10, 3 and 2, so
    // 10 plus a quarter of 5, rounded up to 2, gives 12.
    ReviewLineCounts review;
    std::uint64_t lines;
    std::uint64_t total;
    std::uint64_t lockfile;
  } cases[] = {
      {"a lockfile only", {{"portal/Cargo.lock", 300, 200, 0, false, false}}, {}, 0, 500, 500},
      {"a quarter of tests and docs, rounded up",
       {{"src/a.cc", 10, 0, 0, false, false}, {"tests/a.sh", 3, 0, 0, false, false}, {"README.md", 2, 0, 0, false, false}},
       {10, 3, 2, 0, 0}, 12, 15, 0},
      {"moved lines apart", {{"src/a.cc", 40, 40, 30, false, false}}, {50, 0, 0, 30, 0}, 50, 80, 0},
      {"more moved than counted", {{"src/a.cc", 40, 40, 100, false, false}}, {0, 0, 0, 80, 0}, 0, 80, 0},
      {"a deleted file", {{"src/old.cc", 0, 500, 0, false, true}}, {0, 0, 0, 0, 500}, 0, 500, 0},
      {"unknown lines", {{"src/big.cc", kUnknownLines, 0, 0, false, false}}, {kUnknownLines, 0, 0, 0, 0},
       kUnknownLines, kUnknownLines, 0},
      {"saturating", {{"a", UINT64_MAX, 1, 0, false, false}, {"pnpm-lock.yaml", UINT64_MAX, 0, 0, false, false}},
       {UINT64_MAX, 0, 0, 0, 0}, UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto review = count_review_lines(c.changes);
    EXPECT_EQ(review, c.review);
    EXPECT_EQ(review_lines(review), c.lines);
    const auto totals = change_totals(c.changes);
    EXPECT_EQ(totals.total, c.total);
    EXPECT_EQ(totals.lockfile, c.lockfile);
  }
}

}  // namespace
}  // namespace tavrel
