// The console's stop request and the loopback probe on Windows (supervised children start
// beside the other children, in process_win.cpp).

#include "cli/src/base/host/supervised.hpp"

#include "cli/src/base/host/tcp_probe.hpp"

#include <windows.h>

#include <atomic>

namespace tavrel {

namespace {

std::atomic<bool>& stop_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    stop_flag().store(true);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

struct StopWatcher::Saved {};

StopWatcher::StopWatcher(StopSignals) : saved_(std::make_unique<Saved>()) {
  stop_flag().store(false);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopWatcher::~StopWatcher() { ::SetConsoleCtrlHandler(on_console_event, FALSE); }

bool StopWatcher::requested() const { return stop_flag().load(); }

// The console's Ctrl-C reaches every child of the console itself: no run is ended for it here.
bool stop_requested_now() { return false; }

bool signal_process_group(std::uint32_t, bool) { return false; }

bool process_group_alive(std::uint32_t) { return false; }

bool loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit) {
  return tcp_connects("127.0.0.1", port, limit, limit);
}

}  // namespace tavrel
