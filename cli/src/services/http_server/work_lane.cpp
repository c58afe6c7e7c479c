#include "cli/src/services/http_server/work_lane.hpp"

#include <algorithm>
#include <stdexcept>

#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel::http_server {

WorkLane::WorkLane(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = start_guarded_thread("a worker of the work lane", [this, self = sleepers_[i].get()] { work(*self); });
    if (!started) {
      stop();
      throw std::runtime_error("the work lane has no thread: " + started.error());
    }
    threads_.push_back(std::move(*started));
  }
}

WorkLane::~WorkLane() { stop(); }

void WorkLane::post(std::function<void()> job) {
  Sleeper* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // Every worker busy: the first to finish takes it.
    if (idle_.empty()) return;
    next = idle_.back();
    idle_.pop_back();
    next->woken = true;
  }
  next->wake.notify_one();
}

void WorkLane::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    for (auto& sleeper : sleepers_) {
      sleeper->woken = true;
      sleeper->wake.notify_one();
    }
    idle_.clear();
  }
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  // The dropped jobs' captures are released here, outside the lock.
}

std::size_t WorkLane::waiting() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WorkLane::work(Sleeper& self) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Woken for a job another worker took first, it goes idle again.
      while (!stopping_ && jobs_.empty()) {
        self.woken = false;
        idle_.push_back(&self);
        self.wake.wait(lock, [&self] { return self.woken; });
      }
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
