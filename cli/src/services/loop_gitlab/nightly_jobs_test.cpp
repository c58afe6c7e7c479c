// The mutation run's artifacts: which summaries report a failed or incomplete run, what
// survivors.json says survived, and which pipeline is the newest.

#include <gtest/gtest.h>

#include "cli/src/services/loop_gitlab/nightly_jobs.hpp"

namespace tavrel {
namespace {

TEST(MutantsSummaryTest, RefusesEmptyTextsAndTheFirstLineThatReportsAFailure) {
  struct Case {
    const char* text;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"portal/a caught 3 missed 1 timeout 0\n", std::nullopt},
      {"", "summary.txt is empty"},
      {"ok\nFAIL  mutations: 3\nshard failed\n", "summary.txt: FAIL  mutations: 3"},
      {"FAIL mutations: 3\n", std::nullopt},  // one space is not the runner's failure line
      {"Failed to start\n", std::nullopt},     // the words are matched with their case
      {"tree not restored\r\n", "summary.txt: tree not restored"},
      {"2 shards missing\n", "summary.txt: 2 shards missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = check_mutants_summary(c.text);
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.refusal);
  }
}

TEST(SurvivorsJsonTest, KeepsTheSurvivorsAndStopsAtTheFirstFaultyEntry) {
  using Result = std::expected<std::vector<Survivor>, std::string>;
  struct Case {
    std::string text;
    Result want;
  } cases[] = {
      {R"([{"file":"a.rs","line":3,"mutant":"x","outcome":"CAUGHT"}])", std::vector<Survivor>{}},
      {R"([{"file":"b.rs","line":9,"mutant":"replace\n  a   with b ","outcome":"MISSED"},
           {"file":"a.rs","line":1,"mutant":"y","outcome":"TIMEOUT"}])",
       std::vector<Survivor>{{"b.rs", 9, "replace a with b"}, {"a.rs", 1, "y"}}},
      {R"([{"file":"a.rs","line":1,"mutant":"y","outcome":"MISSED"},{"file":"a.rs","line":"2","mutant":"y","outcome":"MISSED"}])",
       std::unexpected(std::string("entry 1: needs a numeric line and an outcome"))},
      {R"([{"file":"   ","line":2,"mutant":"y","outcome":"CAUGHT"}])",
       std::unexpected(std::string("entry 0: needs a file and a mutant"))},
      {R"([{"line":2}])", std::unexpected(std::string("entry 0: needs a numeric line and an outcome"))},
      {R"({"file":"a"})", std::unexpected(std::string("not a JSON array of {file, line, mutant, outcome}"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_survivors_json(c.text), c.want);
  }
  EXPECT_TRUE(parse_survivors_json("[{").error().starts_with("not JSON: "));
}

TEST(SurvivorsJsonTest, OneJobsArtifactsMustBothBeThereAndComplete) {
  const std::string survivors = R"([{"file":"a.rs","line":1,"mutant":"y","outcome":"MISSED"}])";
  EXPECT_EQ(read_artifact_survivors(survivors, "42 mutants tested\n"), (std::vector<Survivor>{{"a.rs", 1, "y"}}));
  EXPECT_EQ(read_artifact_survivors(std::nullopt, "ok\n").error(), "the artifact lacks survivors.json or summary.txt");
  EXPECT_EQ(read_artifact_survivors(survivors, std::nullopt).error(), "the artifact lacks survivors.json or summary.txt");
  EXPECT_EQ(read_artifact_survivors(survivors, "shard failed: 2\n").error(), "incomplete run: summary.txt: shard failed: 2");
  EXPECT_EQ(read_artifact_survivors("{}", "ok\n").error(),
            "survivors.json: not a JSON array of {file, line, mutant, outcome}");
}

TEST(SurvivorsJsonTest, TheSetIsSortedByLineAsANumberAndHoldsEachOnce) {
  EXPECT_EQ(collect_survivor_set({{"b", 1, "m"}, {"a", 10, "m"}, {"a", 9, "z"}, {"a", 9, "m"}, {"a", 10, "m"}}),
            (std::vector<Survivor>{{"a", 9, "m"}, {"a", 9, "z"}, {"a", 10, "m"}, {"b", 1, "m"}}));
}

TEST(NightlyPipelinesTest, NewestFirstPassingOverWhatDoesNotRead) {
  const auto page = nlohmann::json::parse(
      R"([{"id":5,"sha":"e"},{"id":9},{"id":12,"sha":"c"},{"id":-1,"sha":"x"},{"id":7,"sha":"d"}])");
  std::vector<std::uint64_t> ids;
  for (const auto& p : pipelines_newest_first(page)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{12, 7, 5}));
  EXPECT_TRUE(pipelines_newest_first(nlohmann::json::object()).empty());
}

}  // namespace
}  // namespace tavrel
