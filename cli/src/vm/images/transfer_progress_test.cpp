// The end of a transfer's progress report: the final state is always drawn, and a redrawn
// terminal line is closed before the next output.

#include "cli/src/vm/images/transfer_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fake_clock.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

std::string last_line(const std::string& text) {
  std::string body = text.substr(0, text.size() - 1);  // without the final line feed
  const std::size_t cut = body.find_last_of("\n\r");
  return cut == std::string::npos ? body : body.substr(cut + 1);
}

TEST(TransferProgress, FinishDrawsTheFinalStateAndEndsALiveLine) {
  struct Case {
    ProgressMode mode;
    std::size_t line_feeds;  // start line, the tick's line (none when redrawn), the final line
    const char* final_text;
  };
  for (const Case& c : std::vector<Case>{{ProgressMode::kTerminal, 2, "2.0 / 2.0 GB  100%"},
                                         {ProgressMode::kPlain, 3, "2.0 GB / 2.0 GB"},
                                         {ProgressMode::kJson, 3, "\"done\":2000000000"}}) {
    testing::FakeClock clock;
    StringWriter writer;
    TransferSchedule schedule({c.mode, &writer, &clock}, "disk", "downloading", 0, 2'000'000'000);
    clock.advance(1s);
    schedule.tick(1'900'000'000);  // crosses a step: an emission (a redraw on a terminal)
    clock.advance(1ms);            // far below any least time between emissions
    finish_transfer_progress(schedule, 2'000'000'000);
    const std::string& text = writer.text();
    const int mode = static_cast<int>(c.mode);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.line_feeds) << mode << text;
    ASSERT_TRUE(text.ends_with("\n")) << mode;
    EXPECT_FALSE(text.ends_with("\n\n")) << mode;
    EXPECT_NE(last_line(text).find(c.final_text), std::string::npos) << mode << ": " << text;
  }
}

// A transfer that stops half way (a write that fails) is not finished, yet what is printed next
// starts on a line of its own; lines that end themselves get no empty line after them.
TEST(TransferProgress, AStoppedTransferEndsItsLiveLineToo) {
  for (ProgressMode mode : {ProgressMode::kTerminal, ProgressMode::kPlain, ProgressMode::kJson}) {
    testing::FakeClock clock;
    StringWriter writer;
    {
      TransferSchedule schedule({mode, &writer, &clock}, "disk", "downloading", 0, 2'000'000'000);
      clock.advance(1s);
      schedule.tick(1'000'000'000);
    }
    const std::string& text = writer.text();
    const int shown = static_cast<int>(mode);
    EXPECT_TRUE(text.ends_with("\n")) << shown << ": " << text;
    EXPECT_FALSE(text.ends_with("\n\n")) << shown << ": " << text;
  }
}

}  // namespace
}  // namespace tavrel
