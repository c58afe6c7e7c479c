// The mutation run's summary check: which texts report a failed or incomplete run.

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

}  // namespace
}  // namespace tavrel
