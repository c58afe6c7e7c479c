/*
 * Waits on one condition variable for the timer's moment, a queued person or the stop, and runs
 * the chosen pass with the mutex released, so that callers can queue and signal meanwhile. `stop`
 * lets the queued passes run before the loop ends, while `end` drops them and joins the thread.
 * The destructor calls `end` again, which the `joinable` test allows.
 */
#include "cli/src/people_hooks/people_hooks_runner.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"

namespace tavrel::people_hooks {

// The cap comes before the cast, while the count is still unsigned, so a huge interval does not
// turn negative.
ReconcileRunner::ReconcileRunner(Pass pass, std::chrono::duration<std::uint64_t> interval, Signal shutdown)
    : pass_(std::move(pass)),
      interval_(static_cast<std::int64_t>(std::min(interval.count(), kLongestWaitSeconds))),
      shutdown_(std::move(shutdown)) {}

ReconcileRunner::~ReconcileRunner() { end(); }

void ReconcileRunner::start() {
  auto started = start_guarded_thread("the reconcile passes", [this] { run(); });
  if (!started) throw std::runtime_error("no thread for the reconcile passes: " + started.error());
  thread_ = std::move(*started);
}

void ReconcileRunner::queue_one(std::string username, ServiceHolds::Hold hold) {
  {
    std::lock_guard lock(mutex_);
    for (const OnePerson& waiting : queue_)
      if (waiting.username == username) return;
    queue_.push_back({std::move(username), std::move(hold), std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
}

void ReconcileRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void ReconcileRunner::end() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abandoned_ = true;
    abandon_->store(true);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReconcileRunner::run() {
  auto next_timer = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait_until(lock, next_timer, [&] { return stopping_ || !queue_.empty(); });
    if (abandoned_) {
      queue_.clear();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The timer's pass, once due, was asked for at its time: a person asked for after it waits.
    const bool timer_due = !stopping_ && now >= next_timer;
    // With the timer due at 100, a person asked for at 98 runs first, and one asked for at 103
    // waits until the timer's pass is done.
    if (!queue_.empty() && !(timer_due && queue_.front().asked >= next_timer)) {
      OnePerson job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // A pass that throws (no memory for its records) ends alone; the next runs in its turn.
      (void)run_guarded_unit("a reconcile pass for one person", [&] {
        const WorkStop abandoned(abandon_);
        pass_(job.username, false);
      });
      // Let go before the mutex is taken again, since the last copy's release runs code that takes
      // the lock of `ServiceHolds`.
      job.hold.reset();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (!timer_due) continue;
    lock.unlock();
    (void)run_guarded_unit("a timed reconcile pass", [&] {
      const WorkStop stopped(shutdown_);
      pass_(std::nullopt, true);
    });
    lock.lock();
    next_timer = std::chrono::steady_clock::now() + interval_;
  }
}

}  // namespace tavrel::people_hooks
