// The small texts and label lists of the unblock pass; the pass itself runs against the fake
// GitLab in testing/loop_steps_driver.

#include "cli/src/services/loop_gitlab/unblock.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// Covers mixed line breaks, Unicode spaces, the cut at 200 and a text of white space only.
TEST(UnblockSummary, OneLineOfAtMostTwoHundredCharacters) {
  const std::string long_plain(250, 'a');
  std::string accents;
  // 210 characters make 420 bytes; the expected 400 bytes are 200 whole characters, where a cut by
  // bytes would leave 100.
  for (int i = 0; i < 210; ++i) accents += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string text, expected;
  };
  // The second text holds a no-break space and an em space. Its literals are split because "b" and
  // "e" are hex digits and would otherwise extend the escape before them.
  const std::vector<Case> cases = {
      {"  tests failed\r\n\tin  two\n\nplaces  ", "tests failed in two places"},
      {"no\xC2\xA0" "break\xE2\x80\x83" "em", "no break em"},
      {long_plain, std::string(200, 'a')},
      {accents, accents.substr(0, 400)},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_summary(c.text), c.expected) << c.text;
}

TEST(UnblockLabels, AnAnswerClearsTheBlockAndAgentAndModelUnlessTheIssueMoved) {
  // `model::opus` comes first here and last in the results, which shows that the prefix decides
  // the order.
  const std::vector<std::string> labels{"model::opus", "owner::cli", "author::claude", "needs::human", "author::x"};
  EXPECT_EQ(author_and_model_labels(labels),
            (std::vector<std::string>{"author::claude", "author::x", "model::opus"}));
  EXPECT_EQ(labels_to_clear_on_answer(labels, false),
            (std::vector<std::string>{"agent::blocked", "needs::human", "author::claude", "author::x", "model::opus"}));
  EXPECT_EQ(labels_to_clear_on_answer(labels, true), (std::vector<std::string>{"agent::blocked", "needs::human"}));
}

TEST(UnblockStretch, TheWorkingStretchStartsAtTheLatestReturn) {
  using json = nlohmann::json;
  // Only the first event counts for issue 3: the second belongs to issue 4, and the third has its
  // time as text.
  const std::vector<json> events = {
      {{"event", "back_to_working"}, {"project", "g/p"}, {"iid", 3}, {"ts", 150}},
      {{"event", "back_to_working"}, {"project", "g/p"}, {"iid", 4}, {"ts", 900}},
      {{"event", "back_to_working"}, {"project", "g/p"}, {"iid", 3}, {"ts", "999"}},
  };
  EXPECT_EQ(working_stretch_start(events, "g/p", 3, 100, {}), 150u);
  // The negative time is ignored, and 170 beats the event's 150.
  EXPECT_EQ(working_stretch_start(events, "g/p", 3, 100, {json{{"label_ts", 170}}, json{{"label_ts", -5}}}), 170u);
  // A start later than all returns stays as it is.
  EXPECT_EQ(working_stretch_start(events, "g/p", 3, 400, {json{{"label_ts", 170}}}), 400u);
}

}  // namespace
}  // namespace tavrel
