#pragma once
// A bounded set of worker threads that take jobs in the order they were posted. A job posted
// while every thread is busy waits its turn; one posted while some are idle wakes the one that
// went idle last.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::http_server {

/// Worker threads over one queue of jobs.
class WorkLane {
 public:
  /// Starts `threads` workers (at least one).
  explicit WorkLane(std::size_t threads);
  /// Stops: jobs not started are dropped, running ones end first.
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  /// Queues `job`; dropped once the lane stops.
  void post(std::function<void()> job);
  /// Drops the jobs not started and waits for the running ones; idempotent.
  void stop();
  /// Jobs waiting for a thread.
  std::size_t waiting() const;

 private:
  // A worker's own wake-up, so that the lane picks which one wakes: a condition variable shared
  // by all would wake the one asleep longest, whose thread is the slowest to come back.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };
  void work(Sleeper& self);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  // The idle workers, the one that went idle last at the back.
  std::vector<Sleeper*> idle_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace tavrel::http_server
