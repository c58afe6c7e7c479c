// The loop's inputs: forgiving JSON-lines reading, the day reader and the model prices.

#include "cli/src/services/loop_inputs/loop_inputs.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/env.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

TEST(ReadJsonlValues, KeepsEveryCompleteLineInOrderAndTreatsAMissingFileAsEmpty) {
  testing::TempDir dir;
  dir.write("journal", "{\"a\":1}\n\n[2]\nnot json\n\"x\"\n{\"cut\":");
  dir.write("binary", "{\"a\":1}\n\xFF\n");
  EXPECT_EQ(read_jsonl_values(dir.file("journal")),
            (std::vector<nlohmann::json>{{{"a", 1}}, nlohmann::json::array({2}), "x"}));
  EXPECT_TRUE(read_jsonl_values(dir.file("missing")).empty());
  EXPECT_TRUE(read_jsonl_values(dir.file("binary")).empty());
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
