/*
 * Reads a small file whole into a string and hands failures back as errno values, which the second
 * function turns into text with the path in front.
 */
#include "cli/src/machine/file_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::machine_detail {

namespace {
// Credentials files are a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxFileBytes = 1u << 20;
}  // namespace

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // On Linux a folder can be opened read-only, so it is caught here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(EISDIR);
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk: exactly 1 MiB passes, one byte more gives EFBIG.
    if (bytes.size() > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return bytes;
}

std::string file_error_text(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::generic_category().message(error);
}

}  // namespace tavrel::machine_detail
