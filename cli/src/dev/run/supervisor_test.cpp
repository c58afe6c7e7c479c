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

TEST(ProbeScheduleTest, ThePortIsTriedAtOnceThenTwiceASecond) {
  const auto tries = tries_within(milliseconds(2'100));
  EXPECT_EQ(tries, (std::vector<milliseconds>{milliseconds(0), milliseconds(500), milliseconds(1'000),
                                              milliseconds(1'500), milliseconds(2'000)}));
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
