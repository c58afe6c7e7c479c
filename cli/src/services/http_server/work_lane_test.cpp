#include "cli/src/services/http_server/work_lane.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tavrel::http_server {
namespace {

using namespace std::chrono_literals;

// As many jobs as workers, each held until all of them run at once, show every idle worker
// woken; those posted meanwhile wait for a free one. A second round meets the workers that went
// idle after the first, and the lane's end wakes them to stop.
TEST(WorkLaneTest, EveryIdleWorkerTakesAJobAndTheRestWaitTheirTurn) {
  constexpr int kThreads = 4;
  WorkLane lane(kThreads);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int done = 0;
  bool released = false;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard lock(mutex);
      running = 0;
      done = 0;
      released = false;
    }
    for (int i = 0; i < kThreads; ++i) {
      lane.post([&] {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        ++done;
        changed.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return running == kThreads; })) << running << " of " << kThreads << " ran at once";
    for (int i = 0; i < kThreads; ++i) {
      lane.post([&] {
        std::lock_guard inner(mutex);
        ++done;
        changed.notify_all();
      });
    }
    EXPECT_EQ(lane.waiting(), static_cast<std::size_t>(kThreads));
    released = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return done == 2 * kThreads; })) << done << " of " << 2 * kThreads << " done";
  }
}

}  // namespace
}  // namespace tavrel::http_server
