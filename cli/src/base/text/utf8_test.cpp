#include "cli/src/base/text/utf8.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, CheckingAndRepairFollowTheTableOfWellFormedSequences) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + kFffd + "b"},
      {"\xE2\x82", false, kFffd},                                // a cut-off sequence: one
      {"\xE2\x82x", false, kFffd + "x"},
      {"\xF0\x9F\x98", false, kFffd},
      {"\xC0\x80", false, kFffd + kFffd},                        // overlong
      {"\xE0\x80\x80", false, kFffd + kFffd + kFffd},            // overlong
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},            // surrogate
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"\x80", false, kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

TEST(Utf8, DecodesOneCharacterAndReadsIllFormedBytesAsOneReplacement) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real replacement character is three bytes
      {"\xE2\x82", 0xFFFD, 1},
      {"\xC0\xA0", 0xFFFD, 1},      // an overlong space is not a space
      {"\xED\xA0\x80", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [cp, len] = decode_utf8(c.in, 0);
    EXPECT_EQ(cp, c.cp);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(utf8_char_length(c.in, 0), c.cp == 0xFFFD && c.len == 1 ? 0u : c.len);
  }
  EXPECT_EQ(utf8_char_length("a", 1), 0u);
}

TEST(Utf8, AppendsTheEncodingOfEachLength) {
  for (const char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string out;
    append_utf8(out, cp);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(decode_utf8(out, 0), std::make_pair(cp, out.size()));
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNeverIllFormedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\t hello \r\n", "hello"},
      {"\xC2\xA0\xC2\xA0x y\xE3\x80\x80", "x y"},  // no-break and ideographic spaces
      {"\xE1\x9A\x80\xE2\x80\x8A" "a b\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F\xC2\x85", "a b"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                  // zero-width space is not White_Space
      {"\xC0\xA0" "x\xC0\xA0", "\xC0\xA0" "x\xC0\xA0"},          // overlong spaces stay
      {" \xFF ", "\xFF"},
      {"\x80\xA0", "\x80\xA0"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
}

TEST(Utf8, FindsControlCharactersAsDecodingWould) {
  struct Case {
    std::string_view in;
    bool control;
  };
  const Case cases[] = {
      {"plain", false},          {"tab\there", true},       {"del\x7F", true},
      {"nel\xC2\x85", true},     {"c1 end\xC2\x9F", true}, {"no-break\xC2\xA0space", false},
      {"lone lead\xC2", false},  {"overlong\xE0\x80\x85", false},  // ill-formed bytes are no control
      {"\x80\x9F", false},       {"\xE2\x80\x8B", false},  // a format character is not a control
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(has_control_character(c.in), c.control);
    bool decoded = false;
    for (std::size_t i = 0; i < c.in.size();) {
      auto [cp, length] = decode_utf8(c.in, i);
      decoded = decoded || is_control_code_point(cp);
      i += length;
    }
    EXPECT_EQ(decoded, c.control);
  }
}

TEST(Utf8, CountsAndCutsWholeCharacters) {
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("a\xC3\xA9\xE2\x82\xAC"), 3u);
  EXPECT_EQ(first_utf8_chars("a\xC3\xA9\xE2\x82\xAC", 2), "a\xC3\xA9");
  EXPECT_EQ(first_utf8_chars("a\xC3\xA9", 5), "a\xC3\xA9");
  EXPECT_EQ(first_utf8_chars("abc", 0), "");
}

}  // namespace
}  // namespace tavrel
