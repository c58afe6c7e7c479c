#include "cli/src/base/records/json_line.hpp"

#include <string>

#include <gtest/gtest.h>

#include "testing/address_space.hpp"

namespace tavrel::records {
namespace {

using nlohmann::json;

// `count` copies of `item`, joined by commas.
std::string repeated(std::string_view item, std::size_t count) {
  std::string text;
  text.reserve((item.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text;
}

// Every value and every key counts, wherever it stands, and only those: a colon, a comma or a
// brace inside a string is none.
TEST(ReadJsonLine, CountsEveryValueAndKeyOfTheWholeLine) {
  struct Case {
    std::string text;
    std::size_t values;
  };
  const Case cases[] = {
      {"[]", 1},
      {"{\"a\":1}", 3},
      {" { \"a\" : \"b\" , \"c\":[] } ", 5},
      {"[1,\"x\",{\"k\":[true,null]},-2.5e3]", 9},
      {"\"a\\\"b:{,\"", 1},
      {"{\"k\\\\\":[{}]}", 4},
      {"[[],[],[]]", 4},
      {"[{\"a\":1},{\"b\":2}]", 7},
      // The densest lines, whose values nearly match their bytes, are counted however short.
      {"0", 1},
      {"[0,0]", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(read_json_line(JsonLine(c.text), c.values).has_value());
    auto over = read_json_line(JsonLine(c.text), c.values - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, JsonLineError::Kind::kTooManyValues);
  }
}

// The shapes of line that cost a DOM most for their bytes, each just past the budget, and the
// ones a reader must still refuse as malformed. A line past the budget is refused from a reading
// that builds nothing: its child may not grow by more than a few megabytes, where the value of
// the keyed line alone would take hundreds.
TEST(ReadJsonLine, RefusesHostileLinesWithoutBuildingThem) {
  const std::size_t budget = kMaxJsonLineValues;
  const std::string key(56, 'k');
  std::string keyed = "{";
  for (std::size_t i = 0; i <= budget / 2; ++i) {
    if (i > 0) keyed += ',';
    keyed += '"' + key + std::to_string(i % 10) + std::to_string(i / 10 % 10) + "\":{}";
  }
  keyed += '}';
  const std::string call = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"whoami","arguments":{"a":[)";
  struct Case {
    std::string name;
    std::string text;
    JsonLineError::Kind kind;
  };
  const Case cases[] = {
      {"an object of a million 58-byte keys, each with {}", keyed, JsonLineError::Kind::kTooManyValues},
      {"an array of zeros", "[" + repeated("0", budget) + "]", JsonLineError::Kind::kTooManyValues},
      {"empty objects in a call's arguments", call + repeated("{}", budget) + "]}}}",
       JsonLineError::Kind::kTooManyValues},
      {"objects of a thousand members each", "[" + repeated("{" + repeated("\"m\":0", 1000) + "}", budget / 2000) + "]",
       JsonLineError::Kind::kTooManyValues},
      {"strings of escapes", "[" + repeated("\"\\n\\n\\n\\n\\n\\n\\n\\n\"", budget) + "]",
       JsonLineError::Kind::kTooManyValues},
      {"nested past the depth", std::string(129, '[') + std::string(129, ']'), JsonLineError::Kind::kMalformed},
      {"cut short", "{\"a\":[1,2", JsonLineError::Kind::kMalformed},
      {"a value and more", "{} {}", JsonLineError::Kind::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonLine line(c.text);
    const auto read = read_json_line(line);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind) << read.error().detail.placed();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(testing::holds_within(std::size_t{8} << 20, [&] { return !read_json_line(line).has_value(); }));
#endif
  }
  const auto malformed = read_json_line(JsonLine("{\"a\":1 \"b\":2}"));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().detail.placed(), "expected `,` or `}` at line 1 column 8")
      << "the strict reader's words and place";
}

// Within the budget the line reads as `parse_json_value` reads it, up to the last value it allows.
TEST(ReadJsonLine, ReadsALineWithinTheBudget) {
  const std::string zeros = "[" + repeated("0", kMaxJsonLineValues - 1) + "]";
  const auto read = read_json_line(JsonLine(zeros));
  ASSERT_TRUE(read.has_value()) << read.error().detail.placed();
  EXPECT_EQ(read->size(), kMaxJsonLineValues - 1);
  const auto deep = read_json_line(JsonLine(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(deep.has_value());
  const auto twice = read_json_line(JsonLine(R"({"a":1,"a":{"b":[true,"x"]}})"));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, json::parse(R"({"a":{"b":[true,"x"]}})")) << "a key given twice keeps its last value";
}

TEST(ReadJsonLine, GivesTheDigitsOfATopLevelFloatMember) {
  struct Case {
    std::string text;
    std::optional<std::string> digits;
  };
  const Case cases[] = {
      {R"({"id":1.50,"method":"ping"})", "1.50"},
      {R"({"id":1,"x":{"id":2.5}})", std::nullopt},
      {R"({"id":2e3,"id":7.25e-1})", "7.25e-1"},
      {R"({"id":18446744073709551616})", "18446744073709551616"},
      {R"([{"id":1.5}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written_float_member(JsonLine(c.text), "id"), c.digits);
  }
}

}  // namespace
}  // namespace tavrel::records
