/*
 * Counts the processors the scheduler lets this process run on, then lowers that to the tightest
 * CPU quota of its control groups. The quota search maps each line of the process's group list to
 * a folder under /sys/fs/cgroup and walks up to the hierarchy's root, keeping the smallest count.
 * A file that cannot be opened adds no limit.
 */
#include "cli/src/base/host/usable_processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavrel {

namespace {

std::optional<std::string> small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // whole-read-ok: a control group's file of a few bytes; a read cut short reads as no quota
  text << in.rdbuf();
  return text.str();
}

unsigned affinity_processors() {
  // Sets grow past CPU_SETSIZE on large machines; EINVAL asks for a bigger one.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(size));
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(static_cast<size_t>(size));
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
    if (errno != EINVAL) break;
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The tightest quota of this process's group and the groups above it, in either hierarchy.
std::optional<unsigned> cgroup_processors() {
  const auto groups = small_file("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<unsigned> tightest;
  auto narrow = [&](std::optional<unsigned> count) {
    if (count && (!tightest || *count < *tightest)) tightest = count;
  };
  std::istringstream lines(*groups);
  for (std::string line; std::getline(lines, line);) {
    // A line reads "id:controllers:path", such as "4:cpu,cpuacct:/a/b"; only the first two colons
    // split it, so the path may hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Made relative because joining an absolute path to root would replace root.
    std::filesystem::path relative = std::filesystem::path(line.substr(second + 1)).relative_path();
    std::filesystem::path root;
    bool v2 = false;
    // The v2 hierarchy is the line "0::/path", which names no controllers.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      root = "/sys/fs/cgroup";
      v2 = true;
    } else {
      bool has_cpu = false;
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');) has_cpu = has_cpu || name == "cpu";
      if (!has_cpu) continue;
      root = std::filesystem::path("/sys/fs/cgroup") / controllers;
      if (!std::filesystem::exists(root)) root = "/sys/fs/cgroup/cpu";
    }
    // For "a/b" this visits a/b, then a, then the empty path, which is root itself; the exit test
    // stands last so that root is read too.
    for (std::filesystem::path at = relative;; at = at.parent_path()) {
      const auto folder = root / at;
      if (v2) {
        if (auto text = small_file(folder / "cpu.max")) narrow(processors_of_cpu_max(*text));
      } else {
        auto quota = small_file(folder / "cpu.cfs_quota_us");
        auto period = small_file(folder / "cpu.cfs_period_us");
        if (quota && period) narrow(processors_of_cfs_quota(*quota, *period));
      }
      if (at.empty()) break;
    }
  }
  return tightest;
}

}  // namespace

unsigned usable_processors() {
  unsigned count = affinity_processors();
  if (auto quota = cgroup_processors()) count = std::min(count, *quota);
  return std::max(count, 1u);
}

}  // namespace tavrel
