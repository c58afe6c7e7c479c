/*
 * Gathers what Linux holds about this process: its argument vector, the target of its
 * /proc/self/exe link, and a copy of its environment and working directory packed into one Env.
 */
#include "cli/src/base/host/process_start.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/stale_copies.hpp"

extern char** environ;

namespace tavrel {

std::vector<std::string> process_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

Env Env::from_process() {
  Vars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
    vars.emplace(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
  }
  std::string cwd = ".";
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      cwd = buf.data();
      break;
    }
    // Just a short buffer earns another try, doubling up to 2 MiB; otherwise "." stays.
    if (errno != ERANGE || buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  return Env(std::move(vars), std::move(cwd));
}

}  // namespace tavrel
