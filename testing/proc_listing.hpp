#pragma once
// This machine's processes as /proc lists them, read as a test looks at them: a process may end
// between the listing and the read of one of its files, and then its file reads as the empty
// text. (A standard stream throws there: the read of a vanished process's file fails with ESRCH.)

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel::testing {

// The whole of a file under /proc, or "" where it cannot be read (the process is gone).
inline std::string read_proc_file(const std::filesystem::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

struct ListedProcess {
  std::string pid;
  std::filesystem::path folder;
  // One of its files ("cmdline", "stat", "environ"), "" once it is gone.
  std::string file(std::string_view name) const { return read_proc_file(folder / name); }
};

// Every process /proc lists now.
inline std::vector<ListedProcess> listed_processes() {
  std::vector<ListedProcess> listed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    listed.push_back({std::move(pid), it->path()});
  }
  return listed;
}

}  // namespace tavrel::testing
