/*
 * Tables of version texts are run through cutting, ordering, matching and the release line, one
 * row per rule or edge. The cases build on each other: ordering relies on the cut core, and the
 * release line relies on matching to leave out a portal version that agrees with the signed one.
 * The last test feeds hostile text in place of a server's version and checks what reaches the
 * printed line. Nothing is shared between tests.
 */
#include "cli/src/base/text/versions.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(VersionCore, CutsBuildThenPreRelease) {
  EXPECT_EQ(version_core("1.4.2-rc.1+abc"), "1.4.2");
  EXPECT_EQ(version_core("1.4.2+abc-def"), "1.4.2");
  EXPECT_EQ(version_core("0.8.0-dev+a84d84999"), "0.8.0");
  EXPECT_EQ(version_core("1.4.2"), "1.4.2");
  EXPECT_EQ(version_core(""), "");
}

// Rows cover padding with zeros, leading zeros, ignored suffixes and parts that cannot be read. In
// "v1.2" the letter spoils the first part, so it reads as 0.2. The two largest numbers sit on
// either side of the 64-bit limit.
TEST(CompareDottedVersions, NumericPartByPart) {
  struct Case {
    std::string a, b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"", "0", std::strong_ordering::equal},
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"1.10", "1.9", std::strong_ordering::greater},
      {"1.2.3-beta", "1.2.3", std::strong_ordering::equal},
      {"1.2.3+build7", "1.2.3", std::strong_ordering::equal},
      {"2.x", "2.0", std::strong_ordering::equal},
      {"01.2", "1.2", std::strong_ordering::equal},
      {"1.2.3.4", "1.2.3", std::strong_ordering::greater},
      {"1.2.3", "1.2.3.4", std::strong_ordering::less},
      {"10.0", "9.99.99", std::strong_ordering::greater},
      {"1..3", "1.0.3", std::strong_ordering::equal},
      {"18446744073709551616", "0", std::strong_ordering::equal},  // beyond 64 bits counts as 0
      {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
      {"v1.2", "0.2", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compare_dotted_versions(c.a, c.b), c.order);
  }
}

TEST(SameVersion, ShortAndFullCommitStampsMatch) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Some rows differ in just one rule. "local" is neither long enough nor hex, but identical texts
  // match before the build is looked at. "abcdefg" is long enough and begins the other build, but
  // g is no hex digit. Letter case is ignored only after the "+", so DEV and dev stay different.
  const Case cases[] = {
      {"1.0.0+abcdef1", "1.0.0+ABCDEF1234567", true},
      {"1.0.0+ABCDEF1234567", "1.0.0+abcdef1", true},
      {"1.0.0+abcdef", "1.0.0+abcdef123", false},
      {"1.0.0+local", "1.0.0+local", true},
      {"1.0.0+abcdefg", "1.0.0+abcdefgh", false},
      {"1.0.1+abcdef1", "1.0.0+abcdef1", false},
      {"1.0.0+abcdef1", "1.0.0+abcdef2", false},
      {"1.0.0", "1.0.0+abcdef1", false},
      {"1.0.0-DEV+abcdef1", "1.0.0-dev+abcdef1", false},
      {"0.8.0-dev+a84d84999", "0.8.0-dev+a84d8499961342b267f72f807ca14321ce1afda5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_version(c.a, c.b), c.same);
  }
}

// "Up to date" only on the running program's bytes matching the signed release; the portal's
// word on the version is shown as such where it differs from the signed one.
TEST(ReleaseVersionLine, UpToDateOnlyOnAVerifiedMatch) {
  struct Case {
    bool verified;
    std::optional<std::string> signed_version;
    std::optional<std::string> portal;
    std::string line;
  };
  // The running version is 1.6.0 in each row. The fifth row has the signed version equal to it and
  // still does not say "up to date", because equal version texts prove nothing about the program's
  // bytes.
  const Case cases[] = {
      {true, "1.6.0", "1.6.0", "you have v1.6.0, up to date"},
      {false, "1.7.0", std::nullopt, "you have v1.6.0, the current release is v1.7.0"},
      {false, "1.7.0", "1.7.0", "you have v1.6.0, the current release is v1.7.0"},
      // The portal answers the running version while a newer release is signed.
      {false, "1.7.0", "1.6.0", "you have v1.6.0, the current release is v1.7.0 (the portal says v1.6.0, not verified)"},
      {false, "1.6.0", "1.6.0", "you have v1.6.0, the current release is v1.6.0"},
      {false, std::nullopt, std::nullopt, "you have v1.6.0, the current release version is unknown"},
      {false, std::nullopt, "1.6.0", "you have v1.6.0, the current release version is unknown (the portal says v1.6.0, not verified)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(release_version_line("1.6.0", c.verified, c.signed_version, c.portal), c.line);
  }
}

// The versions come from servers: whatever they hold, the line stays one line that steers
// nothing.
TEST(ReleaseVersionLine, TheServersVersionIsOneLineOfText) {
  for (const std::string forged : {"1.7.0\nupdated: run this", "1.7.0\rupdated: run this", "1.7.0\x1b[2Jupdated",
                                   "1.7.0\u202Eevil\u202C"}) {
    SCOPED_TRACE(forged);
    // Each forged text is passed once as the signed version and once as the portal's, so both
    // places that word a server's text are covered.
    for (const std::string& line :
         {release_version_line("1.6.0", false, forged, std::nullopt), release_version_line("1.6.0", false, "1.7.0", forged)}) {
      // This holds for the forged signed version too, since each forged text begins with 1.7.0.
      EXPECT_TRUE(line.starts_with("you have v1.6.0, the current release is v1.7.0")) << line;
      EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
      // U+202E would make a terminal show the text after it from right to left.
      EXPECT_EQ(line.find("\u202E"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tavrel
