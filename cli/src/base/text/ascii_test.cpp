/*
 * Checks the ASCII helpers through case tables and single calls, with bytes beside the letter
 * ranges and UTF-8 text among the inputs.
 */
#include "cli/src/base/text/ascii.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// The 200 and 201 byte texts sit on either side of the length limit. "-x", ".x" and "_x" fail for
// their first byte alone, as those characters may stand later in a name.
TEST(Ascii, PlainNamesHoldOnlyTheirSetAndStartWithALetterOrDigit) {
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {"run-1.a@b_c", true}, {"9lives", true}, {std::string(200, 'a'), true},
      {"", false}, {std::string(201, 'a'), false}, {"-x", false}, {".x", false}, {"_x", false},
      {"a b", false}, {"a/b", false}, {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_plain_name(c.text), c.plain);
  }
}

// "@" and "[" border A-Z, "`" and "{" border a-z, so a range one byte too wide would change one of
// them.
TEST(Ascii, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Hello, WORLD-09_@[`{"), "hello, world-09_@[`{");
  EXPECT_EQ(ascii_upper("Hello, world-09_@[`{"), "HELLO, WORLD-09_@[`{");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // UTF-8 bytes untouched
  EXPECT_EQ(ascii_upper("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9");
}

TEST(Ascii, ComparesIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The unequal pairs of one length differ only in bit 0x20, so a comparison that ignored that bit
  // without testing for a letter would call them equal.
  const Case cases[] = {
      {"Content-Type", "content-type", true}, {"", "", true},           {"abc", "abcd", false},
      {"@", "`", false},                      {"[", "{", false},         {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https://"));
  EXPECT_FALSE(ascii_istarts_with("http", "https://"));
}

TEST(Ascii, TrimsOnlyAsciiWhiteSpace) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vx y\v\f\n\r\t "), "x y");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space stays
}

TEST(Ascii, TrimsTrailingSlashesOnly) {
  // Being a static_assert, this also keeps the function usable at compile time.
  static_assert(trim_trailing_slashes("https://portal.lab//") == "https://portal.lab");
  EXPECT_EQ(trim_trailing_slashes("/api/x"), "/api/x");  // a leading slash stays
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes(""), "");
}

}  // namespace
}  // namespace tavrel
