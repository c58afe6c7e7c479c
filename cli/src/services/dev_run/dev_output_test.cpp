// The run's output queue: the bound, the cut, the rate and the count of what was dropped.

#include "cli/src/services/dev_run/dev_output.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/writer.hpp"

namespace tavrel {
namespace {

using std::chrono::seconds;

std::vector<nlohmann::json> records(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

TEST(DevOutputQueue, RateBoundAndSkippedCount) {
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  DevOutputQueue queue;
  for (int i = 0; i < 700; ++i) queue.queue({"line " + std::to_string(i), false}, Redactor{}, 0);
  EXPECT_EQ(queue.size(), kDevLogQueued);
  const auto t0 = std::chrono::steady_clock::time_point{};
  queue.append(out, {"web"}, false, t0);
  auto shown = records(out_text.text());
  ASSERT_EQ(shown.size(), kDevLogSavedUp);
  // The first record after the drop names how many were dropped; the oldest kept is line 200.
  EXPECT_EQ(shown[0].dump().find("\"skipped\":200") != std::string::npos, true) << shown[0].dump();
  EXPECT_NE(shown[0].dump().find("line 200"), std::string::npos);
  EXPECT_NE(shown[0].dump().find("\"service\":\"web\""), std::string::npos);
  EXPECT_EQ(shown[1].dump().find("skipped"), std::string::npos);
  out_text.clear();
  queue.append(out, {"web"}, false, t0 + seconds(1));
  EXPECT_EQ(records(out_text.text()).size(), kDevLogPerSecond);
  out_text.clear();
  // Ten quiet seconds save up no more than the bound.
  queue.append(out, {"web"}, false, t0 + seconds(11));
  EXPECT_EQ(records(out_text.text()).size(), kDevLogSavedUp);
  out_text.clear();
  queue.append(out, {"web"}, true, t0 + seconds(11));
  EXPECT_EQ(records(out_text.text()).size(), kDevLogQueued - kDevLogSavedUp * 2 - kDevLogPerSecond);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(DevOutputQueue, LongLinesAreCutBeforeASplitCharacter) {
  struct Case {
    std::string line;
    std::size_t kept;
  };
  std::string accented = "a";
  while (accented.size() < 5000) accented += "\xC3\xA9";
  for (const Case& c : {Case{std::string(5000, 'x'), kDevLogLineBytes}, Case{accented, kDevLogLineBytes - 1},
                        Case{std::string(kDevLogLineBytes, 'y'), kDevLogLineBytes}}) {
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    DevOutputQueue queue;
    queue.queue({c.line, true}, Redactor{}, 0);
    queue.append(out, {"api"}, true, {});
    const auto shown = records(out_text.text());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["args"]["line"].get<std::string>().size(), c.kept);
  }
}

TEST(DevOutputQueue, RecentLinesKeepTheLastThreeTrimmed) {
  std::vector<std::string> recent;
  for (const char* line : {"  one ", "", "   ", "two", "three", "four"}) remember_recent_lines(recent, line);
  EXPECT_EQ(recent, (std::vector<std::string>{"two", "three", "four"}));
  remember_recent_lines(recent, std::string(300, 'z'));
  EXPECT_EQ(recent.back().size(), 120u);
}

}  // namespace
}  // namespace tavrel
