/*
 * Opens, checks and reads regular files through POSIX descriptors. Each opened descriptor goes
 * through adopt, which either makes an object of it or closes it. Reads name their own offset, so
 * they share no file position and may come in any order.
 */
#include "cli/src/base/store/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrel {

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path, bool follow_link) {
  // Without waiting: opening a pipe to read would wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  int fd = -1;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  // Only an interrupting signal leads to another try; any other error ends here.
  if (fd < 0) return std::nullopt;
  return adopt(fd);
}

std::optional<ReadOnlyFile> ReadOnlyFile::adopt(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  struct stat st {};
  // Asked of the descriptor, not the path, so a name swapped after the open cannot change the
  // answer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ReadOnlyFile(fd, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino));
}

std::optional<std::filesystem::path> ReadOnlyFile::real_path() const {
  const std::string link = "/proc/self/fd/" + std::to_string(handle_);
  char buffer[4096];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts silently, so a completely filled buffer may hold a shortened path and is
  // refused.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

void ReadOnlyFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool ReadOnlyFile::read_at(std::uint64_t offset, std::size_t bytes, char* into) const {
  while (bytes > 0) {
    const ssize_t n = ::pread(static_cast<int>(handle_), into, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file; `into` may already hold a part.
    if (n <= 0) return false;
    into += n;
    bytes -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace tavrel
