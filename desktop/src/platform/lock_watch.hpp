#pragma once
// The session lock watch of the tray: it learns when the person's session is locked or unlocked
// and when the computer wakes from sleep, so that the tray's loop rests while the session is
// locked and looks again at once afterwards. lock_watch_posix.cpp follows logind over the system
// bus; lock_watch_win.cpp is the Windows form.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrel::desktop {

/// Watches on a thread of its own from construction to destruction. `locked` becomes 1 when the
/// session is locked and 0 when it is unlocked; `wake` is called on an unlock that follows a
/// lock and on a wake from sleep. Only signals of logind itself count. Without a system bus or a
/// session the watch ends at once, silently.
class SessionLockWatch {
 public:
  SessionLockWatch(std::atomic<std::uint8_t>& locked, std::function<void()> wake);
  ~SessionLockWatch();
  SessionLockWatch(const SessionLockWatch&) = delete;
  SessionLockWatch& operator=(const SessionLockWatch&) = delete;

  /// Waits until the watch listens (true) or has given up (false).
  bool wait_ready();

 private:
  void run();
  void set_ready(bool listening);

  std::atomic<std::uint8_t>& locked_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> ready_;
  void* loop_ = nullptr;  // the watch thread's main loop while it runs
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavrel::desktop
