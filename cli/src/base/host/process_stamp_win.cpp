// The Windows start stamp: the FILETIME creation time of a process that still runs.

#include <windows.h>

#include "cli/src/base/host/process_stamp.hpp"

namespace tavrel {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::optional<std::uint32_t> current_user_id() { return std::nullopt; }

std::optional<std::string> process_start_stamp(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  DWORD code = 0;
  // A process object can still be opened after its process has ended, as long as some handle to it
  // is held, so opening it proves nothing: the exit code decides.
  if (!::GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) {
    ::CloseHandle(process);
    return std::nullopt;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  // The cast comes before the shift because a DWORD has just 32 bits: high 1 and low 5 give
  // 4294967301.
  const std::uint64_t stamp =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(stamp);
}

// There is no /proc here, so every line counts as unreadable.
std::optional<std::uint64_t> start_ticks_from_proc_stat(std::string_view) { return std::nullopt; }

}  // namespace tavrel
