// Exclusive creation with mode 0600 through open(2).

#include "cli/src/vm/images/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrel {

std::optional<std::string> write_new_owner_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  std::optional<std::string> failure;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? std::error_code(errno, std::generic_category()).message() : "failed to write whole buffer";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return failure;
}

void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
  if (std::fflush(file) != 0) return;
  ::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace tavrel

namespace tavrel {

std::optional<std::string> sync_to_disk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  std::optional<std::string> failure;
  if (::fsync(fd) != 0) failure = std::error_code(errno, std::generic_category()).message();
  ::close(fd);
  return failure;
}

}  // namespace tavrel

namespace tavrel {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace tavrel
