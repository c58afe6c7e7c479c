// The temporaries of the writes in progress on Windows: the console's control handler runs on a
// thread of its own, so a lock guards the table, and each armed temporary is removed by its path
// before the next handler, in the end the default one, ends the program.

#include "cli/src/base/host/ending_signals.hpp"

#include <windows.h>

#include <mutex>
#include <string>
#include <utility>

namespace tavrel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTemporarySlots = 64;
struct TemporarySlot {
  bool armed = false;
  std::wstring path;
};

std::mutex g_temporaries_lock;
TemporarySlot g_temporaries[kTemporarySlots];

BOOL WINAPI remove_armed_temporaries(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    std::lock_guard lock(g_temporaries_lock);
    for (const TemporarySlot& slot : g_temporaries)
      if (slot.armed) (void)::DeleteFileW(slot.path.c_str());
  }
  return FALSE;
}

}  // namespace

TemporaryOnEndingSignal::TemporaryOnEndingSignal(const fs::path& path) {
  static std::once_flag installed;
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(remove_armed_temporaries, TRUE); });
  for (;;) {
    {
      std::lock_guard lock(g_temporaries_lock);
      for (std::size_t i = 0; i < kTemporarySlots; ++i) {
        if (g_temporaries[i].armed) continue;
        g_temporaries[i].armed = true;
        g_temporaries[i].path = path.native();
        slot_ = static_cast<int>(i);
        return;
      }
    }
    ::Sleep(1);
  }
}

TemporaryOnEndingSignal::TemporaryOnEndingSignal(TemporaryOnEndingSignal&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

TemporaryOnEndingSignal::~TemporaryOnEndingSignal() {
  if (slot_ < 0) return;
  std::lock_guard lock(g_temporaries_lock);
  g_temporaries[slot_].armed = false;
  g_temporaries[slot_].path.clear();
}

}  // namespace tavrel
