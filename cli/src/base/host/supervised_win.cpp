// Supervised children, the console's stop request and the loopback probe on Windows. The lab
// run of a service is used from Linux and macOS first; until the desktop build needs it here,
// a supervised start reports that it is not available and the probe says nothing answers.

#include "cli/src/base/host/supervised.hpp"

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

std::unique_ptr<SupervisedChild> spawn_supervised_child(const ChildSpec&, std::string& error_text) {
  error_text = "supervised runs are not available on Windows in this build";
  return nullptr;
}

struct StopWatcher::Saved {};

StopWatcher::StopWatcher() : saved_(std::make_unique<Saved>()) {
  stop_flag().store(false);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopWatcher::~StopWatcher() { ::SetConsoleCtrlHandler(on_console_event, FALSE); }

bool StopWatcher::requested() const { return stop_flag().load(); }

bool loopback_port_open(std::uint16_t, std::chrono::milliseconds) { return false; }

}  // namespace tavrel
