/*
 * Pins down which JSON texts the readers accept, what values come out, and the exact wording and
 * position of their errors. The two tables of bad texts go through both the sorted and the ordered
 * strict reader and expect one message from both, so a change to wording or column counting in
 * either one shows up here. The looser readers are checked where they part from the strict one, on
 * repeated keys and a leading byte order mark, and on input they still refuse. Where a test goes
 * on to read a value or an error, it first asserts which of the two the `std::expected` holds,
 * since reading the absent one is undefined.
 */
#include "cli/src/base/records/json_parse.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tavrel::records {
namespace {

using nlohmann::json;

// A member of another type than its default, or no object at all, gives the default: a peer's
// `"system": null` must not end a command.
TEST(MemberOr, AMemberOfAnotherTypeGivesTheDefault) {
  // One object serves nearly all the lookups below, so each line varies only the key and the
  // default, whose type decides which members are acceptable.
  const json note = json::parse(
      R"({"system": null, "flag": true, "body": 7, "name": "x", "count": 300, "below": -1, "ratio": 2})");
  EXPECT_FALSE(member_or(note, "system", false));
  // Asked with both defaults, because a null converted to false would pass the line above and fail
  // only here.
  EXPECT_TRUE(member_or(note, "system", true));
  EXPECT_TRUE(member_or(note, "flag", false));
  EXPECT_EQ(member_or(note, "body", ""), "");
  EXPECT_EQ(member_or(note, "name", "-"), "x");
  EXPECT_EQ(member_or(note, "missing", std::string("-")), "-");
  EXPECT_EQ(member_or(note, "count", std::uint8_t{5}), 5) << "300 does not fit";
  // The same member as the line above: 300 exceeds the 255 a `std::uint8_t` can hold, but fits the
  // `int` this default asks for.
  EXPECT_EQ(member_or(note, "count", 0), 300);
  EXPECT_EQ(member_or(note, "below", 0u), 0u) << "no negative count";
  EXPECT_EQ(member_or(note, "below", 0), -1);
  EXPECT_EQ(member_or(note, "name", 4), 4);
  // A whole number is accepted where the default is floating point, so 2 comes back as 2.0 and not
  // as 0.5.
  EXPECT_EQ(member_or(note, "ratio", 0.5), 2.0);
  EXPECT_EQ(member_or(json::array({1}), "flag", std::string("none")), "none");
  EXPECT_FALSE(member_or(json(), "flag", false));
}

TEST(ParseJsonStrict, RefusesBadTextWithPositionedMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1, x]", "expected value at line 1 column 5"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1,\n ", "EOF while parsing an object at line 3 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-0.5e400", "number out of range at line 1 column 8"},
      {"+1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"line\nbreak\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Ill-formed UTF-8: a stray byte, an overlong form, an encoded surrogate, a cut sequence,
      // a code point past U+10FFFF.
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"[\n\"ok\",\n\"a\xC0\xAF\"]", "invalid unicode code point at line 3 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
    // The position is carried in the message text alone; `place` stays empty for errors in the
    // syntax.
    EXPECT_EQ(parsed.error().place, "");
    auto ordered = parse_json_strict_ordered(c.text);
    ASSERT_FALSE(ordered.has_value());
    EXPECT_EQ(ordered.error().message, c.message);
  }
}

TEST(ParseJsonStrict, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The position is that of the closing quote of the repeated key, before its value is read: in
  // the first text the second `"a"` takes columns 8 to 10. That text also shows that repeating the
  // same value does not excuse the key.
  const Case cases[] = {
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 10"},
      {R"({"x":[{"k":1},{"k":true,"k":false}]})", "duplicate field `k` at line 1 column 27"},
      {"{\"o\":{\n \"deep\":{\"b\":1,\n \"b\":2}}}", "duplicate field `b` at line 3 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sorted = parse_json_strict(c.text);
    ASSERT_FALSE(sorted.has_value());
    EXPECT_EQ(sorted.error().message, c.message);
    auto ordered = parse_json_strict_ordered(c.text);
    ASSERT_FALSE(ordered.has_value());
    EXPECT_EQ(ordered.error().message, c.message);
  }
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":2}])").has_value());
}

TEST(ParseJsonValue, KeepsTheLastOfDuplicateKeys) {
  // The rule holds at each level: the inner `k` ends as 2 and the outer `b` as 3.
  auto sorted = parse_json_value(R"({"b":1,"a":{"k":1,"k":2},"b":3})");
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message;
  EXPECT_EQ(*sorted, json::parse(R"({"a":{"k":2},"b":3})"));
  // Only repeated keys are forgiven; a trailing comma is still an error.
  EXPECT_FALSE(parse_json_value("[1,]").has_value());
}

// Outside text reads as a generic JSON reader reads it: a byte order mark before the value is
// passed over, only before it; nesting stays bounded.
TEST(ParseOutsideJson, PassesOverAByteOrderMarkWithinTheBound) {
  const std::string mark = "\xEF\xBB\xBF";
  auto marked = parse_outside_json(mark + R"({"b":1,"b":2})");
  ASSERT_TRUE(marked.has_value()) << marked.error().message;
  EXPECT_EQ(*marked, json::parse(R"({"b":2})"));
  auto ordered = parse_outside_json_ordered(mark + R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  // Sorted keys would put "a" first, so "b" in front shows that the order of the text was kept.
  EXPECT_EQ(ordered->begin().key(), "b");
  // A mark with no value after it, a second mark, and a mark after the value are all refused. Each
  // element must be a `std::string`, or the type of the braced list could not be deduced.
  for (const std::string& refused : {mark, mark + mark + "1", "1" + mark, std::string(kMaxJsonDepth + 1, '[')})
    EXPECT_FALSE(parse_outside_json(refused).has_value()) << refused;
}

TEST(ParseJsonStrict, CapsNestingDepth) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)).has_value());
  auto too_deep = parse_json_strict(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  // Column 129 is the bracket that opens the level past the limit, so the error comes before any
  // closing bracket is read. The number is written out and must follow a change to
  // `kMaxJsonDepth`.
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 129");
  // Objects count the same as arrays, and a very deep text fails without exhausting the stack.
  std::string mixed;
  // Each round opens two levels, which makes 200000 in all, none of them closed.
  for (int i = 0; i < 100000; ++i) mixed += "{\"a\":[";
  auto objects = parse_json_strict(mixed);
  ASSERT_FALSE(objects.has_value());
  // Failure alone would prove little, as the unclosed text is bad anyway; the message shows that
  // the depth limit stopped it first.
  EXPECT_NE(objects.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(ParseJsonStrict, ReadsValuesWithTheirKinds) {
  auto v = parse_json_strict(
      " {\"u\": 5, \"i\": -5, \"f\": 1.5, \"e\": 1E2, \"big\": 18446744073709551616, \"max\": "
      "18446744073709551615, \"tiny\": 1e-400, \"s\": \"\\u00e9\\ud83d\\ude00\\u0000\\/\\n\", "
      "\"utf\": \"\xC3\xA9\xF0\x9F\x98\x80\", \"t\": true, \"n\": null, \"z\": -0, \"arr\": [ ] } \n");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<int>(), -5);
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_DOUBLE_EQ((*v)["e"].get<double>(), 100.0);
  // 18446744073709551616 is one more than 64 unsigned bits can hold, so it becomes a float, while
  // `max`, one less, stays an exact integer.
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_EQ((*v)["max"].get<std::uint64_t>(), 18446744073709551615ull);
  // Too small a number rounds to zero, unlike 1e400, which is refused as out of range.
  EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
  auto long_fraction = parse_json_strict("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(long_fraction.has_value()) << long_fraction.error().message;
  EXPECT_EQ(long_fraction->get<double>(), 0.0);
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The nine bytes are two for U+00E9, four for the surrogate pair joined into one code point, and
  // one each for the zero, the slash and the line break.
  EXPECT_EQ((*v)["s"].get<std::string>(), std::string("\xC3\xA9\xF0\x9F\x98\x80\0/\n", 9));
  EXPECT_EQ((*v)["utf"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE((*v)["n"].is_null());
  EXPECT_TRUE((*v)["arr"].is_array());
}

TEST(ParseJsonStrictOrdered, KeepsKeyOrder) {
  auto v = parse_json_strict_ordered(R"({"zeta":1,"alpha":{"y":1,"b":2},"mid":3})");
  ASSERT_TRUE(v.has_value());
  // Compact output equals the input only if the order survived in the nested object too, where `y`
  // stands before `b`.
  EXPECT_EQ(v->dump(), R"({"zeta":1,"alpha":{"y":1,"b":2},"mid":3})");
}

TEST(ParseJsonStrict, MessagesNeverQuoteTheText) {
  const std::string secret = "tok_9f8e7d6c5b4a";
  // The token stands in a different spot each time: in a finished string before the error, in a
  // string that breaks, as a bare word, and inside a number. No key is repeated here, since that
  // message does name the key.
  const std::string texts[] = {
      "{\"token\":\"" + secret + "\" x}",
      "{\"token\":\"" + secret + "\\q\"}",
      "[\"" + secret,
      secret,
      "{\"token\":" + secret + "}",
      "{\"token\":\"" + secret + "\xFF\"}",
      "[1." + secret + "]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.has_value());
    // Searching for a middle piece of the token also catches a message that quotes only part of
    // it.
    EXPECT_EQ(parsed.error().message.find("9f8e7d"), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace tavrel::records
