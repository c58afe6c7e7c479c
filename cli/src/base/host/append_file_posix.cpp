#include "cli/src/base/host/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel {

std::expected<void, AppendError> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        AppendLinks links, unsigned new_file_mode) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  // Without O_NONBLOCK a FIFO at the path would hold the open until a reader came.
  if (links == AppendLinks::kRefuse) flags |= O_NOFOLLOW | O_NONBLOCK;
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(new_file_mode));
  if (fd < 0) return std::unexpected(AppendError{errno == ENXIO ? EINVAL : errno, true});
  if (links == AppendLinks::kRefuse) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(AppendError{EINVAL, true});
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that takes nothing would loop for ever; call it a full disk.
      error = put < 0 ? errno : ENOSPC;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(AppendError{error, false});
  return {};
}

}  // namespace tavrel
