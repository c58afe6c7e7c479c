#include "cli/src/base/text/quoted.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

namespace tavrel {
namespace {

// What a terminal does with a character, by Unicode's own data: the tables hold whole classes,
// not the examples someone once met.
TEST(Quoted, CharactersAreSortedByWhatATerminalDrawsOfThem) {
  struct Case {
    char32_t c;
    bool non_printable;
    bool blank;
    std::size_t narrow;  // columns where the terminal draws ambiguous and unknown ones narrow
    std::size_t wide;    // and where it draws them wide
  };
  const Case cases[] = {
      {U'a', false, false, 1, 1},       {U' ', false, true, 1, 1},       {U'\u00a0', false, true, 1, 1},
      {U'\u2800', false, true, 1, 1},   // the Braille pattern without dots
      {U'\u3164', false, true, 2, 2},   // the Hangul filler, drawn two columns wide
      {U'\uffa0', false, true, 1, 1},   // the halfwidth one
      {U'\u115f', false, true, 2, 2},   {U'\u200b', true, true, 0, 0},   {U'\u2066', true, true, 0, 0},
      {U'\ufe0f', false, true, 0, 0},   // a variation selector: ignorable, yet a mark
      {U'\U000e0041', true, true, 0, 0},  // a tag letter
      {U'\u0605', true, false, 0, 0},   // a format character no list of examples named
      {U'\U000110bd', true, false, 0, 0},
      {U'\u0301', false, false, 0, 0},  // a combining accent, drawn on the letter before it
      {U'\u20dd', false, false, 0, 0},  // an enclosing circle
      {U'\u3099', false, false, 0, 0},  // a combining mark among the wide ones
      {U'\ue000', true, false, 1, 2},   {U'\U0010fffd', true, false, 1, 2},  // private use: ambiguous
      {U'\ufdd0', true, false, 1, 1},   {U'\U0001fffe', true, false, 1, 1},  // noncharacters
      {U'\x85', true, true, 1, 1},     {U'\u2028', true, true, 1, 1},
      {U'\u6f22', false, false, 2, 2},  {U'\uff21', false, false, 2, 2},  {U'\U0001f600', false, false, 2, 2},
      {U'\u00e9', false, false, 1, 2},  {U'\u03b1', false, false, 1, 2},  {U'\u2026', false, false, 1, 2},  // ambiguous
      {U'\u0378', false, false, 1, 2},  {U'\U0001fb00' - 1, false, false, 1, 2},  // unassigned here
      {U'\u00b7', false, false, 1, 2},  {U'\u00c4', false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_non_printable(c.c), c.non_printable);
    EXPECT_EQ(draws_blank(c.c), c.blank);
    EXPECT_EQ(character_columns(c.c, ColumnReading::kNarrow), c.narrow);
    EXPECT_EQ(character_columns(c.c, ColumnReading::kWide), c.wide);
    EXPECT_EQ(character_columns(c.c), c.wide);
  }
}

// A guest's text in a line is cut to the room its terminal row leaves after the program's own
// words before it, "…" at its end (counted two columns, as a terminal that draws it wide does);
// the program's own words are never cut. Where a terminal may draw a character one column or two,
// a span gets the least room either reading leaves it.
TEST(GuestSpan, AGuestsTextIsCutToTheRestOfItsRow) {
  const std::string cut = "\u2026";
  const std::string wide = "\u6f22";
  const std::string g = guest_span(std::string(100, 'g'));
  std::string marks;
  for (int i = 0; i < 30; ++i) marks += "\u0301";
  std::string alphas, unknown;
  for (int i = 0; i < 45; ++i) alphas += "\u03b1";
  for (int i = 0; i < 6; ++i) unknown += "\u0378";
  struct Case {
    const char* what;
    std::string text;
    std::size_t columns;
    std::string shown;
  };
  const Case cases[] = {
      {"fits", "error: " + guest_span("short"), 80, "error: short"},
      {"cut after the prefix", "error: " + g, 80, "error: " + std::string(71, 'g') + cut},
      {"a narrower terminal", "error: " + g, 40, "error: " + std::string(31, 'g') + cut},
      {"each quoted line", "failed:\n    " + g + "\n    " + guest_span("ok"), 80,
       "failed:\n    " + std::string(74, 'g') + cut + "\n    ok"},
      {"wide characters count two", std::string(70, 'a') + guest_span(wide + wide + wide + wide + wide + wide), 80,
       std::string(70, 'a') + wide + wide + wide + wide + cut},
      {"behind a row the program's words wrapped", std::string(90, 'p') + g, 80,
       std::string(90, 'p') + std::string(68, 'g') + cut},
      {"at the very start of a wrapped row", std::string(80, 'p') + g, 80, std::string(80, 'p') + cut},
      {"the program's own words after it stay", "[fail] " + g + " (exit 1)", 80,
       "[fail] " + std::string(71, 'g') + cut + " (exit 1)"},
      {"a second span gets what the first left", "a " + guest_span(std::string(50, 'x')) + ", " + g, 80,
       "a " + std::string(50, 'x') + ", " + std::string(24, 'g') + cut},
      {"a wide character of the program's own that the terminal moves to the next row",
       std::string(39, 'p') + wide + g, 40, std::string(39, 'p') + wide + std::string(36, 'g') + cut},
      {"wide characters in an earlier span leave the next two columns less each",
       "a " + guest_span(wide + wide + wide + wide + wide + wide + wide + wide + wide + wide) + ", " + g, 80,
       "a " + wide + wide + wide + wide + wide + wide + wide + wide + wide + wide + ", " + std::string(54, 'g') + cut},
      {"an earlier span's wide character that its row cannot hold is cut, and the mark's widest reading counts",
       std::string(39, 'p') + guest_span(wide) + " " + g, 40, std::string(39, 'p') + cut + " " + std::string(35, 'g') + cut},
      {"combining accents in an earlier span take no column",
       "services " + guest_span("abcd" + marks + "efghijklmnopq") + " and " + g, 80,
       "services abcd" + marks + "efghijklmnopq and " + std::string(47, 'g') + cut},
      {"an unassigned character may be drawn wide", std::string(70, 'p') + guest_span(unknown), 80,
       std::string(70, 'p') + "\u0378\u0378\u0378\u0378" + cut},
      {"ambiguous characters before a span: the wide reading leaves the least room",
       std::string(30, 'p') + guest_span("\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1") + " " + g, 80,
       std::string(30, 'p') + "\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1\u03b1 " + std::string(27, 'g') + cut},
      {"ambiguous characters that wrap in the wide reading: the narrow one leaves the least room",
       alphas + g, 80, alphas + std::string(33, 'g') + cut},
      {"a mark a masked secret took", "key " + std::string(kGuestSpanClose) + "rest", 80, "key rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fit_guest_spans(c.text, c.columns), c.shown);
    EXPECT_EQ(without_guest_spans(c.text).find("\xEF\xB7"), std::string::npos);
  }
  EXPECT_EQ(without_guest_spans("error: " + g), "error: " + std::string(100, 'g'));
}

TEST(Quoted, EscapesWhatDoesNotShowAsItself) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c\n\r\t", "\"a\\\"b\\\\c\\n\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"a\x01 b\x1f", "\"a\\u{1} b\\u{1f}\""},
      {"esc\x1b[0m del\x7f c1\xc2\x9b", "\"esc\\u{1b}[0m del\\u{7f} c1\\u{9b}\""},
      {"file\xe2\x80\xaegpj.exe", "\"file\\u{202e}gpj.exe\""},      // right-to-left override
      {"zero\xe2\x80\x8bwidth line\xe2\x80\xa8sep", "\"zero\\u{200b}width line\\u{2028}sep\""},
      {"bom\xef\xbb\xbf private\xee\x80\x80 plane\xf3\xb0\x80\x80", "\"bom\\u{feff} private\\u{e000} plane\\u{f0000}\""},
      {"M\xc3\xbcller \xe2\x9c\x93 \xe6\xbc\xa2", "\"M\xc3\xbcller \xe2\x9c\x93 \xe6\xbc\xa2\""},  // letters and signs stay
      {"cut\xc3", "\"cut\xc3\""},  // a byte that is not UTF-8 is left to the callers' repair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tavrel::quoted(c.in), c.out);
  }
}

// A value inside one line: each line break is one space, other controls "?", the rest as it is;
// appended, the same text after what the line already holds.
TEST(Quoted, OneLineReplacesControlsAndAppendsTheSame) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\r\nb\nc\rd", "a b c d"},
      {"tab\tstays", "tab\tstays"},
      {"esc\x1b[31m del\x7f c1\xc2\x9b nul" + std::string(1, '\0'), "esc?[31m del? c1? nul?"},
      {"M\xc3\xbcller \xc2\xa0nbsp", "M\xc3\xbcller \xc2\xa0nbsp"},  // U+00A0 is no control
      {"", ""},
      // Longer than eight bytes, the controls at each place of a word of eight.
      {"0123456\x01" "89abcdef\x7f" "ghijklmn" "opqrstu\xc2\x80" "vwxyz\t\n" "\x1f", "0123456?89abcdef?ghijklmnopqrstu?vwxyz\t ?"},
      {"a longer line with \xc3\xa4 and \xc2\xa0 but no control at all", "a longer line with \xc3\xa4 and \xc2\xa0 but no control at all"},
      // The direction controls, whose order tricks show a value reversed: U+202A..U+202E and
      // U+2066..U+2069, each one "?"; their neighbours (U+2029, U+202F, U+2065, U+206A) and
      // other three-byte characters stay, and a cut sequence at the end is left as it is.
      {"lre\xe2\x80\xaa rle\xe2\x80\xab pdf\xe2\x80\xac lro\xe2\x80\xad rlo\xe2\x80\xae",
       "lre? rle? pdf? lro? rlo?"},
      {"lri\xe2\x81\xa6 rli\xe2\x81\xa7 fsi\xe2\x81\xa8 pdi\xe2\x81\xa9", "lri? rli? fsi? pdi?"},
      {"\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x94 \xe2\x9c\x93", "\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x94 \xe2\x9c\x93"},
      {"txt.exe\xe2\x80\xaegpj.pdf, cut \xe2\x80", "txt.exe?gpj.pdf, cut \xe2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(one_line(c.in), c.out);
    std::string line = "[x] ";
    append_one_line(line, c.in);
    EXPECT_EQ(line, "[x] " + c.out);
  }
}

// A terminal's text keeps its line feeds and tabs; every other control, and every direction
// control, is "?".
TEST(Quoted, PrintableKeepsLineFeedsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\r\nc\x1b", "a\nb?\nc?"},
      {"line one\nline two\tx\x7f and c1 \xc2\x9f\n", "line one\nline two\tx? and c1 ?\n"},
      {"no control in these many bytes \xc2\xa9", "no control in these many bytes \xc2\xa9"},
      {"step \xe2\x80\xae" "enod\xe2\x81\xa9\n", "step ?enod?\n"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(printable(in), out);
  }
}

// Each byte to replace, and each that only looks like one, at every place of a text long enough
// to be read in blocks, with another after it: the text around them stays as it is.
TEST(Quoted, ReplacementsHoldAtEveryPlaceOfALongText) {
  struct Case {
    std::string in;
    std::string one_line;
    std::string printable;
  };
  const Case marks[] = {
      {"\x1b", "?", "?"},
      {"\x7f", "?", "?"},
      {"\xc2\x9b", "?", "?"},
      {"\xe2\x80\xae", "?", "?"},
      {"\xe2\x81\xa9", "?", "?"},
      {"\r\n", " ", "?\n"},
      {"\n", " ", "\n"},
      {"\t", "\t", "\t"},
      {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      {"\xe2\x80\x94", "\xe2\x80\x94", "\xe2\x80\x94"},
  };
  for (const Case& first : marks) {
    for (const Case& second : marks) {
      for (std::size_t at = 0; at <= 40; ++at) {
        const std::string before(at, 'a'), between(at % 19, 'b'), after(37 - at % 23, 'c');
        const std::string in = before + first.in + between + second.in + after;
        SCOPED_TRACE(::testing::PrintToString(in));
        EXPECT_EQ(one_line(in), before + first.one_line + between + second.one_line + after);
        EXPECT_EQ(printable(in), before + first.printable + between + second.printable + after);
      }
    }
  }
}

}  // namespace
}  // namespace tavrel
