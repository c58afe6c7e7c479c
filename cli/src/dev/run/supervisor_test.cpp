#include "cli/src/dev/run/supervisor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/fake_clock.hpp"

namespace tavrel::dev_run {
namespace {

using std::chrono::milliseconds;

// The moments a schedule tries the port, for a caller that asks every millisecond.
std::vector<milliseconds> tries_within(milliseconds span) {
  testing::FakeClock clock;
  ProbeSchedule schedule(clock);
  std::vector<milliseconds> tries;
  for (milliseconds at{0}; at <= span; at += milliseconds(1), clock.advance(milliseconds(1)))
    if (schedule.due()) tries.push_back(at);
  return tries;
}

TEST(ProbeScheduleTest, AQuickServiceIsSeenSoonAfterItListens) {
  const auto tries = tries_within(milliseconds(10'000));
  ASSERT_GE(tries.size(), 2u);
  EXPECT_EQ(tries[0], milliseconds(0));
  EXPECT_LE(tries[1], milliseconds(5));
  // When a service that starts listening at `listens` is first tried.
  const auto seen = [&](milliseconds listens) {
    for (auto at : tries)
      if (at >= listens) return at;
    return milliseconds::max();
  };
  struct Case {
    milliseconds listens;
    milliseconds seen_by;
  };
  const Case cases[] = {
      {milliseconds(3), milliseconds(8)},      {milliseconds(21), milliseconds(28)},
      {milliseconds(27), milliseconds(36)},    {milliseconds(250), milliseconds(320)},
      {milliseconds(1'500), milliseconds(1'900)}, {milliseconds(6'000), milliseconds(6'501)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listens.count());
    EXPECT_LE(seen(c.listens), c.seen_by);
  }
  // A slow service is not tried in a tight loop: the gaps end at half a second.
  EXPECT_LT(tries.size(), 60u);
  EXPECT_EQ(tries[tries.size() - 1] - tries[tries.size() - 2], milliseconds(500));
}

TEST(ProbeScheduleTest, TellsHowLongUntilTheNextTry) {
  testing::FakeClock clock;
  ProbeSchedule schedule(clock);
  EXPECT_EQ(schedule.until_next(), milliseconds(0));
  ASSERT_TRUE(schedule.due());
  EXPECT_FALSE(schedule.due());
  const milliseconds wait = schedule.until_next();
  EXPECT_GT(wait, milliseconds(0));
  clock.advance(wait);
  EXPECT_TRUE(schedule.due());
}

}  // namespace
}  // namespace tavrel::dev_run
