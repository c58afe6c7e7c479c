// The loop's inputs: forgiving JSON-lines reading, the day reader and the model prices.

#include "cli/src/services/loop_inputs/loop_inputs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

TEST(ReadJsonlValues, KeepsEveryCompleteLineInOrderAndTreatsAMissingFileAsEmpty) {
  testing::TempDir dir;
  dir.write("journal", "{\"a\":1}\n\n[2]\nnot json\n\"x\"\n{\"cut\":");
  // A writer killed within "é" (its next append goes on behind the cut), and a stray byte: each
  // such line is skipped alone, as the dispatcher's own reading of the journal skips it.
  dir.write("torn", "{\"a\":1}\n{\"title\":\"caf\xC3{\"b\":2}\n\xFF\n{\"c\":3}\n");
  EXPECT_EQ(read_jsonl_values(dir.file("journal")),
            (std::vector<nlohmann::json>{{{"a", 1}}, nlohmann::json::array({2}), "x"}));
  EXPECT_TRUE(read_jsonl_values(dir.file("missing")).empty());
  EXPECT_EQ(read_jsonl_values(dir.file("torn")), (std::vector<nlohmann::json>{{{"a", 1}}, {{"c", 3}}}));
  EXPECT_TRUE(read_jsonl_values(std::nullopt).empty());
}

TEST(ReadJsonlValues, ReadsAFileLargerThanTheUsualReadCap) {
  testing::TempDir dir;
  const std::string line = "{\"type\":\"wake\",\"pad\":\"" + std::string(1000, 'x') + "\"}\n";
  std::string text;
  for (int i = 0; i < 17 * 1024; ++i) text += line;  // some 17 MiB
  dir.write("events.jsonl", text);
  EXPECT_EQ(read_jsonl_values(dir.file("events.jsonl")).size(), 17u * 1024u);
}

// A long line read for a few members gives what the whole line's parse gives of them: the same
// members, the same values, and nothing where the whole parse fails. Each case's line carries a
// long member nobody asked for, in front of or behind the case's text.
TEST(ForEachJsonlValue, ALongLinesAskedMembersAreWhatItsWholeParseHolds) {
  const std::string pad(70 * 1024, 'x');
  const std::string_view kMembers[] = {"ts", "event", "tokens"};
  const auto whole_parse = [&](const std::string& line) -> std::optional<nlohmann::json> {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    if (!value.is_object()) return value;
    nlohmann::json kept = nlohmann::json::object();
    for (std::string_view key : kMembers)
      if (auto it = value.find(key); it != value.end()) kept[std::string(key)] = *it;
    return kept;
  };
  const std::vector<std::string> members = {
      R"("ts":5,"event":"claim")",
      R"("ts":5,"ts":6)",
      R"("\u0074s":7,"event":"e\u00e9\ud83d\ude00")",
      R"("tokens":{"input":1,"nested":[1,[2,{"a":null}],true,false]},"x":[])",
      R"("n":-0.5e+10,"m":0,"o":-12.25E-3,"ts":1)",
      R"("n":01)", R"("n":1.)", R"("n":-)", R"("n":1e)", R"("n":+1)", R"("n":.5)",
      R"("s":"\x")", R"("s":"\ud800")", R"("s":"\udc00")", R"("s":"\ud800\u0041")", R"("s":"\u12")",
      "\"s\":\"a\tb\"", "\"s\":\"tab\there\"",
      R"("l":tru)", R"("l":nul)", R"("l":true,)", R"("a":[1,])", R"("a":[1 2])", R"("o":{"a"})", R"("o":{"a":1,})",
      R"("o":{,})", R"("a":[)", R"("a":]])", R"("ts":1} {"ts":2)", R"("ts":1}x)",
  };
  std::vector<std::string> lines;
  for (const std::string& m : members) {
    lines.push_back("{" + m + ",\"note\":\"" + pad + "\"}");
    lines.push_back(" {\"note\":\"" + pad + "\" , " + m + " } \r");
  }
  lines.push_back("[1,\"" + pad + "\"]");                              // not an object: kept whole
  lines.push_back("\xEF\xBB\xBF{\"ts\":3,\"note\":\"" + pad + "\"}");  // a byte order mark in front
  lines.push_back("{\"note\":\"" + pad + "\"");                       // cut short
  lines.push_back("{\"note\":\"" + pad + "\",\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + "}");
  // And a thousand lines with a few of their characters changed, into ones that matter to JSON.
  const std::string base = R"({"ts":12,"event":"x\u00e9\"","tokens":{"a":[1,-2.5e3,true,null,{"b":"c"}]},"o":[{}],"k":false})";
  constexpr std::string_view kSignificant = "{}[]\",:\\ 0123456789.-+eEtrufalsn\t";
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 1000; ++i) {
    std::string text = base;
    for (std::uint32_t n = next() % 3 + 1; n > 0; --n)
      text[next() % text.size()] = kSignificant[next() % kSignificant.size()];
    lines.push_back(text.substr(0, text.size() - 1) + ",\"note\":\"" + pad + "\"}");
  }
  testing::TempDir dir;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 60) + " ... " + line.substr(line.size() - std::min<std::size_t>(line.size(), 60)));
    dir.write("journal", line + "\n");
    std::vector<nlohmann::json> seen;
    ASSERT_TRUE(for_each_jsonl_value(dir.file("journal"), [&](nlohmann::json&& v) { seen.push_back(std::move(v)); },
                                     kMembers));
    const auto expected = whole_parse(line);
    ASSERT_EQ(seen.size(), expected ? 1u : 0u);
    if (expected) {
      EXPECT_TRUE(seen.front() == *expected) << seen.front().dump().substr(0, 200);
    }
  }
}

TEST(ParseUtcDay, AcceptsOnlyRealDaysWrittenInFull) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"2024-02-29", true}, {"1970-01-01", true}, {"2025-02-29", false}, {"2025-02-30", false},
      {"2025-13-01", false}, {"2025-1-01", false}, {"1969-12-31", false}, {"2025/01/01", false},
      {"2025-01-01T", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_day(c.text).valid, c.valid);
  }
  EXPECT_EQ(parse_utc_day("2024-02-29").start, 1709164800u);
}

TEST(LoopPrice, ReadsFourNumbersFromTheModelsVariable) {
  struct Case {
    std::string model;
    std::string variable;
    std::string value;
    std::optional<double> cache_write;
  } cases[] = {
      {"claude-sonnet-4.5", "TAVREL_LOOP_PRICE_CLAUDE_SONNET_4_5", "3, 15, 0.3, 3.75", 3.75},
      {"gpt\xC3\xA9x", "TAVREL_LOOP_PRICE_GPT_X", "1,2,3,4", 4},
      {"m", "TAVREL_LOOP_PRICE_M", "1,2,3", std::nullopt},
      {"m", "TAVREL_LOOP_PRICE_M", "1,2,3,4,", std::nullopt},
      {"m", "TAVREL_LOOP_PRICE_M", "1,2,,4", std::nullopt},
      {"m", "TAVREL_LOOP_PRICE_M", "1,2,three,4", std::nullopt},
      // A price is dollars per million tokens: one below zero or without a value prices nothing.
      {"m", "TAVREL_LOOP_PRICE_M", "1,-2,3,4", std::nullopt},
      {"m", "TAVREL_LOOP_PRICE_M", "1,2,inf,4", std::nullopt},
      {"m", "TAVREL_LOOP_PRICE_M", "1,2,3,nan", std::nullopt},
      {"m", "TAVREL_LOOP_PRICE_M", "1,2,3,0", 0},
      {"m", "TAVREL_LOOP_PRICE_OTHER", "1,2,3,4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.value);
    Env env({{c.variable, c.value}}, "/");
    auto price = loop_price(env, c.model);
    ASSERT_EQ(price.has_value(), c.cache_write.has_value());
    if (price) {
      EXPECT_EQ(price->cache_write, *c.cache_write);
    }
  }
  Env env({{"TAVREL_LOOP_PRICE_M", "3,15,0.3,3.75"}}, "/");
  auto price = loop_price(env, "m");
  ASSERT_TRUE(price);
  EXPECT_EQ(price->input, 3);
  EXPECT_EQ(price->output, 15);
  EXPECT_EQ(price->cache_read, 0.3);
}

}  // namespace
}  // namespace tavrel
