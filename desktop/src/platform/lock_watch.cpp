/*
 * Starts the watch thread and lets a caller block until that thread reports, under the mutex,
 * whether it is listening.
 */
#include "desktop/src/platform/lock_watch.hpp"

#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel::desktop {

SessionLockWatch::SessionLockWatch(std::atomic<std::uint8_t>& locked, std::function<void()> wake)
    : locked_(locked), wake_(std::move(wake)), thread_(guarded_thread("the session's lock watch", [this] { run(); })) {}

bool SessionLockWatch::wait_ready() {
  std::unique_lock lock(mutex_);
  // The predicate also covers a report made before the wait began.
  changed_.wait(lock, [this] { return ready_.has_value(); });
  return *ready_;
}

void SessionLockWatch::set_ready(bool listening) {
  std::lock_guard lock(mutex_);
  ready_ = listening;
  changed_.notify_all();
}

}  // namespace tavrel::desktop
