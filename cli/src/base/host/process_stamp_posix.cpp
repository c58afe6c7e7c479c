#include <charconv>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cli/src/base/host/process_stamp.hpp"

namespace tavrel {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

std::optional<std::uint64_t> start_ticks_from_proc_stat(std::string_view line) {
  // The command name (field 2) is in parentheses and may hold spaces or ')': the fields after it
  // start behind the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  int field = 2;
  std::string_view state;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 3) state = value;
    if (field == 22) {
      if (state == "Z" || state == "X" || state == "x") return std::nullopt;
      std::uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
  }
  return std::nullopt;
}

std::optional<std::string> process_start_stamp(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  auto ticks = start_ticks_from_proc_stat(line);
  if (!ticks) return std::nullopt;
  // The boot id keeps a stamp from matching a different process after a restart of the machine.
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  if (boot) std::getline(boot, boot_id);
  return boot_id.empty() ? std::to_string(*ticks) : boot_id + "-" + std::to_string(*ticks);
}

}  // namespace tavrel
