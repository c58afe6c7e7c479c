/*
 * Checks when a port is tried and how far apart records are flushed, both measured on a fake
 * clock. The schedule tests step that clock themselves. The flush test gives one clock to the run,
 * to a child that always has another line and to a writer that notes the time of each write, then
 * compares neighbouring times; they must share it, or the times could not be compared.
 */
#include "cli/src/dev/run/supervisor.hpp"
#include "cli/src/dev/run/run_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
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
  // `at` and the clock advance together, so each recorded value is the time since the schedule was
  // made; `span` itself is still asked.
  for (milliseconds at{0}; at <= span; at += milliseconds(1), clock.advance(milliseconds(1)))
    if (schedule.due()) tries.push_back(at);
  return tries;
}

// A child that has a new line at every look and ends once the clock reaches `end`.
class ChattyChild final : public SupervisedChild {
 public:
  ChattyChild(Clock& clock, milliseconds end) : clock_(clock), end_(clock.steady_now() + end) {}
  // Never empty, so a wide gap between writes cannot come from a lack of output.
  std::vector<std::string> take_lines() override { return {"line " + std::to_string(++lines_)}; }
  std::optional<ChildEnd> poll() override {
    return clock_.steady_now() >= end_ ? std::optional(ChildEnd{0, 0}) : std::nullopt;
  }
  void request_stop() override {}
  void kill() override {}

 private:
  Clock& clock_;
  std::chrono::steady_clock::time_point end_;
  int lines_ = 0;
};

// Notes the clock at each write of the records.
class TimedWriter final : public Writer {
 public:
  explicit TimedWriter(Clock& clock) : clock_(clock) {}
  void write(std::string_view) noexcept override { times.push_back(clock_.steady_now()); }
  std::vector<std::chrono::steady_clock::time_point> times;

 private:
  Clock& clock_;
};

TEST(RunWatchTest, RecordsAreFlushedAtMostOnceAGapWhetherWaitingOrPumping) {
  struct Case {
    const char* name;
    std::function<void(RunWatch&)> routine;
    milliseconds gap;
  };
  // The second routine's probe always answers that the port is closed, so an open port cannot cut
  // that wait short.
  const Case cases[] = {
      {"following the service", [](RunWatch& w) { EXPECT_EQ(pump_until_exit(w), WaitEnd::kEnded); }, kPumpFlushGap},
      {"waiting for its port",
       [](RunWatch& w) { EXPECT_EQ(wait_until_listening(w, 1, [](std::uint16_t) { return false; }), WaitEnd::kGoOn); },
       kWaitFlushGap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    TimedWriter out_text(clock), err_text(clock);
    Output out(out_text, err_text, true);
    std::vector<std::string> recent;
    ChattyChild child(clock, milliseconds(3'000));
    RunWatch w{child, {}, clock, out, recent, "web"};
    const auto started = clock.steady_now();
    c.routine(w);
    // With fewer than two writes the loop below would compare nothing and pass.
    ASSERT_GE(out_text.times.size(), 2u);
    EXPECT_EQ(out_text.times.front(), started);  // the first flush comes at once
    for (std::size_t i = 1; i < out_text.times.size(); ++i)
      EXPECT_GE(out_text.times[i] - out_text.times[i - 1], c.gap) << "write " << i;
  }
}

TEST(ProbeScheduleTest, ThePortIsTriedAtOnceThenTwiceASecond) {
  // 2,100 ms lies past the try at 2,000 and short of the one at 2,500, hence five tries.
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
  // Lands exactly on the next try's moment, which already counts as due.
  clock.advance(wait);
  EXPECT_TRUE(schedule.due());
}

}  // namespace
}  // namespace tavrel::dev_run
