#pragma once
// The service's reconcile passes, one at a time on a thread of their own: the timer's and the
// one-person passes of new GitLab users.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/src/people_hooks/people_hooks_service.hpp"

namespace tavrel::people_hooks {

using Signal = std::shared_ptr<std::atomic<bool>>;

// Runs the passes one at a time on a thread of its own, in the order they are asked for: the
// timer's pass at start and one interval after each of its passes ended (asked for at that
// moment, so one-person passes asked for later wait behind it, and a flood of new users never
// holds it off), and the one-person passes of new GitLab users, each keeping its hold until it
// ends. A person whose pass is still waiting is not queued again: that pass reads everything
// when it starts, so it covers the later event too, and repeated events cost no more memory.
// A pass waiting its turn holds no worker thread. The shutdown signal ends the timer and
// abandons its pass under way (its requests end, so it changes nothing more); one-person passes
// already asked for still run until `end`, which abandons them too and waits for the thread.
class ReconcileRunner {
 public:
  using Pass = std::function<void(const std::optional<std::string>& only, bool timer)>;

  // An interval past the longest wait waits that long: the next pass's time never wraps.
  ReconcileRunner(Pass pass, std::chrono::duration<std::uint64_t> interval, Signal shutdown);
  ReconcileRunner(const ReconcileRunner&) = delete;
  ReconcileRunner& operator=(const ReconcileRunner&) = delete;
  ~ReconcileRunner();
  /// Starts the thread: the timer's first pass begins at once.
  void start();
  /// Asks for the one-person pass of `username`, or lets `hold` go when one is already waiting.
  void queue_one(std::string username, ServiceHolds::Hold hold);
  /// Ends the timer once the shutdown signal is set.
  void stop();
  /// Abandons the pass under way and those still asked for, and returns once the thread ended.
  void end();
  /// Whether the passes were abandoned: their reports are not theirs to print.
  bool abandoned() const { return abandon_->load(); }

 private:
  struct OnePerson {
    std::string username;
    ServiceHolds::Hold hold;
    std::chrono::steady_clock::time_point asked;
  };

  void run();

  Pass pass_;
  std::chrono::seconds interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<OnePerson> queue_;
  bool stopping_ = false;
  bool abandoned_ = false;
  Signal shutdown_;
  Signal abandon_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace tavrel::people_hooks
