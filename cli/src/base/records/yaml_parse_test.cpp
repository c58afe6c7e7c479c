/*
 * Pins down how YAML text becomes an `ordered_json` value, which inputs are refused, and how the
 * error messages begin. Most tests feed a short document to `parse_yaml_strict`, check that the
 * returned `expected` holds a value or an error, and only then look inside it. Where tags are
 * kept, the resulting tree goes through `yaml_tagged` and `yaml_tagged_key`, since wrapped values
 * and keys are not meant to be read directly. One test passes the parsed tree on to `read_record`
 * to show that both halves fit together. The tests share no state, so their order does not matter.
 */
#include "cli/src/base/records/yaml_parse.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/records/record_reader.hpp"

namespace tavrel::records {
namespace {

using Json = nlohmann::ordered_json;

// The value a document `!tag` + value reads to with tags kept, for comparing whole trees.
Json tagged_for_test(const std::string& tag, const Json& value) {
  // `dump()` writes JSON, which YAML reads as flow or quoted syntax. For the tag `!v` and
  // `Json("1")` the document is `v: !v "1"`, and the wrapper under `v` is what comes back.
  auto parsed = parse_yaml_strict("v: " + tag + " " + value.dump() + "\n", YamlScalars::kCoreSchema, YamlTags::kKeep);
  // A gtest `ASSERT_` macro needs a function returning void, so a failed parse is thrown here and
  // fails the calling test.
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return (*parsed)["v"];
}

TEST(YamlParse, TypesPlainScalarsByTheCoreSchemaAndQuotedOnesAsText) {
  struct Case {
    std::string yaml;
    Json expected;
  };
  // The suffix in `21u` matters, because a non-negative integer is read as unsigned and -7 as
  // signed. 18446744073709551616 is 2^64, one more than 64 bits can hold, so it becomes a
  // floating-point number. `012` has no `0o` prefix and is therefore decimal 12, not octal 10.
  const Case cases[] = {
      {"v: 21", Json(21u)},
      {"v: \"21\"", Json("21")},
      {"v: '21'", Json("21")},
      {"v: -7", Json(-7)},
      {"v: 0x1F", Json(31u)},
      {"v: 0o17", Json(15u)},
      {"v: 4.8", Json(4.8)},
      {"v: 1e3", Json(1000.0)},
      {"v: 18446744073709551616", Json(18446744073709551616.0)},
      {"v: true", Json(true)},
      {"v: False", Json(false)},
      {"v: yes", Json("yes")},
      {"v: on", Json("on")},
      {"v: ~", Json(nullptr)},
      {"v:", Json(nullptr)},
      {"v: null", Json(nullptr)},
      {"v: \"null\"", Json("null")},
      {"v: !!str 21", Json("21")},
      {"v: !!int 21", Json(21u)},
      {"v: |\n  a\n  b\n", Json("a\nb\n")},
      {"v: 012", Json(12u)},
      {"v: 1.2.3", Json("1.2.3")},
      {"v: 1.2.x", Json("1.2.x")},
      // The two escapes of a character below U+0100 are read as UTF-8, like every other.
      {"v: \"\\N \\_ \\x85\"", Json("\u0085 \u00A0 \u0085")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = parse_yaml_strict(c.yaml);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ((*parsed)["v"], c.expected);
    // The equality above treats numbers of different kinds as equal (21 equals 21.0), so the type
    // is compared as well. Without it, an integer read as a floating-point number would pass.
    EXPECT_EQ((*parsed)["v"].type(), c.expected.type());
  }
}

TEST(YamlParse, KeepsWrittenOrderAndReadsKeysAsText) {
  auto parsed = parse_yaml_strict("b: 1\na: [x, {c: d}]\n8080: port\n");
  ASSERT_TRUE(parsed.has_value());
  // Comparing the dumped text checks the order of the keys and their kind in one go: `b` stays
  // ahead of `a`, and the unquoted 8080 comes out as a quoted key.
  EXPECT_EQ(parsed->dump(), R"({"b":1,"a":["x",{"c":"d"}],"8080":"port"})");
}

// Each case must fail in the default strict mode, with a message that starts with the given text.
TEST(YamlParse, RefusesWhatAStrictReaderMust) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string message;
  };
  std::string deep;
  // The first 128 brackets use up `kMaxYamlDepth`, so the 129th, at column 129, is the one
  // reported below.
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  // Ten texts under `a`, then ten levels from `b` to `k` that each alias the level before ten
  // times. That is only 100 aliases, under the cap of 256, but the copied values grow tenfold per
  // level: about 100 for `b`, 1000 for `c` and 10000 for `d`. The sum passes `kMaxYamlAliasNodes`
  // at `d`, long before `k` would reach 10^11 texts.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // `c - 1` is an int, so the cast is needed to append the letter of the previous level.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // Few aliases and few values, but each copy is one long text.
  std::string long_texts = "a: &a '" + std::string(100'000, 'x') + "'\nb: [";
  // 50 copies of 100,000 bytes make 5 MB, while the 50 aliases and their 50 values stay well below
  // both counted caps. The refusal must therefore come from the amount of text copied.
  for (int i = 0; i < 50; ++i) long_texts += std::string(i ? ", " : "") + "*a";
  long_texts += "]\n";
  // Positions name the place where the rule is broken: the second `app`, the `---` that opens a
  // second document, the key after `? `. Columns count characters, not bytes: in the cut sequence
  // case the two-byte character takes column 4 only, so the bad bytes start at column 5. The NUL
  // case passes its length, 13, because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"alias copies of a long text", long_texts, "too many aliases"},
      {"duplicate key", "app: a\nproduct: p\napp: b\n", "duplicate field `app` at line 3 column 1"},
      {"duplicate nested key", "a:\n  x: 1\n  x: 2\n", "duplicate field `x` at line 3 column 3"},
      {"two documents", "a: 1\n---\nb: 2\n", "more than one document at line 2 column 1"},
      {"too deep", deep, "recursion limit exceeded at line 1 column 129"},
      {"alias bomb", laughs, "too many aliases"},
      {"complex key", "? [a]\n: 1\n", "a mapping key must be a scalar at line 1 column 3"},
      {"unknown tag", "v: !secret x\n", "unsupported tag"},
      {"bad int tag", "v: !!int abc\n", "invalid value for its tag"},
      {"latin-1 byte", "a: 1\nname: M\xFCller\n", "the text is not valid UTF-8 at line 2 column 8"},
      {"cut sequence after a character", "a: \xC3\xBC\xE2\x82\n", "the text is not valid UTF-8 at line 1 column 5"},
      {"NUL byte", std::string("a: 1\nb: [\0N]\n", 13), "the text holds a NUL character at line 2 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_yaml_strict(c.yaml);
    ASSERT_FALSE(parsed.has_value());
    // Only the beginning is compared, so a case may leave out the position that follows the
    // wording.
    EXPECT_EQ(parsed.error().message.substr(0, c.message.size()), c.message) << parsed.error().message;
    // The position is part of the message; `place` stays empty because no record field has been
    // read yet.
    EXPECT_EQ(parsed.error().place, "");
  }
}

TEST(YamlParse, SyntaxErrorsCarryThePositionButNotTheInput) {
  auto parsed = parse_yaml_strict("token: s3cr3t-value\n  bad: [unclosed\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message.find(" at line "), std::string::npos) << parsed.error().message;
  // The value on the first line belongs to the text being parsed when the error occurs, yet it
  // must not show up in the message.
  EXPECT_EQ(parsed.error().message.find("s3cr3t"), std::string::npos);
}

TEST(YamlParse, EmptyTextIsOneNullDocumentAndAliasesCopyTheirAnchor) {
  auto empty = parse_yaml_strict("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_null());
  auto aliased = parse_yaml_strict("a: &x {k: v}\nb: *x\n");
  ASSERT_TRUE(aliased.has_value());
  // The alias yields a full value equal to the anchored one, not a reference that a reader would
  // have to resolve.
  EXPECT_EQ((*aliased)["b"], (*aliased)["a"]);
}

TEST(YamlParse, AliasesFindAnchorsAtAnyDepthWithoutCopiesAtTheAnchor) {
  // Anchors inside open, closed, tagged and nested containers, used after their containers have
  // moved into their parents.
  auto parsed = parse_yaml_strict(
      "outer: &o\n  - &s plain\n  - {k: &n [1, &d {deep: x}]}\n"
      "tagged: !t &t {in: &i [a]}\n"
      "uses: [*s, *n, *d, *i, *t]\nagain: *o\n",
      YamlScalars::kCoreSchema, YamlTags::kKeep);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const auto& uses = (*parsed)["uses"];
  EXPECT_EQ(uses[0], "plain");
  EXPECT_EQ(uses[1].dump(), R"([1,{"deep":"x"}])");
  EXPECT_EQ(uses[2].dump(), R"({"deep":"x"})");
  EXPECT_EQ(uses[3].dump(), R"(["a"])");
  // An alias of a tagged node brings the tag along, so this compares two wrappers and not just the
  // mappings under them.
  EXPECT_EQ(uses[4], (*parsed)["tagged"]);
  EXPECT_EQ((*parsed)["again"], (*parsed)["outer"]);

  // A wide document of nested anchors that no alias uses: every node is built once, however
  // deep its anchors nest (copying each anchored subtree cost memory by depth times size).
  std::string nested;
  // Each level is indented one space more than the last, giving 100 nested mappings with an anchor
  // on the value of each. Together with the sequence below that is 101 levels, still within
  // `kMaxYamlDepth`.
  for (int level = 0; level < 100; ++level) nested += std::string(level, ' ') + "k" + std::to_string(level) + ": &a" + std::to_string(level) + "\n";
  const std::string indent(100, ' ');
  // 20000 values exceed `kMaxYamlAliasNodes`, but the document is accepted because that cap counts
  // only what aliases copy. Copying at the anchors would mean about 100 times 20000 values.
  for (int i = 0; i < 20000; ++i) nested += indent + "- " + std::to_string(i) + "\n";
  auto wide = parse_yaml_strict(nested);
  ASSERT_TRUE(wide.has_value()) << wide.error().message;

  // What aliases copy still counts against the cap, anchors inside anchors included.
  std::string big = "a: &a [";
  for (int i = 0; i < 6000; ++i) big += std::string(i ? "," : "") + "x";
  big += "]\nb: &b [*a]\nc: *b\n";
  auto capped = parse_yaml_strict(big);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message.substr(0, 16), "too many aliases");
}

TEST(YamlParse, LenientModeTakesManyAliasesAndTypedKeys) {
  std::string many = "base: &b x\nlist:\n";
  // 300 aliases exceed `kMaxYamlAliases` (256), which only the strict mode applies. Each copies a
  // single short text, far below the lenient cap on copied values.
  for (int i = 0; i < 300; ++i) many += "  - *b\n";
  EXPECT_FALSE(parse_yaml_strict(many).has_value());  // more than the strict count of aliases
  auto lenient = parse_yaml_strict(many, YamlScalars::kCoreSchema, YamlTags::kKeep, YamlMode::kLenient);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
  EXPECT_EQ((*lenient)["list"].size(), 300u);
  // The person's own file has no wider byte cap: a 1 MB text aliased five times is refused too.
  std::string wide = "base: &b '" + std::string(1'000'000, 'x') + "'\nlist: [*b, *b, *b, *b, *b]\n";
  auto copied = parse_yaml_strict(wide, YamlScalars::kCoreSchema, YamlTags::kKeep, YamlMode::kLenient);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message.substr(0, 16), "too many aliases");

  // Keeping tags is not enough for a null key; the lenient mode is needed too, as the next call
  // shows.
  EXPECT_FALSE(parse_yaml_strict("~: a\n", YamlScalars::kCoreSchema, YamlTags::kKeep).has_value());
  auto keys = parse_yaml_strict("~: a\n1.10: b\n'1.20': c\ntrue: d\nNull: e\n", YamlScalars::kCoreSchema,
                                YamlTags::kKeep, YamlMode::kLenient);
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto it = keys->begin(); it != keys->end(); ++it) {
    const auto tagged = yaml_tagged_key(it.key());
    // The tag and text are views into the key, so they are copied into strings. An empty tag marks
    // a plain key.
    seen.emplace_back(tagged ? std::string(tagged->tag) : "", tagged ? std::string(tagged->value) : it.key());
  }
  // `~` and `Null` share a tag but differ in their text, so they are two keys and not a duplicate.
  // `1.10` keeps its final zero because the text is taken as written, and the quoted `1.20` is an
  // ordinary text key.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"tag:yaml.org,2002:null", "~"},
                      {"tag:yaml.org,2002:float", "1.10"},
                      {"", "1.20"},
                      {"tag:yaml.org,2002:bool", "true"},
                      {"tag:yaml.org,2002:null", "Null"}}));
}

// Kept complex keys are tagged keys of their kind holding their JSON text; an anchored one is
// found again by its alias, and an alias into one is refused rather than followed.
TEST(YamlParse, KeptComplexKeysBecomeTaggedKeysOfTheirKind) {
  // Complex keys are kept only together with `YamlTags::kKeep`, since the result is a tagged key.
  const auto keep = [](std::string_view yaml) {
    return parse_yaml_strict(yaml, YamlScalars::kCoreSchema, YamlTags::kKeep, YamlMode::kLenient, YamlKeys::kRepeatable,
                             YamlNulls::kAlike, YamlComplexKeys::kKeep);
  };
  // `*p` names a whole key and can stand as a key again. The space before the colon is needed
  // because YAML allows a colon inside an anchor name.
  auto keys = keep("? [a, 1]\n: x\n? {k: [v]}\n: y\n? &p [b]\n: z\nagain: {*p : w}\n");
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto it = keys->begin(); it != keys->end(); ++it) {
    const auto tagged = yaml_tagged_key(it.key());
    seen.emplace_back(tagged ? std::string(tagged->tag) : "", tagged ? std::string(tagged->value) : it.key());
  }
  // Scalars inside a complex key are typed before it is written as JSON, so the 1 in `["a",1]` has
  // no quotes.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"tag:yaml.org,2002:seq", R"(["a",1])"},
                                                                      {"tag:yaml.org,2002:map", R"({"k":["v"]})"},
                                                                      {"tag:yaml.org,2002:seq", R"(["b"])"},
                                                                      {"", "again"}}));
  EXPECT_EQ(yaml_tagged_key((*keys)["again"].begin().key())->value, R"(["b"])");
  // Here the anchor sits on an element inside the key. The key is kept only as JSON text, so the
  // element is not available as a value for `b`.
  auto into = keep("? [&a x]\n: 1\nb: *a\n");
  ASSERT_FALSE(into.has_value());
  EXPECT_EQ(into.error().message, "an alias into a mapping key is not supported");
}

TEST(YamlParse, TextModeKeepsEveryScalarAsWritten) {
  auto parsed = parse_yaml_strict("a: 021\nb: true\nc: ~\n", YamlScalars::kText);
  ASSERT_TRUE(parsed.has_value());
  // The core schema would turn `021` into 21 and `true` into a boolean. Null is the one plain
  // value that is still typed in this mode.
  EXPECT_EQ(parsed->dump(), R"({"a":"021","b":"true","c":null})");
}

TEST(YamlParse, KeptTagsWrapTheirValueAndPlainValuesNeverLookTagged) {
  // Each case reads `v` with tags kept: the tag found on it (empty: a plain value) and the value
  // under the tag (or the plain value itself).
  struct Case {
    std::string yaml;
    std::string tag;
    Json under;
  };
  const Case cases[] = {
      {"v: !host\n  environments: {lab: {app: 1.0.0}}\n", "!host",
       Json::parse(R"({"environments":{"lab":{"app":"1.0.0"}}})")},
      {"v: !x 1.0\n", "!x", Json("1.0")},  // a tagged scalar is its text, not a number
      {"v: !x ~\n", "!x", Json("~")},
      {"v: !x\n", "!x", Json("")},
      {"v: !list [a, 2]\n", "!list", Json::parse(R"(["a",2])")},
      {"v: !<tag:example.com,2000:app> a\n", "tag:example.com,2000:app", Json("a")},
      {"v: !!str 21\n", "", Json("21")},  // core tags resolve as before
      {"v: ! {a: 1}\n", "", Json::parse(R"({"a":1})")},
      // A plain mapping shaped like the wrapper stays plain.
      {"v: {tag: '!x', value: 1}\n", "", Json::parse(R"({"tag":"!x","value":1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = parse_yaml_strict(c.yaml, YamlScalars::kCoreSchema, YamlTags::kKeep);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const Json& v = (*parsed)["v"];
    const auto tagged = yaml_tagged(v);
    EXPECT_EQ(tagged ? std::string(tagged->tag) : "", c.tag);
    // `tagged` refers into `*parsed` rather than owning a copy, so it must not be used after
    // `parsed` is gone.
    EXPECT_EQ(tagged ? tagged->value : v, c.under);
    // Without the option the same documents keep being refused or read as before.
    auto refused = parse_yaml_strict(c.yaml);
    // Despite its name, `refused` holds a value for the cases with an empty tag. Those must read
    // the same with and without kept tags, which shows that no wrapper was added.
    if (c.tag.empty()) {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(*refused, *parsed);
    } else {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message.substr(0, 15), "unsupported tag");
    }
  }
}

TEST(YamlParse, KeptTagsOnKeysAnchorsAndTheRootAndTheReservedPrefix) {
  // Puts a tag on the root, on a key and on an anchored value, then uses that value through an
  // alias both as a value and as a key.
  auto parsed = parse_yaml_strict("--- !fleet\n!h web1: &a !v 1\nweb1: *a\n*a : k\n", YamlScalars::kCoreSchema,
                                  YamlTags::kKeep);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const auto root = yaml_tagged(*parsed);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->tag, "!fleet");
  std::vector<std::string> keys;
  for (const auto& [key, value] : root->value.items()) {
    const auto tagged_key = yaml_tagged_key(key);
    keys.push_back(tagged_key ? std::string(tagged_key->tag) + " " + std::string(tagged_key->value) : key);
  }
  // The tagged key and the plain one are different keys; an alias of a tagged scalar keeps its tag.
  EXPECT_EQ(keys, (std::vector<std::string>{"!h web1", "web1", "!v 1"}));
  // The helper writes the 1 in quotes and the document does not; both give the same wrapper
  // because a tagged scalar holds its text.
  EXPECT_EQ(root->value.at("web1"), tagged_for_test("!v", Json("1")));

  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case refused[] = {
      {"\"\\0tag\": '!x'\n", "a mapping key must not start with a NUL character at line 1 column 1"},
      {"a: &k \"\\0x\"\n*k : 1\n", "a mapping key must not start with a NUL character at line 2 column 1"},
      {"!h a: 1\n!h a: 2\n", "duplicate field"},
      {"v: !!int abc\n", "invalid value for its tag"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.yaml);
    auto result = parse_yaml_strict(c.yaml, YamlScalars::kCoreSchema, YamlTags::kKeep);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.substr(0, c.message.size()), c.message) << result.error().message;
  }
  // The prefix is reserved only while tags are kept; other readers keep such keys as written.
  auto plain = parse_yaml_strict("\"\\0tag\": '!x'\n");
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // The length 4 keeps the leading NUL in the expected key; without it the string would be empty.
  EXPECT_EQ(plain->begin().key(), std::string("\0tag", 4));
}

TEST(YamlParse, FeedsTheRecordReaderWithDottedPlaces) {
  auto parsed = parse_yaml_strict("apps:\n  - name: a\n    port: \"80\"\n");
  ASSERT_TRUE(parsed.has_value());
  // The quoted "80" is a text, so reading it as a `std::uint16_t` fails. The place in the error is
  // put together from the field `apps`, the index 0 and the field `port`.
  auto error = read_record(*parsed, [](const OrderedNode& root) -> std::optional<int> {
    OrderedObjectReader r(root, "Root");
    auto apps = r.required("apps", [](const OrderedNode& n) {
      return decode_sequence(n, [](const OrderedNode& e) -> std::optional<int> {
        OrderedObjectReader app(e, "App");
        app.required<std::string>("name");
        app.required<std::uint16_t>("port");
        return app.finish(0);
      });
    });
    return r.finish(static_cast<int>(apps.size()));
  });
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().placed(), "apps[0].port: invalid type: string, expected u16");
}

TEST(YamlParse, WrittenNullsApartFromValuesLeftOut) {
  // `a` and `j` have nothing after the colon, the latter at the very end of the text. `nullish`
  // only begins like a null, and the quoted scalars are texts, so none of these may count as a
  // written null.
  const std::string text = "a:\nb: ~\nc: null # x\nd: [NULL, ~]\ne: {f: Null}\ng: nullish\nh: ''\ni: \"~\"\nj:\n";
  auto parsed = parse_yaml_strict(text, YamlScalars::kCoreSchema, YamlTags::kKeep, YamlMode::kLenient,
                                  YamlKeys::kUnique, YamlNulls::kWrittenApart);
  ASSERT_TRUE(parsed) << parsed.error().message;
  auto written = [](const Json& v) {
    auto tagged = yaml_tagged(v);
    // Both parts are checked: the null tag alone would also fit a wrapper that holds the word as
    // text.
    return tagged && tagged->tag == "tag:yaml.org,2002:null" && tagged->value.is_null();
  };
  const Json& doc = *parsed;
  EXPECT_TRUE(doc["a"].is_null());
  EXPECT_TRUE(doc["j"].is_null());
  EXPECT_TRUE(written(doc["b"]));
  EXPECT_TRUE(written(doc["c"]));
  EXPECT_TRUE(written(doc["d"][0]));
  EXPECT_TRUE(written(doc["d"][1]));
  EXPECT_TRUE(written(doc["e"]["f"]));
  EXPECT_EQ(doc["g"], "nullish");
  EXPECT_EQ(doc["h"], "");
  EXPECT_EQ(doc["i"], "~");
  // Without the option, or without kept tags, both read as a plain null.
  auto alike = parse_yaml_strict(text, YamlScalars::kCoreSchema, YamlTags::kKeep, YamlMode::kLenient);
  ASSERT_TRUE(alike);
  EXPECT_TRUE((*alike)["b"].is_null());
  auto untagged = parse_yaml_strict(text, YamlScalars::kCoreSchema, YamlTags::kRefuse, YamlMode::kStrict,
                                    YamlKeys::kUnique, YamlNulls::kWrittenApart);
  ASSERT_TRUE(untagged);
  EXPECT_TRUE((*untagged)["c"].is_null());
}

TEST(YamlParse, RepeatableKeysKeepEveryEntryInFileOrder) {
  // With `YamlKeys::kUnique` the second `a` would be refused as a duplicate field.
  auto value = parse_yaml_strict("m:\n  a: 1\n  b: 2\n  a: 3\n", YamlScalars::kCoreSchema, YamlTags::kKeep,
                                 YamlMode::kLenient, YamlKeys::kRepeatable);
  ASSERT_TRUE(value) << value.error().message;
  const Json& m = value->at("m");
  std::vector<std::pair<std::string, int>> entries;
  // Walking the entries is the way to see both values of `a`; the lookup below stops at the first,
  // which holds 1.
  for (const auto& [key, v] : m.items()) entries.emplace_back(key, v.get<int>());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"a", 3}}));
  EXPECT_EQ(m.find("a")->get<int>(), 1);
}

}  // namespace
}  // namespace tavrel::records
