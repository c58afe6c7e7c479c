#include <charconv>
#include <csignal>
#include <filesystem>
#include <system_error>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/issues/core/agent_processes.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// How long a killed process may take to be gone before the kill counts as failed.
constexpr int kKillSettleMillis = 2000;

std::string proc_path(std::uint32_t pid, std::string_view leaf, const fs::path& root = "/proc") {
  return (root / std::to_string(pid) / leaf).string();
}

std::optional<std::string> read_link(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// A process that ends while its files are read makes the read fail (ESRCH): it is then left out.
std::optional<std::string> read_whole(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The parent pid (field 4) of a /proc/<pid>/stat line.
std::optional<std::int32_t> parent_of_stat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 >= line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);  // the state, a blank, the parent
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(blank + 1);
  std::int32_t parent = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
  return parent;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid) {
  auto stamp = process_start_stamp(pid);
  if (!stamp) return std::nullopt;
  auto executable = read_link(proc_path(pid, "exe"));
  if (!executable) return std::nullopt;
  // A process that ended between the two reads has no stamp any more.
  if (process_start_stamp(pid) != stamp) return std::nullopt;
  return ProcessIdentity{std::move(*stamp), std::move(*executable)};
}

bool force_kill(std::uint32_t pid, const ProcessIdentity& identity) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  if (pid < 2) return false;
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (handle.get() < 0) return false;
  // The pidfd holds the process: what the identity reads now is what the signal reaches.
  if (read_process_identity(pid) != identity) return false;
  if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0) return false;
  pollfd ended{handle.get(), POLLIN, 0};
  return ::poll(&ended, 1, kKillSettleMillis) > 0;
#else
  (void)pid;
  (void)identity;
  return false;
#endif
}

std::vector<ProcessEntry> list_processes(const fs::path& root) {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size() || pid == 0) continue;
    const auto stat = read_whole(proc_path(pid, "stat", root));
    const auto parent = stat ? parent_of_stat(*stat) : std::nullopt;
    if (!parent) continue;
    std::string command = read_whole(proc_path(pid, "cmdline", root)).value_or("");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    for (char& c : command)
      if (c == '\0') c = ' ';
    ProcessEntry entry;
    entry.pid = static_cast<std::int32_t>(pid);
    entry.parent = *parent;
    entry.command_line = std::move(command);
    if (auto cwd = read_link(proc_path(pid, "cwd", root))) entry.folder = fs::path(*cwd);
    table.push_back(std::move(entry));
  }
  return table;
}

}  // namespace tavrel
