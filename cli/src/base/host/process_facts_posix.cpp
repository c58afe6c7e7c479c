// What the host says about a program file and this process's own streams, without starting
// anything: the part of the process layer that a program which starts no child through it links.

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/src/base/host/process.hpp"

namespace tavrel {

bool is_program_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool process_stream_is_terminal(int fd) { return ::isatty(fd) == 1; }

std::size_t process_stream_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace tavrel
