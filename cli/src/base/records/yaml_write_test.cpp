/*
 * Holds the YAML writer to two promises: the exact block style it produces, and that its output
 * read by parse_yaml_strict gives the same value back. The round-trip tests build an ordered
 * value, write it, parse the text and compare, printing the YAML or the parse error on a mismatch.
 * The remaining tests run tables of texts straight through the plain-scalar and comment-text
 * checks. No test shares state with another.
 */
#include "cli/src/base/records/yaml_write.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cli/src/base/records/yaml_parse.hpp"

namespace tavrel::records {
namespace {

using Json = nlohmann::ordered_json;

TEST(YamlWrite, WritesBlockStyleInTheValuesOrder) {
  Json v = Json::object();
  v["format"] = 1;
  v["app"] = "frontend";
  v["toolchain"] = Json::array({Json{{"tool", "java"}, {"version", "21"}}, Json{{"tool", "node"}}});
  v["runtime"] = Json::object();
  v["tags"] = Json::array({"a", Json::array({"b"})});
  v["ok"] = false;
  // A mapping inside a sequence starts on the line of its dash, while a nested sequence starts on
  // the next line, two columns deeper. That is why the dash before "b" stands alone.
  EXPECT_EQ(write_yaml(v),
            "format: 1\n"
            "app: frontend\n"
            "toolchain:\n"
            "  - tool: java\n"
            "    version: \"21\"\n"
            "  - tool: node\n"
            "runtime: {}\n"
            "tags:\n"
            "  - a\n"
            "  -\n"
            "    - b\n"
            "ok: false\n");
}

TEST(YamlWrite, TextsReadBackAsTheSameText) {
  const std::string texts[] = {
      "21", "4.8", "true", "yes", "null", "~", "", " lead", "trail ", "a: b", "a #c", "#c", "- x",
      "-x", "{host}", "https://{host}/x?y=1", "[a]", "*star", "&amp", "!bang", "@at", "`tick",
      "it's", "say \"hi\"", "back\\slash", "tab\there", "one\ntwo", "one\ntwo\n", "one\n\n",
      "  indented\nnext", "\nleading", "\n", "\r\n", "bell\x07", "caf\xc3\xa9", "\xc2\x85nel",
      "bad\xff", "---", "...", "key:", "0x1G", ".inf", "1e3", "-", "?", ":",
  };
  // Each text is written as a mapping value, a sequence item and a key, because the paths differ:
  // "one\ntwo" becomes a literal block in the first two places but a double-quoted scalar as a
  // key.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Json v = Json::object();
    v["k"] = text;
    v["list"] = Json::array({text});
    v[text.empty() ? "empty" : text] = 1;
    const std::string yaml = write_yaml(v);
    auto back = parse_yaml_strict(yaml);
    ASSERT_TRUE(back.has_value()) << yaml << back.error().message;
    if (text.find('\xff') != std::string::npos) {
      EXPECT_EQ((*back)["k"], "bad\xef\xbf\xbd") << yaml;
      continue;
    }
    // Objects of ordered_json compare as sequences of pairs, so this also fails when keys come
    // back in another order.
    EXPECT_EQ(*back, v) << yaml;
  }
}

TEST(YamlWrite, KeysTooLongForTheImplicitFormReadBack) {
  const std::string long_key(1100, 'k');
  const std::string quoted_key = "21" + std::string(1100, '9');
  Json v = Json::object();
  v[long_key] = 1;
  v["short"] = Json{{quoted_key, Json::array({"a", "b\nc"})}, {"next", Json::object()}};
  // Here the long key follows a dash, so the ":" on the next line has to stand at column 4, right
  // under the "?".
  v["list"] = Json::array({Json{{long_key, Json{{"x", 1}}}, {"y", 2}}});
  const std::string yaml = write_yaml(v);
  // 1100 bytes exceed the writer's limit of 1000 for "key:", so the explicit form opens the
  // document.
  EXPECT_EQ(yaml.substr(0, 3), "? k");
  auto back = parse_yaml_strict(yaml);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, v);
}

TEST(YamlWrite, QuotesOnlyWhatWouldReadBackAsAnotherType) {
  struct Case {
    std::string text;
    bool plain;
  };
  // "on" stays plain because it resolves to text here, and the colon in "app.main:app" is harmless
  // without a space after it.
  const Case cases[] = {{"frontend", true}, {"lab/tavrelng/web", true}, {"21", false},
                        {"v1.2", true},     {"false", false},           {"on", true},
                        {"python -m app.main:app", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_plain_yaml_text(c.text), c.plain);
  }
}

// A comment runs to the end of its line: what a reader of either YAML version takes as a line
// break, or refuses inside a document, would end it early or spoil the file.
TEST(YamlWrite, CommentTextIsPrintableAndOneLineUnderBothVersions) {
  struct Case {
    const char* name;
    std::string text;
    bool comment;
  } cases[] = {
      {"words", "North Site, edge (lab/topology/sites.yaml: B)", true},
      {"tab, letters and a symbol past the plane", "S\u00fcd\t\u65e5\U0001F600 # [x]: {y}", true},
      {"empty", "", true},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"escape", "a\x1b[2Jb", false},
      {"delete", "a\x7f", false},
      {"next line", "a\u0085b", false},
      {"line separator", "a\u2028  EVIL: {}", false},
      {"paragraph separator", "a\u2029b", false},
      {"byte order mark", "a\uFEFFb", false},
      {"noncharacter", "a\xEF\xBF\xBE", false},
      {"no UTF-8", "a\xC3", false},
  };
  // U+FFFE is well-formed UTF-8 but lies just past the printable range, which ends at U+FFFD; a
  // lone C3 lacks its second byte.
  for (const auto& c : cases) EXPECT_EQ(is_yaml_comment_text(c.text), c.comment) << c.name;
}

}  // namespace
}  // namespace tavrel::records
