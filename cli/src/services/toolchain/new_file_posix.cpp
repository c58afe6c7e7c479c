// A new file through open(2) with O_EXCL: it never replaces one that appeared meanwhile.

#include "cli/src/services/toolchain/toolchain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrel::toolchain {

// Returns no value on success, otherwise the message of the first failure; a file cut short by a
// failed write stays on disk.
std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  std::optional<std::string> failure;
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if 4 of 10 go, the next call sends 6 from offset 4.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? std::error_code(errno, std::generic_category()).message() : "the file took no more bytes";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a late write error, but an earlier message is kept.
  if (::close(fd) != 0 && !failure) failure = std::error_code(errno, std::generic_category()).message();
  return failure;
}

}  // namespace tavrel::toolchain
