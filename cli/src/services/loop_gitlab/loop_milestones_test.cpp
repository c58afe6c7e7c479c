// The loop's milestones: the order that picks the current one and the prefix rule of `issues new`.

#include "cli/src/services/loop_gitlab/loop_milestones.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {
using json = nlohmann::json;
using Titles = std::vector<std::string>;

// Each case isolates one part of the sort key. In the second, all dates are equal: the two
// milestones with id 4 come before id 9, and their titles then put "A" ahead of "Z". In the third,
// the unreadable id counts as 0 and so precedes id 1 among the undated ones.
TEST(LoopMilestones, EarliestDueFirstThenIdThenTitle) {
  struct Case {
    std::string name;
    json milestones;
    Titles want;
  } cases[] = {
      {"undated last",
       json::array({{{"id", 3}, {"title", "M02 Later"}, {"due_date", "2030-01-10"}},
                    {{"id", 2}, {"title", "M01 First"}, {"due_date", "2030-01-01"}},
                    {{"id", 1}, {"title", "M00 Someday"}}}),
       {"M01 First", "M02 Later", "M00 Someday"}},
      {"same date: lower id, then title",
       json::array({{{"id", 9}, {"title", "B"}, {"due_date", "2030-01-01"}},
                    {{"id", 4}, {"title", "Z"}, {"due_date", "2030-01-01"}},
                    {{"id", 4}, {"title", "A"}, {"due_date", "2030-01-01"}}}),
       {"A", "Z", "B"}},
      {"no title is left out, a bad id sorts as 0, a null due date as undated",
       json::array({{{"id", 5}, {"due_date", "2000-01-01"}},
                    {{"id", 7}, {"title", "dated"}, {"due_date", "2031-01-01"}},
                    {{"id", "x"}, {"title", "bad id"}, {"due_date", nullptr}},
                    {{"id", 1}, {"title", "undated"}},
                    "not an object"}),
       {"dated", "bad id", "undated"}},
      {"not a list", json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_milestones(c.milestones), c.want);
  }
}

// The rows cover a prefix that ends the title, one followed by a separator, and ones followed by a
// letter or digit. "M01é" matches because the first byte of é in UTF-8 is outside ASCII. M0 fails
// on "M01 First" since the next character is the digit 1. The last three rows fail on the type or
// sign of the id or title, not on the prefix.
TEST(LoopMilestones, PrefixEndsAtAnythingButAnAsciiLetterOrDigit) {
  struct Case {
    json milestone;
    std::string prefix;
    bool matches;
  } cases[] = {
      {{{"id", 1}, {"title", "M01"}}, "M01", true},
      {{{"id", 1}, {"title", "M01 First"}}, "M01", true},
      {{{"id", 1}, {"title", "M01-hotfix"}}, "M01", true},
      {{{"id", 1}, {"title", "M01: intake"}}, "M01", true},
      {{{"id", 1}, {"title", "M01é"}}, "M01", true},
      {{{"id", 1}, {"title", "M010"}}, "M01", false},
      {{{"id", 1}, {"title", "M01a"}}, "M01", false},
      {{{"id", 1}, {"title", "M01 First"}}, "m01", false},
      {{{"id", 1}, {"title", "M01 First"}}, "M0", false},
      {{{"id", -1}, {"title", "M01"}}, "M01", false},
      {{{"id", "1"}, {"title", "M01"}}, "M01", false},
      {{{"id", 1}, {"title", 7}}, "M01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.milestone.dump() + " " + c.prefix);
    EXPECT_EQ(find_milestone_by_prefix(c.milestone, c.prefix).has_value(), c.matches);
  }
}

// M2 skips "M20 later" because a digit follows the prefix, which leaves one match. M3 fits two
// titles, since a space and a hyphen both end a prefix. M fits none, as each title goes on with a
// digit.
TEST(LoopMilestones, OnePrefixNamesExactlyOneMilestone) {
  const json active = json::array({{{"id", 11}, {"title", "M2 hardening"}},
                                   {{"id", 12}, {"title", "M20 later"}},
                                   {{"id", 13}, {"title", "M3 one"}},
                                   {{"id", 14}, {"title", "M3-bis"}}});
  EXPECT_EQ(resolve_milestone_by_prefix(active, "M2"), (MilestoneRef{11, "M2 hardening"}));
  struct Case {
    std::string prefix;
    std::string message;
    std::string hint;
  } refusals[] = {
      {"M3", "several active milestones start with M3: M3 one, M3-bis", "use a longer prefix"},
      {"m2", "no active milestone starts with m2", "check the milestone's prefix and that it is active"},
      {"M", "no active milestone starts with M", "check the milestone's prefix and that it is active"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.prefix);
    auto refused = resolve_milestone_by_prefix(active, c.prefix);
    // An assertion that stops the test, because the lines below read `error()`, which is only
    // valid on a refused result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().next, c.hint);
  }
  // An object in place of a list yields no matches and is refused like an empty list.
  EXPECT_FALSE(resolve_milestone_by_prefix(json::object(), "M2"));
}

// Two elements share the title; expecting the one with an id shows that the first wins. The second
// check shows that case matters.
TEST(LoopMilestones, FindByTitleIsExact) {
  const json list = json::array({{{"title", "M01"}}, {{"title", "M01 First"}, {"id", 1}}, {{"title", "M01 First"}}});
  EXPECT_EQ(find_by_title(list, "M01 First"), (json{{"title", "M01 First"}, {"id", 1}}));
  EXPECT_EQ(find_by_title(list, "M01 first"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
