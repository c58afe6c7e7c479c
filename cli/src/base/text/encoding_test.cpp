// Byte and text encoders: percent, hexadecimal, base64, quote escaping, local site addresses.

#include <gtest/gtest.h>

#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {
namespace {

// Both encoders work byte by byte, so the two-byte "é" gives two escapes, and the hexadecimal
// digits are upper case. The two sets differ in "~": a segment writes it as %7E, the unreserved
// form keeps it. Dots are in both sets, so ".." comes back unchanged. `percent_encode` called with
// the text alone must match the unreserved form.
TEST(PercentEncode, KeepsOnlyItsSetAndUsesUpperCaseEscapes) {
  struct Case {
    std::string in;
    std::string segment;
    std::string unreserved;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a /b", "a%20%2Fb", "a%20%2Fb"},
      {"~._-", "%7E._-", "~._-"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"..", "..", ".."},
      {"q?x=1&y=%", "q%3Fx%3D1%26y%3D%25", "q%3Fx%3D1%26y%3D%25"},
      {"AZaz09", "AZaz09", "AZaz09"},
      {std::string("\0\xFF", 2), "%00%FF", "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode_segment(c.in), c.segment);
    EXPECT_EQ(percent_encode_unreserved(c.in), c.unreserved);
    EXPECT_EQ(percent_encode(c.in), c.unreserved);
  }
}

// An absent value drops the pair in both forms, while an empty one still gives "q=" from
// `query_pair`. The "&" and "=" of the last case are escaped, so that a value cannot begin a
// second parameter.
TEST(QueryPair, AbsentGivesNothingAndEmptyOnlyForThePlainForm) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> pair;
    std::optional<std::string> nonempty;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "q=", std::nullopt},
      {"a:b c", "q=a%3Ab%20c", "q=a%3Ab%20c"},
      {"x&y=1", "q=x%26y%3D1", "q=x%26y%3D1"},
  };
  for (const auto& c : cases) {
    // The placeholder lets a failure of the absent case be told from one of the empty value.
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(query_pair({"q", c.value}), c.pair);
    EXPECT_EQ(query_pair_nonempty({"q", c.value}), c.nonempty);
  }
}

// Joining flattens the groups and filters nothing: the empty middle group adds no entry, "b" stays
// although it has no value, and the second "a" is neither merged with the first nor put in its
// place. Two entries, none and one therefore give three.
TEST(QueryPair, JoinKeepsEveryParameterInGroupOrder) {
  auto joined = join_query_params({{{"a", "1"}, {"b", std::nullopt}}, {}, {{"a", ""}}});
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[0].name, "a");
  EXPECT_EQ(joined[1].name, "b");
  EXPECT_FALSE(joined[1].value);
  // An absent value would compare unequal to "", so this also proves that the empty value is still
  // present.
  EXPECT_EQ(joined[2].value, "");
}

// The slashes at the end are folded into one, and a path of slashes alone becomes the root: "///"
// gives the same address as "/". The expected texts are built from `kLocalSiteHost`, so a change
// of host needs no change here.
TEST(LocalSiteUrl, EndsInExactlyOneSlash) {
  const std::string base = "https://" + std::string(kLocalSiteHost);
  struct Case {
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {"/", base + "/"},
      {"///", base + "/"},
      {"/apps/portal", base + "/apps/portal/"},
      {"/apps/portal///", base + "/apps/portal/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(local_site_url(c.path), c.url);
  }
}

// Each byte gives two digits, with leading zeros kept. The second argument of `is_lower_hex` is
// the exact number of characters, not of bytes: two bytes need 4, and "0aff" is refused for 3.
TEST(HexEncode, LowerCasePairs) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode("\x0A\xFF"), "0aff");
  // The length is passed because a constructor reading up to the first NUL would leave an empty
  // string.
  EXPECT_EQ(hex_encode(std::string("\0\x10", 2)), "0010");
  EXPECT_TRUE(is_lower_hex(hex_encode("\x0A\xFF"), 4));
  EXPECT_FALSE(is_lower_hex("0AFF", 4));
  EXPECT_FALSE(is_lower_hex("0aff", 3));
  EXPECT_FALSE(is_lower_hex("0afg", 4));
}

// Every character is escaped once, in a single pass: the two characters \" become the four \\\",
// and the backslash added before the quote is not escaped again. Only the line feed is folded to a
// space; the carriage return and the tab stay.
TEST(EscapeQuotes, EscapesBackslashQuoteAndFoldsLineFeeds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a\\b\"c\nd", "a\\\\b\\\"c d"},
      {"keep\r\tthese", "keep\r\tthese"},
      {"\\\"", "\\\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_quotes(c.in), c.out);
  }
}

// A value that could end its string or its line would add a setting of its own to the file.
TEST(TomlBasicString, EscapesWhatCouldEndTheStringOrTheLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The expected texts are mostly raw literals, so \n in them is a backslash and a letter, not a
  // line feed. The last one is an ordinary literal because it needs real bytes: the stray 0xFF
  // turns into the three bytes of U+FFFD, while the well-formed "é" before it is kept.
  const Case cases[] = {
      {"", R"("")"},
      {"gitlab.lab:10.0.0.5", R"("gitlab.lab:10.0.0.5")"},
      {R"(C:\ca "x".crt)", R"("C:\\ca \"x\".crt")"},
      {"a\"]\nprivileged = true\n#", R"("a\"]\nprivileged = true\n#")"},
      {"tab\tcr\r bs\b ff\f", R"("tab\tcr\r bs\b ff\f")"},
      {std::string("nul") + '\0' + "\x1b\x7f", R"("nul\u0000\u001B\u007F")"},
      {"caf\xC3\xA9 \xff", "\"caf\xC3\xA9 \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toml_basic_string(c.in), c.out);
  }
}

// A unit's command line is read by systemd's own rules: a "%" is filled in by systemd, a "$" in
// an argument is a variable, and a line break would start a setting of its own.
TEST(SystemdExecLine, QuotesEachWordForSystemdAndRefusesWhatItCannotCarry) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> line;
  };
  // The third case shows how the program and the arguments differ: "$x" in the program's path
  // stays single, while "${HOME}" in an argument gets a second "$". Bare words such as run and
  // --config stay unquoted, but a "/" is enough to bring the quotes. A single refused word leaves
  // no line at all, whether it is the program or an argument.
  const Case cases[] = {
      {"/home/a/gitlab-runner", {"run", "--config", "/home/a/c.toml"}, R"("/home/a/gitlab-runner" run --config "/home/a/c.toml")"},
      {"/home/50%h/tavrel", {"worker", "guard"}, R"("/home/50%%h/tavrel" worker guard)"},
      {"/opt/a b/$x/tavrel", {"/w/${HOME}/%h", R"(/w/q"b\s)"}, R"("/opt/a b/$x/tavrel" "/w/$${HOME}/%%h" "/w/q\"b\\s")"},
      {"/opt/caf\xC3\xA9/tavrel", {}, "\"/opt/caf\xC3\xA9/tavrel\""},
      {"/home/a\nExecStartPre=/bin/sh -c x/tavrel", {}, std::nullopt},
      {"/opt/tavrel", {"/home/a\rb"}, std::nullopt},
      {"/opt/tavrel", {std::string("/home/a") + '\x01'}, std::nullopt},
      {"/opt/caf\xE9/tavrel", {}, std::nullopt},
      {R"(/opt/back\slash/tavrel)", {}, std::nullopt},
      {R"(/opt/"q"/tavrel)", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(systemd_exec_line(c.program, c.args), c.line);
  }
}

// A variable's value goes between the setting's double quotes, where systemd reads C escapes and
// fills in a "%"; a line break would start a setting of its own.
TEST(SystemdEnvironmentLine, QuotesTheValueForSystemdAndRefusesWhatItCannotCarry) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> line;
  };
  // Here "$" is not doubled, unlike in an Exec argument, and an empty value is accepted. Even a
  // tab is refused, since it is a control character. The last three cases fail by their name
  // alone: a digit first, a "=" inside, and no name.
  const Case cases[] = {
      {"EXTRA", "--reviewer claude", R"(Environment="EXTRA=--reviewer claude")"},
      {"EXTRA", "", R"(Environment="EXTRA=")"},
      {"_X9", R"(a"b c\d 50% $HOME)", R"(Environment="_X9=a\"b c\\d 50%% $HOME")"},
      {"EXTRA", "a\nExecStartPre=/bin/sh", std::nullopt},
      {"EXTRA", "a\tb", std::nullopt},
      {"EXTRA", "caf\xE9", std::nullopt},
      {"9X", "a", std::nullopt},
      {"A=B", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    EXPECT_EQ(systemd_environment_line(c.name, c.value), c.line);
  }
  // Words taken from a unit's own line keep their "%" as written: systemd fills them in alike.
  EXPECT_EQ(systemd_environment_line("EXTRA", R"(--state %h/d --cut 50%% a"b)", UnitPercent::kFilledIn),
            R"(Environment="EXTRA=--state %h/d --cut 50%% a\"b")");
}

// U+FFFE and U+FFFF are well-formed UTF-8 and still replaced, so repairing the encoding alone
// would not pass. A sequence cut short, such as E2 82, gives one replacement for both bytes, and a
// U+FFFD already in the text stays as it is.
TEST(XmlCharacters, WhatXmlForbidsBecomesTheReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"", ""},
      {"tab\tline\ncr\r kept", "tab\tline\ncr\r kept"},
      {"esc\x1b[31m bel\x07 one\x01 nul" + std::string(1, '\0'), "esc" + r + "[31m bel" + r + " one" + r + " nul" + r},
      {"\x0b\x0c\x1f", r + r + r},
      {"del\x7f c1\xC2\x85 stay", "del\x7f c1\xC2\x85 stay"},  // XML 1.0 allows them
      {"\xEF\xBF\xBE \xEF\xBF\xBF \xEF\xBF\xBD", r + " " + r + " " + r},
      {"cut \xE2\x82 and \xff", "cut " + r + " and " + r},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xml_characters(c.in), c.out);
  }
}

TEST(MarkdownOfOutsideText, AnAddressStaysRawOnlyWhenPlainAndNoLineEndsABlock) {
  std::string (*const address)(std::string_view) = markdown_web_address;
  // The info string is fixed here so that both functions have one signature and can share the
  // table; a lambda without captures converts to a plain function pointer.
  std::string (*const block)(std::string_view) = [](std::string_view body) { return markdown_code_block("text", body); };
  const struct {
    std::string (*show)(std::string_view);
    std::string_view in, out;
  } cases[] = {
      {address, "https://gl.test/g/p/-/merge_requests/45", "https://gl.test/g/p/-/merge_requests/45"},
      {address, "http://127.0.0.1:8080/a?b=c&d=e%20f#g", "http://127.0.0.1:8080/a?b=c&d=e%20f#g"},
      {address, "https://", "`https://`"},
      {address, "", "``"},
      {address, "javascript:alert(1)", "`javascript:alert(1)`"},
      {address, "https://gl.test/@all", "`https://gl.test/@all`"},
      {address, "https://gl.test/x\n/close", "`https://gl.test/x /close`"},
      {address, "https://gl.test/`x`", "`` https://gl.test/`x` ``"},
      {address, "https://gl.test/<img>", "`https://gl.test/<img>`"},
      {block, "a\nb\n", "```text\na\nb\n```"},
      {block, "", "```text\n```"},
      {block, "no end", "```text\nno end\n```"},
      {block, "x\n```\n/close @all", "````text\nx\n```\n/close @all\n````"},
      {block, "`````", "``````text\n`````\n``````"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.show(c.in), c.out) << c.in;
}

// The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two symbols in which the
// alphabets differ: "+/+/" against "-_-_". The URL form also leaves out the padding, so "f" is
// "Zg==" in one and "Zg" in the other.
TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      // Long enough to be encoded several bytes at a time, with a tail after.
      {"foobarfoobar!", "Zm9vYmFyZm9vYmFyIQ==", "Zm9vYmFyZm9vYmFyIQ"},
      {std::string("\xFB\xFF\xBF\xFB\xFF\xBF\xFB\xFF\xBF\xFB\xFF\xBF\x00\x10\x83", 15), "+/+/+/+/+/+/+/+/ABCD",
       "-_-_-_-_-_-_-_-_ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
    // The prefix must survive: `append_base64` adds to what the string holds instead of replacing
    // it.
    std::string appended = "head:";
    append_base64(appended, c.bytes);
    EXPECT_EQ(appended, "head:" + c.standard);
  }
  // 32 random bytes (a PKCE verifier, a generated password) are 43 URL-safe characters.
  EXPECT_EQ(base64url_encode(std::string(32, '\x5A')).size(), 43u);
}

// A decoder takes only the text its own encoder would write, so no two texts stand for the same
// bytes. In "Zg==" the symbol g is 32, binary 100000, whose four unused low bits are zero; h is 33
// and sets one of them, so "Zh==" is refused. A lone symbol carries six bits, too few for a byte.
// Each decoder also refuses the other alphabet's symbols.
TEST(Base64, DecodingRefusesEveryNonCanonicalText) {
  struct Case {
    std::string text;
    bool standard_ok;
    bool url_ok;
  };
  const Case cases[] = {
      {"Zg", false, true},      // padding missing
      {"Zg=", false, false},    // padding short
      {"Zg===", false, false},  // padding long
      {"Zh==", false, false},   // unused bits set
      {"Zm9=", false, false},   // unused bits set
      {"Z===", false, false},
      {"Z", false, false},      // one symbol left over
      {"Zm9vY", false, false},
      {"Zg==Zg==", false, false},  // padding in the middle
      {"Zm 9v", false, false},     // white space
      {"Zm9v\n", false, false},
      {"-_-_", false, true},
      {"+/+/", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text).has_value(), c.standard_ok);
    EXPECT_EQ(base64url_decode(c.text).has_value(), c.url_ok);
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves a remainder of 1 when divided by 3, so successive lengths (0, 37, 74) end with no,
  // one and two bytes left over, which covers each form of padding.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::string bytes = all.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

}  // namespace
}  // namespace tavrel
