#pragma once
// Work run in a child process whose address space may grow only so far past what this process
// already holds: a bound on what the work allocates that, unlike a sample of resident memory,
// neither the machine's load nor the allocator's timing can move.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace tavrel::testing {

/// This process's address space (VmSize), in bytes.
inline std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

/// Whether `work` gives true in a child of this process whose address space may grow at most
/// `headroom` bytes: an allocation past it is refused (`std::bad_alloc`), and the child then
/// gives false, as it does when the work gives false or throws. Whatever the parent built
/// before the call (the input) is the child's without a cost.
inline bool holds_within(std::size_t headroom, const std::function<bool()>& work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const rlim_t limit = address_space_bytes() + headroom;
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(3);
    try {
      _exit(work() ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavrel::testing
