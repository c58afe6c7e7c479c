#include "cli/src/base/host/descriptor_limit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>

namespace tavrel {

namespace {

struct Limits {
  std::mutex mutex;
  bool raised = false;
  rlimit customary{};
};

Limits& limits() {
  static Limits l;
  return l;
}

// The descriptors open in this process; none when they cannot be listed (the listing itself
// needs one).
std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) dir = ::opendir("/dev/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the listing's own
}

}  // namespace

void raise_descriptor_limit() {
  Limits& l = limits();
  const std::lock_guard lock(l.mutex);
  if (l.raised) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit customary = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  l.customary = customary;
  l.raised = true;
}

std::optional<DescriptorLimit> child_descriptor_limit() {
  Limits& l = limits();
  const std::lock_guard lock(l.mutex);
  if (!l.raised) return std::nullopt;
  return DescriptorLimit{l.customary.rlim_cur, l.customary.rlim_max};
}

bool DescriptorReserve::room_for(std::size_t needed, std::size_t held, int any_open) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const std::uint64_t soft = limit.rlim_cur;
  const std::uint64_t keep = descriptor_reserve(soft) + needed;
  // The lowest free descriptor: every one below it is open, whoever opened it.
  const int lowest_free = ::fcntl(any_open, F_DUPFD_CLOEXEC, 0);
  if (lowest_free < 0) return false;
  ::close(lowest_free);
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t open = std::max<std::uint64_t>(others_ + held, static_cast<std::uint64_t>(lowest_free));
  // Near the reserve the estimate is not trusted: what others opened since shows only in a count.
  if (!counted_at_ || now - *counted_at_ >= kRecount || open + 2 * keep > soft) {
    const auto counted = open_descriptors();
    if (!counted) return false;
    open = *counted;
    others_ = open > held ? open - held : 0;
    counted_at_ = now;
  }
  return open + keep <= soft;
}

}  // namespace tavrel
