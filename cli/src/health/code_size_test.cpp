/*
 * Feeds small hand-written git logs, grep counts and mutation summaries to the code-size parsers
 * and checks the figures that come back. The inputs mix good lines with binary entries, lockfiles,
 * carriage returns and malformed records, so the expected totals also show which lines were
 * skipped.
 */
#include <gtest/gtest.h>

#include "cli/src/health/code_size.hpp"

namespace tavrel::health {
namespace {

TEST(HotspotsTest, CommitsTimesLinesHighestFirstThenByPath) {
  std::string log = "@@abc\n10\t0\tsrc/a.cpp\n-\t-\tlogo.png\n3\t1\tCargo.lock\n\n@@def\r\n4\t1\tsrc/a.cpp\r\n"
                    "1\t0\tz.txt\n1\t0\ty.txt\n@@123\n0\t0\tsrc/a.cpp\n";
  // Twelve more files score 1; with y.txt, z.txt and src/a.cpp that makes 15 candidates for ten
  // places, so the limit really cuts.
  for (int i = 0; i < 12; ++i) log += "@@x\n0\t1\tf" + std::to_string(10 + i) + "\n";
  const auto spots = compute_hotspots(log, kHotspotLimit);
  ASSERT_EQ(spots.size(), 10u);
  EXPECT_EQ(spots[0].path, "src/a.cpp");
  EXPECT_EQ(spots[0].commits, 3u);
  // 10+0, 4+1 and 0+0 add up to 15; the commit that changed no lines still counts as the third,
  // for a score of 45.
  EXPECT_EQ(spots[0].lines, 15u);
  EXPECT_EQ(spots[1].path, "f10");  // ties of score 1 in path order
  EXPECT_EQ(spots[9].path, "f18");
  for (const auto& spot : spots) {
    EXPECT_NE(spot.path, "logo.png");
    EXPECT_NE(spot.path, "Cargo.lock");
  }
}

// Git writes a name with a `"` or a byte above 0x7F quoted: the hotspot is the file, as text, and
// a quoted lockfile is still a lockfile.
TEST(HotspotsTest, NamesGitQuotesAreTheirFiles) {
  const auto spots = compute_hotspots(
      "@@a\n2\t0\t\"q\\\"x.cpp\"\n1\t0\t\"\\351t\\351.cpp\"\n5\t5\t\"caf\\303\\251/Cargo.lock\"\n1\t1\t\"cut short\n",
      kHotspotLimit);
  ASSERT_EQ(spots.size(), 2u);
  EXPECT_EQ(spots[0].path, "q\"x.cpp");
  EXPECT_EQ(spots[0].lines, 2u);
  // Octal 351 alone is not valid UTF-8, so each such byte becomes U+FFFD; the entry with no
  // closing quote gives no hotspot.
  EXPECT_EQ(spots[1].path, "\xEF\xBF\xBDt\xEF\xBF\xBD.cpp");
}

TEST(LinesOfCodeTest, TheCountAfterTheLastColon) {
  EXPECT_EQ(count_lines_of_code("origin/main:src/a.cpp:10\norigin/main:we:ird:5\nno colon\norigin/main:x:abc\n"), 15u);
  EXPECT_EQ(count_lines_of_code(""), std::nullopt);
  EXPECT_EQ(count_lines_of_code("origin/main:empty:0\n"), std::nullopt);
}

TEST(MutationScoreTest, PortalLinesWithAllThreeCounts) {
  // 8+2 caught over 8+1+1+2 counted; portal/d has no timeout figure, so its whole line is left
  // out.
  EXPECT_DOUBLE_EQ(*mutation_score("portal/a: caught 8 missed 1 timeout 1\nportal/b caught 2 missed 0 timeout 0\n"
                                    "other/c caught 100 missed 0 timeout 0\nportal/d caught 5 missed 5\n"),
                   10.0 / 12.0);
  EXPECT_EQ(mutation_score("portal/d caught 5 missed 5\n"), std::nullopt);
}

TEST(NumstatTest, LockfilesAndCounts) {
  EXPECT_TRUE(is_lockfile_path("a/b/Cargo.lock"));
  EXPECT_TRUE(is_lockfile_path("web/pnpm-lock.yaml"));
  EXPECT_FALSE(is_lockfile_path("lock.md"));
  auto line = parse_numstat_line("+3\t4\tpath\twith tab");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->added, 3u);
  EXPECT_EQ(line->path, "path\twith tab");
  EXPECT_FALSE(parse_numstat_line("-\t-\tbin"));
}

}  // namespace
}  // namespace tavrel::health
