/*
 * Feeds small hand-built diffs, change lists and file entries to the counting functions and
 * compares exact results. The tests follow the data: the lines of one entry are parsed, entries
 * become a summary with moved lines marked, and the summary becomes review counts and totals. Most
 * tests are tables whose rows carry their own input and expected value, with SCOPED_TRACE naming
 * the failing row. ChangedFile rows are positional: path, added, removed, moved, new, deleted.
 */
#include "cli/src/issues/gate/gate_changes.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// The rows sit at the borders of the classes. "docs/tests/x.md" is a test because a tests folder
// wins over both docs/ and ".md"; "a.md/b.txt" is production because the ending of a folder name
// does not count; "test.py" lacks the underscore that makes "test_.py" a test; a bare "docs" is a
// file, not something under docs/.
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
    // Four added lines and nothing else, so the class that received them reads 4. A path whose
    // lines are in neither tests nor docs is taken as production.
    const auto counts = count_review_lines({{c.path, 4, 0, 0, false, false}});
    const std::string_view kind = counts.tests == 4 ? "tests" : counts.docs == 4 ? "docs" : "production";
    EXPECT_EQ(kind, c.kind);
  }
}

// The expected breakdown is written in the order production, tests, docs, moved, deleted. With 10
// production, 3 test and 2 docs lines the size is 10 + ceil(5 / 4) = 12, while the total stays 15.
// With 40 added, 40 removed and 30 moved, 50 remain for review; a moved count of 100 is capped at
// the 80 lines the file has. Sums stop at UINT64_MAX instead of wrapping round to a small size.
TEST(GateChanges, ReviewLinesLeaveOutLockfilesDeletionsAndMoves) {
  struct Case {
    std::string name;
    std::vector<ChangedFile> changes;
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
    // Computed from the actual breakdown, not from the expected one, so a wrong breakdown can fail
    // here as well.
    EXPECT_EQ(review_lines(review), c.lines);
    // The totals take the raw entries: lockfiles, deletions and moves that the review size leaves
    // out still count here.
    const auto totals = change_totals(c.changes);
    EXPECT_EQ(totals.total, c.total);
    EXPECT_EQ(totals.lockfile, c.lockfile);
  }
}

using nlohmann::json;
using Counts = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// A result of (0, 0) means the entry is known to change no lines, while none means its lines are
// unknown; mixing them up would let a withheld diff pass as an empty one. An empty diff needs a
// reason, such as a new file or two differing modes. In "++\n--\n+\n" the two-byte lines are
// content, not headers, which gives 2 added and 1 removed.
TEST(GateChanges, OneEntrysLinesComeFromItsDiffOrItsFlags) {
  struct Case {
    std::string name;
    json entry;
    Counts counts;
  } cases[] = {
      {"headers skipped", {{"diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n"}}, std::pair{1u, 1u}},
      {"last line without a line feed", {{"diff", "+a\r\n+b"}}, std::pair{2u, 0u}},
      {"an empty CRLF line counts nothing", {{"diff", "\r\n+a\n"}}, std::pair{1u, 0u}},
      {"short lines count by their sign", {{"diff", "++\n--\n+\n"}}, std::pair{2u, 1u}},
      {"a new empty file", {{"diff", ""}, {"new_file", true}}, std::pair{0u, 0u}},
      {"equal modes and no flag", {{"diff", ""}, {"a_mode", "100644"}, {"b_mode", "100644"}}, std::nullopt},
      {"no modes at all", json::object(), std::nullopt},
      {"a change of mode", {{"diff", ""}, {"a_mode", "100644"}, {"b_mode", "100755"}}, std::pair{0u, 0u}},
      {"collapsed even when new", {{"collapsed", true}, {"new_file", true}}, std::nullopt},
      {"too large with its text still counted", {{"too_large", true}, {"diff", "+x\n"}}, std::pair{1u, 0u}},
      {"flags that are not booleans", {{"new_file", "true"}, {"a_mode", 1}, {"b_mode", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_merge_request_changes(c.entry), c.counts);
  }
}

// The rows cover where a path's numbers come from. Under overflow the entry's own "+1" is not
// used: a.cc gets 2 added and 1 removed from the extra list, and c.cc, which that list lacks,
// becomes kUnknownLines. A renamed file's old path carries zeros so that its lines are not counted
// twice.
TEST(GateChanges, TheSummaryNamesEveryPathWithItsLines) {
  // Used both as the change and as the extra entry. Its too_large flag makes the change count as
  // withheld, yet the same text is still countable in the extra list, hence 2 added lines.
  const json diff_big = {{"new_path", "big.cc"}, {"old_path", "big.cc"}, {"too_large", true}, {"diff", "+a\n+b\n"}};
  struct Case {
    std::string name;
    json changes;
    std::optional<json> extra;
    std::vector<ChangedFile> summary;
  } cases[] = {
      {"not an object", json::array(), std::nullopt, {}},
      {"no path at all", {{"changes", {json::object()}}}, std::nullopt, {{"", kUnknownLines, 0, 0, false, false}}},
      {"a rename",
       {{"changes", {{{"new_path", "b.cc"}, {"old_path", "a.cc"}, {"renamed_file", true}, {"diff", "+x\n"}}}}},
       std::nullopt,
       {{"b.cc", 1, 0, 0, false, false}, {"a.cc", 0, 0, 0, false, false}}},
      {"overflow takes the extra list's lines, else unknown",
       {{"overflow", true},
        {"changes", {{{"new_path", "a.cc"}, {"old_path", "a.cc"}, {"diff", "+1\n"}},
                     {{"new_path", "c.cc"}, {"old_path", "c.cc"}, {"diff", "+1\n"}}}}},
       json{{"diffs", {{{"new_path", "a.cc"}, {"diff", "+1\n+2\n-3\n"}}}}},
       {{"a.cc", 2, 1, 0, false, false}, {"c.cc", kUnknownLines, 0, 0, false, false}}},
      {"a withheld diff counted from the extra list, which adds a path of its own",
       {{"changes", {diff_big}}},
       json::array({diff_big, {{"new_path", "new.md"}, {"old_path", "new.md"}, {"new_file", true}, {"diff", "+n\n"}}}),
       {{"big.cc", 2, 0, 0, false, false}, {"new.md", 1, 0, 0, true, false}}},
      {"two changes of one path stay two",
       {{"changes", {{{"new_path", "a"}, {"diff", "+1\n"}}, {{"new_path", "a"}, {"diff", "-1\n"}}}}},
       std::nullopt,
       {{"a", 1, 0, 0, false, false}, {"a", 0, 1, 0, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so the order of the entries and repeated paths are part of what is
    // checked.
    EXPECT_EQ(summarise_changes(c.changes, c.extra), c.summary);
  }
}

// Both sides of a move are marked: ten lines leave from.cc and arrive in to.cc, and the summary
// records 10 for each file. The match has to look past indentation, since the added copies are
// indented by four more spaces.
TEST(GateChanges, ABlockThatMovesBetweenFilesCountsAsMovedInBoth) {
  std::string removed = "@@ -1,12 +1,2 @@\n";
  std::string added = "@@ -1,2 +1,12 @@\n";
  for (int i = 0; i < 10; ++i) {
    removed += "-int moved_value_" + std::to_string(i) + " = 1;\n";
    added += "+    int moved_value_" + std::to_string(i) + " = 1;\n";  // re-indented
  }
  removed += "-short\n";  // under 8 bytes: never a move
  added += "+short\n";
  const json changes = {{"changes",
                         {{{"new_path", "from.cc"}, {"old_path", "from.cc"}, {"diff", removed}},
                          {{"new_path", "to.cc"}, {"old_path", "to.cc"}, {"diff", added}}}}};
  const auto summary = summarise_changes(changes, std::nullopt);
  // ASSERT rather than EXPECT, because the next lines index into the vector and must not run on a
  // shorter one.
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].moved, 10u);
  EXPECT_EQ(summary[1].moved, 10u);
  // Each file has 11 changed lines, 10 of them moved, so what is left is the removed and the added
  // "short" line.
  EXPECT_EQ(count_review_lines(summary).production, 2u);
  // Moved lines are summed per file, so one block of ten counts as 20.
  EXPECT_EQ(count_review_lines(summary).moved, 20u);
}

TEST(GateChanges, AMoveCountsAsOftenAsItsContentIsBothAddedAndRemoved) {
  // 300 removed lines in one file; the next two files add each of them again, the first once and
  // the second twice over: the moves go to the files in order, as far as the removals reach.
  std::string removed;
  std::string once;
  std::string twice;
  for (int i = 0; i < 300; ++i) {
    // The index makes every line different, so a line can match only its own copies; even the
    // shortest, "value_0 = 0;", is long enough to count as a move.
    const std::string line = "value_" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    removed += "-" + line;
    if (i % 2 == 0) once += "+" + line;
    twice += "+" + line + "+" + line;
  }
  const json changes = {{"changes",
                         {{{"new_path", "from.cc"}, {"diff", removed}},
                          {{"new_path", "half.cc"}, {"diff", once}},
                          {{"new_path", "both.cc"}, {"diff", twice}}}}};
  const auto summary = summarise_changes(changes, std::nullopt);
  ASSERT_EQ(summary.size(), 3u);
  // Every removed line finds an added copy, so the whole removal is a move.
  EXPECT_EQ(summary[0].moved, 300u);
  // The even lines, 150 of them, are claimed here first because half.cc comes before both.cc in
  // the list.
  EXPECT_EQ(summary[1].moved, 150u);
  EXPECT_EQ(summary[2].moved, 150u);  // the odd lines, once each
}

}  // namespace
}  // namespace tavrel
