#include "cli/src/base/host/usable_processors.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace tavrel {

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  // The mask covers one processor group; a process that spans several has no narrower answer here.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
    USHORT groups = 0;
    ::GetProcessGroupAffinity(::GetCurrentProcess(), &groups, nullptr);
    if (groups <= 1) count = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  return std::max(count, 1u);
}

}  // namespace tavrel
