#include "desktop/src/platform/lock_watch.hpp"

#include <windows.h>
#include <wtsapi32.h>

#include "desktop/src/platform/hidden_window_win.hpp"

namespace tavrel::desktop {
namespace {

constexpr const wchar_t* kLockWatchClass = L"TavrelLockWatch";

// The watch thread's flag and callback, which the window procedure reaches.
struct Slot {
  std::atomic<std::uint8_t>* locked = nullptr;
  std::function<void()>* wake = nullptr;
};
thread_local Slot t_slot;

LRESULT CALLBACK on_lock_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_WTSSESSION_CHANGE && t_slot.locked != nullptr) {
    if (wparam == WTS_SESSION_LOCK) {
      t_slot.locked->exchange(1);
      return 0;
    }
    if (wparam == WTS_SESSION_UNLOCK) {
      if (t_slot.locked->exchange(0) == 1 && t_slot.wake && *t_slot.wake) (*t_slot.wake)();
      return 0;
    }
  }
  if (message == WM_POWERBROADCAST && wparam == PBT_APMRESUMEAUTOMATIC) {
    if (t_slot.wake && *t_slot.wake) (*t_slot.wake)();
    return TRUE;
  }
  if (message == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

SessionLockWatch::~SessionLockWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (loop_ != nullptr) PostMessageW(static_cast<HWND>(loop_), WM_CLOSE, 0, 0);
  }
  thread_.join();
}

// A hidden window on the watch's thread hears the session's lock and unlock (this session's
// only) and the computer's wake from sleep.
void SessionLockWatch::run() {
  t_slot = Slot{&locked_, &wake_};
  HWND window = make_hidden_window(kLockWatchClass, kLockWatchClass, on_lock_message, 0);
  if (window == nullptr) return set_ready(false);
  // Without the session's notifications the wake from sleep still arrives.
  const bool registered = WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION) != 0;
  bool run_loop = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      loop_ = window;
      run_loop = true;
    }
  }
  set_ready(true);
  MSG message;
  while (run_loop && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }
  if (registered) WTSUnRegisterSessionNotification(window);
  DestroyWindow(window);
  t_slot = Slot{};
}

}  // namespace tavrel::desktop
