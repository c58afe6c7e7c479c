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

TEST(Utf8, CollapsesEveryRunOfWhiteSpaceToOneSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a  \t\nb", "a b"},
      {"a \r\n b\x0B\x0C c", "a b c"},
      {" \t padded\n ", "padded"},
      {"", ""},
      {" \t\r\n", ""},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85" "d\xE2\x80\xA9" "e", "a b c d e"},
      {"a\xE2\x80\x8B" "b\xE1\xA0\x8E" "c\xEF\xBB\xBF" "d", "a\xE2\x80\x8B" "b\xE1\xA0\x8E" "c\xEF\xBB\xBF" "d"},
      {"Already, single-spaced words.", "Already, single-spaced words."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(collapse_whitespace(c.in), c.out);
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

TEST(Utf8, LowersEveryScriptByUnicodesRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\u0130li@x", "i\u0307li@x"},          // dotted capital I: "i" and a combining dot, never the dotless one
      {"\u018Fli@x", "\u0259li@x"},           // schwa, as in Azerbaijani names
      {"\u01F1\u01C5", "\u01F3\u01C6"},       // the DZ digraph and its title-case form
      {"\u1F08\u1F88", "\u1F00\u1F80"},       // Greek Extended
      {"\u13A0", "\uAB70"},                   // Cherokee
      {"\u212A\u2126", "k\u03C9"},            // Kelvin and ohm signs
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},  // Deseret, Adlam: four bytes each
      {"\u10A0\u1C90\u2C00\uA7C5", "\u2D00\u10D0\u2C30\u0282"},
      {"\u00DF\u0149", "\u00DF\u0149"},       // lower-case letters whose upper case is longer stay
      {"\u03A3", "\u03C3"},                   // a sigma alone ends no word
      {"\u0391\u03A3", "\u03B1\u03C2"},       // the final sigma
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
      {"\u0391\u03A3@x", "\u03B1\u03C2@x"},
      {"\u0391.\u03A3", "\u03B1.\u03C2"},     // case-ignorable characters are skipped, before
      {"\u0391\u03A3\u0301\u0391", "\u03B1\u03C3\u0301\u03B1"},  // and after it
      {"A\xFF\u03A3", "a\xFF\u03C3"},         // an ill-formed byte is kept and counts as no letter
      {"\u03A3\u03A3", "\u03C3\u03C2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_lower(std::string_view(c.in)), c.out);
  }
  EXPECT_EQ(unicode_lower(U'\u0130'), U'i');  // one character: the simple mapping
  EXPECT_EQ(unicode_lower(U'\u03A3'), U'\u03C3');
  EXPECT_EQ(unicode_lower(U'\u0131'), U'\u0131');
}

// Letters take their full upper-case form, which may be longer than the letter; what is no
// letter stays.
TEST(Utf8, UpperCasesEveryLetterByItsFullForm) {
  struct Case {
    const char* text;
    const char* upper;
  } cases[] = {
      {"north-1_a", "NORTH-1_A"},
      {"straße", "STRASSE"},
      {"naïveς", "NAÏVEΣ"},                  // the final sigma takes the one capital
      {"ıstanbul", "ISTANBUL"},
      {"\u0130zmir", "\u0130ZMIR"},          // dotted capital I is upper case already
      {"ſeed", "SEED"},
      {"µsite", "ΜSITE"},
      {"ǆungla", "ǄUNGLA"},
      {"άλφα", "ΆΛΦΑ"},
      {"ﬁeld ﬃ", "FIELD FFI"},
      {"ŉorth", "ʼNORTH"},
      {"ΐ", "\u0399\u0308\u0301"},
      {"\u0561\u0587", "\u0531\u0535\u0552"},  // Armenian, and its ligature ech-yiwn
      {"\u10D0\u2D00", "\u1C90\u10A0"},        // Georgian Mkhedruli and Nuskhuri
      {"\U00010428\U0001E922", "\U00010400\U0001E900"},  // Deseret, Adlam: four bytes each
      {"日本 ①", "日本 ①"},
      {"", ""},
      {"a\xff" "b", "A\xef\xbf\xbd" "B"},       // an ill-formed byte reads as U+FFFD
      {"\xc3(", "\xef\xbf\xbd("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_upper(c.text), c.upper);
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
