#include "cli/src/services/http_server/work_lane.hpp"

#include <algorithm>
#include <stdexcept>

#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel::http_server {

WorkLane::WorkLane(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = start_guarded_thread("a worker of the work lane", [this] { work(); });
    if (!started) {
      stop();
      throw std::runtime_error("the work lane has no thread: " + started.error());
    }
    threads_.push_back(std::move(*started));
  }
}

WorkLane::~WorkLane() { stop(); }

void WorkLane::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkLane::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  // The dropped jobs' captures are released here, outside the lock.
}

std::size_t WorkLane::waiting() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WorkLane::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job that throws (no memory for its answer) ends alone, and with it the captures that
    // hold its connection: the lane goes on with the next.
    (void)run_guarded_unit("a job of the work lane", job);
  }
}

}  // namespace tavrel::http_server
