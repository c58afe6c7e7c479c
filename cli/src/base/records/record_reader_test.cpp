/*
 * Checks the record readers end to end: JSON text is parsed, a reader function pulls its fields
 * out of the node one by one, and the outcome is compared with exact values or messages. The
 * sample readers share one shape: open an object reader, ask for the fields, then pass the record
 * through `finish`. A field call that meets a problem does not leave the function, so one pass can
 * gather several problems, and the caller picks between the first one and the whole list. Message
 * texts are compared word for word, so rewording a message in the readers breaks these tests.
 */
#include "cli/src/base/records/record_reader.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::records {
namespace {

using nlohmann::json;

enum class Color { red, dark_blue };
// The words are matched exactly, and their order here is the order in which an unknown variant
// message lists them.
constexpr Variant<Color> kColors[] = {{"red", Color::red}, {"dark_blue", Color::dark_blue}};

struct Inner {
  std::string name;
  std::optional<std::uint16_t> port;
};

struct Outer {
  std::string id;
  std::uint64_t size = 0;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  Color color = Color::red;
  bool live = false;
  std::map<std::string, std::uint32_t> counts;
};

// Passed as a decoder to the outer reader's `inner` field; what goes wrong in here is reported
// under that field's place, as in `inner.port`.
std::optional<Inner> read_inner(const Node& node) {
  ObjectReader r(node, "Inner");
  Inner out;
  out.name = r.required<std::string>("name");
  out.port = r.optional<std::uint16_t>("port");
  // Makes a key outside `name` and `port` an error. The names quoted in the message come from the
  // field calls above, as they are given nowhere else.
  r.deny_unknown();
  return r.finish(std::move(out));
}

// Unlike the inner reader this one does not deny unknown keys, which is why the `extra` key in the
// first test is passed over.
std::optional<Outer> read_outer(const Node& node) {
  ObjectReader r(node, "Outer");
  Outer out;
  out.id = r.required<std::string>("id");
  out.size = r.required<std::uint64_t>("size");
  // With a decoder given, the field's type follows from what the decoder returns, so no template
  // argument is needed.
  out.inner = r.optional("inner", read_inner);
  out.tags = r.defaulted<std::vector<std::string>>("tags", {});
  out.color = r.required("color", variants(kColors));
  // The plain `false` fixes the type as bool; an absent key gives the default, but a written null
  // is refused as the wrong type.
  out.live = r.defaulted("live", false);
  out.counts = r.defaulted<std::map<std::string, std::uint32_t>>("counts", {});
  return r.finish(std::move(out));
}

// `json::parse` throws on malformed text, so the texts given here must be well-formed JSON; text
// errors are tested through `read_json_record` instead.
std::expected<Outer, RecordError> outer_from(const std::string& text) {
  return read_record(json::parse(text), read_outer);
}

TEST(ObjectReader, ReadsEveryFieldKind) {
  auto outer = outer_from(
      R"({"id":"a","size":7,"inner":{"name":"n","port":65535},"tags":["x","y"],
          "color":"dark_blue","live":true,"counts":{"k":4294967295},"extra":[1]})");
  ASSERT_TRUE(outer.has_value()) << outer.error().placed();
  EXPECT_EQ(outer->id, "a");
  EXPECT_EQ(outer->size, 7u);
  ASSERT_TRUE(outer->inner.has_value());
  // 65535 here and 4294967295 below are the largest values of their types; the next test shows
  // that one more is refused.
  EXPECT_EQ(outer->inner->port, 65535);
  EXPECT_EQ(outer->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(outer->color, Color::dark_blue);
  EXPECT_TRUE(outer->live);
  EXPECT_EQ(outer->counts.at("k"), 4294967295u);

  // Absent and null optional fields read as none; absent defaulted ones take their default.
  auto sparse = outer_from(R"({"id":"a","size":0,"color":"red","inner":null})");
  ASSERT_TRUE(sparse.has_value()) << sparse.error().placed();
  EXPECT_FALSE(sparse->inner.has_value());
  EXPECT_TRUE(sparse->tags.empty());
  EXPECT_FALSE(sparse->live);
}

// A problem at a key that is present wins over a missing field, even one asked for earlier: with
// `size` as "9" and no `id`, the report is about `size`. Among missing fields the order of the
// reader's calls decides, so `id` comes before `size`.
TEST(ObjectReader, ReportsTheFirstProblemInDocumentOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    std::string place;
  };
  // `json` keeps its keys sorted, so document order here is alphabetical and not the written one:
  // in the fourth case `color` is reported before `id`, although `id` is written first and is
  // wrong too.
  const Case cases[] = {
      {"missing", R"({"size":1,"color":"red"})", "missing field `id`", ""},
      {"missing in declaration order", R"({"color":"red"})", "missing field `id`", ""},
      {"wrong kind before missing", R"({"size":"9","color":"red"})", "invalid type: string, expected u64",
       "size"},
      {"keys in order: color before id", R"({"id":5,"size":1,"color":"blue"})",
       "unknown variant `blue`, expected `red` or `dark_blue`", "color"},
      {"variant words are case-sensitive", R"({"id":"a","size":1,"color":"Red"})",
       "unknown variant `Red`, expected `red` or `dark_blue`", "color"},
      {"variant of the wrong kind", R"({"id":"a","size":1,"color":3})",
       "invalid type: integer, expected string or map", "color"},
      {"nested missing before a later key", R"({"inner":{},"size":"x","color":"red","id":"a"})",
       "missing field `name`", "inner"},
      {"negative", R"({"id":"a","size":-1,"color":"red"})", "invalid value: integer, expected u64", "size"},
      {"fraction", R"({"id":"a","size":1.0,"color":"red"})", "invalid type: floating point, expected u64",
       "size"},
      {"out of range", R"({"id":"a","size":1,"color":"red","inner":{"name":"n","port":65536}})",
       "invalid value: integer, expected u16", "inner.port"},
      {"null where required", R"({"id":null,"size":1,"color":"red"})", "invalid type: null, expected a string",
       "id"},
      {"null where defaulted", R"({"id":"a","size":1,"color":"red","live":null})",
       "invalid type: null, expected a boolean", "live"},
      {"unknown denied", R"({"id":"a","size":1,"color":"red","inner":{"name":"n","porty":1}})",
       "unknown field `porty`, expected `name` or `port`", "inner"},
      {"record of the wrong kind", R"({"id":"a","size":1,"color":"red","inner":"text"})",
       "invalid type: string, expected struct Inner", "inner"},
      {"element", R"({"id":"a","size":1,"color":"red","tags":["x",3]})", "invalid type: integer, expected a string",
       "tags[1]"},
      {"sequence of the wrong kind", R"({"id":"a","size":1,"color":"red","tags":{}})",
       "invalid type: map, expected a sequence", "tags"},
      {"map value", R"({"id":"a","size":1,"color":"red","counts":{"k":4294967296}})",
       "invalid value: integer, expected u32", "counts.k"},
      {"map of the wrong kind", R"({"id":"a","size":1,"color":"red","counts":[]})",
       "invalid type: sequence, expected a map", "counts"},
      {"root", "[]", "invalid type: sequence, expected struct Outer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outer = outer_from(c.text);
    // Must stop the test on failure, because reading `error()` from a result that holds a value is
    // undefined.
    ASSERT_FALSE(outer.has_value());
    EXPECT_EQ(outer.error().message, c.message);
    // The place is kept apart from the message; a missing or unknown field has the place of the
    // record that should hold it, so it is empty at the root.
    EXPECT_EQ(outer.error().place, c.place);
  }
}

TEST(ObjectReader, CollectsEveryProblemWhenAsked) {
  // Present keys come first in sorted order (color, inner, size), then the missing `id`. The
  // nested `port` of 1 is fine, so `inner` adds just its missing `name`.
  auto all = read_record_collect(json::parse(R"({"size":"x","color":"Red","inner":{"port":1}})"), read_outer);
  ASSERT_FALSE(all.has_value());
  std::vector<std::string> placed;
  for (const RecordError& e : all.error()) placed.push_back(e.placed());
  EXPECT_EQ(placed, (std::vector<std::string>{
                        "color: unknown variant `Red`, expected `red` or `dark_blue`",
                        "inner: missing field `name`",
                        "size: invalid type: string, expected u64",
                        "missing field `id`",
                    }));
}

TEST(ObjectReader, KeepsTheOrderOfAnOrderedDocument) {
  // In an ordered document (YAML mappings, ordered JSON) keys are met in their written order.
  const auto read = [](const OrderedNode& node) -> std::optional<std::pair<std::string, std::string>> {
    OrderedObjectReader r(node, "Two");
    auto a = r.required<std::string>("a");
    auto b = r.required<std::string>("b");
    return r.finish(std::pair(a, b));
  };
  // Both values are wrong and the reader asks for `a` first, so `b` can only be reported first if
  // the written order is followed; sorted keys would give `a`.
  auto two = read_record(nlohmann::ordered_json::parse(R"({"b":1,"a":2})"), read);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().placed(), "b: invalid type: integer, expected a string");
}

struct Point {
  std::uint32_t x = 0;
  std::optional<std::uint32_t> y;
  std::uint32_t z = 0;
};

std::optional<Point> read_point(const Node& node) {
  // Lets the record also be written as an array, whose elements are matched to the fields by
  // position.
  ObjectReader r(node, "Point", ObjectReader::Form::object_or_array);
  Point p;
  // The order of these calls is the array layout: x is element 0, y element 1 and z element 2.
  // Swapping two calls would change what an array means, while the object form would still read
  // the same.
  p.x = r.required<std::uint32_t>("x");
  p.y = r.optional<std::uint32_t>("y");
  // The default differs from the struct's own 0, so the test can tell that it was applied.
  p.z = r.defaulted<std::uint32_t>("z", 7);
  r.deny_unknown();
  return r.finish(p);
}

TEST(ObjectReader, ReadsTheArrayFormWhenAllowed) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as x, y, z below
    std::uint32_t x = 0;
    std::optional<std::uint32_t> y;
    std::uint32_t z = 0;
  };
  // `[1,2]` reads with z as 7, since a defaulted field may be left off the end. `[1]` is refused:
  // in array form the optional y has to be written, as null if it has no value. Rows with an error
  // leave x, y and z unset because they are not compared.
  const Case cases[] = {
      {"[1,2]", "", 1, 2, 7},
      {"[1,null,3]", "", 1, std::nullopt, 3},
      {R"({"x":1,"z":2})", "", 1, std::nullopt, 2},
      {"[1]", "invalid length 1, expected struct Point with 3 elements"},
      {"[]", "invalid length 0, expected struct Point with 3 elements"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {R"(["a"])", "invalid type: string, expected u32"},
      {R"({"x":1,"w":2})", "unknown field `w`, expected one of `x`, `y`, `z`"},
      {"3", "invalid type: integer, expected struct Point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto point = read_record(json::parse(c.text), read_point);
    if (c.error.empty()) {
      ASSERT_TRUE(point.has_value()) << point.error().message;
      EXPECT_EQ(point->x, c.x);
      EXPECT_EQ(point->y, c.y);
      EXPECT_EQ(point->z, c.z);
    } else {
      ASSERT_FALSE(point.has_value());
      EXPECT_EQ(point.error().message, c.error);
    }
  }
}

// A tuple needs its exact length; too few elements and too many give different messages.
TEST(Decoders, TuplesAndRenamedIntegers) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case pairs[] = {
      {R"(["a","b"])", ""},
      {R"(["a"])", "invalid length 1, expected a tuple of size 2"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"(["a",1])", "invalid type: integer, expected a string"},
      {R"("ab")", "invalid type: string, expected a tuple of size 2"},
  };
  for (const Case& c : pairs) {
    SCOPED_TRACE(c.text);
    auto pair = read_as<Pair>(json::parse(c.text));
    // Successful rows compare as the empty text, and `error()` is evaluated only when there is no
    // value.
    EXPECT_EQ(pair.has_value() ? "" : pair.error().message, c.error);
  }
  // The given name replaces the usual one in the message: a plain 64-bit unsigned read would say
  // u64.
  auto count = read_record(json::parse("-1"), IntegerAs<std::uint64_t>{"usize"});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message, "invalid value: integer, expected usize");
  // -128 is the lowest value of the type and 128 is one above its highest, so both edges are
  // covered.
  EXPECT_EQ(read_as<std::int8_t>(json::parse("-128")).value(), -128);
  EXPECT_EQ(read_as<std::int8_t>(json::parse("128")).error().message, "invalid value: integer, expected i8");
  // A whole number is accepted where a double is wanted, but a number written as a string is not.
  EXPECT_EQ(read_as<double>(json::parse("2")).value(), 2.0);
  EXPECT_EQ(read_as<double>(json::parse("\"2\"")).error().message, "invalid type: string, expected f64");
}

// The wording depends on the number of names: a special phrase for none, the bare name for one,
// "or" between two, and "one of" with commas from three on.
TEST(Messages, NameListsAsStrictReadersDo) {
  const std::vector<std::string> none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(unknown_field_message("x", none), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field_message("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field_message("x", two), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field_message("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  const std::vector<std::string_view> states{"queued", "preparing", "ready", "stopped", "failed"};
  EXPECT_EQ(unknown_variant_message("stopping", states),
            "unknown variant `stopping`, expected one of `queued`, `preparing`, `ready`, `stopped`, `failed`");
  EXPECT_EQ(unknown_variant_message("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(variant_word(kColors, Color::dark_blue), "dark_blue");
}

TEST(ReadJsonRecord, RefusesTextAndRecordErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // These readers take raw text, so problems in the text carry a position. Column 14 is the
  // closing quote of the second `id`, and column 35 is the stray x after the closing brace at 33
  // and a blank. `json::parse` alone would accept the repeated key.
  const Case cases[] = {
      {R"({"id":"a","id":"b","size":1,"color":"red"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","size":1,"color":"red"} x)", "trailing characters at line 1 column 35"},
      {R"({"size":1,"color":"red"})", "missing field `id`"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto outer = read_json_record(c.text, read_outer);
    ASSERT_FALSE(outer.has_value());
    EXPECT_EQ(outer.error().message, c.message);
  }
  EXPECT_TRUE(read_json_record(R"({"id":"a","size":1,"color":"red"})", read_outer).has_value());
}

TEST(ObjectReader, MessagesNeverContainValues) {
  const std::string secret = "tok_9f8e7d6c5b4a";
  // Most texts put the value where another type is expected; in the `tags` one it is a legal
  // element beside a bad one. `color` stays valid throughout, because an unknown variant message
  // does quote the word it was given.
  const std::string texts[] = {
      R"({"id":"a","size":")" + secret + R"(","color":"red"})",
      R"({"id":"a","size":1,"color":"red","inner":")" + secret + R"("})",
      R"({"id":"a","size":1,"color":"red","live":")" + secret + R"("})",
      R"({"id":"a","size":1,"color":"red","counts":{"k":")" + secret + R"("}})",
      R"({"id":"a","size":1,"color":"red","tags":[")" + secret + R"(",{}]})",
      R"({"id":[")" + secret + R"("],"size":1,"color":"red"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto all = read_record_collect(json::parse(text), read_outer);
    ASSERT_FALSE(all.has_value());
    // Searches for a piece from inside the value, so a message that quotes it shortened can be
    // caught as well.
    for (const RecordError& e : all.error()) EXPECT_EQ(e.placed().find("9f8e7d"), std::string::npos) << e.placed();
  }
}

}  // namespace
}  // namespace tavrel::records
