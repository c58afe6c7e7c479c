// Owner-only secret files of the libvirt host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/src/services/hypervisor/libvirt.hpp"

namespace tavrel {

VmDone write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
  auto failed = [&](int error) {
    return fail(exit_code::kUnexpected,
                "cannot write " + path.string() + ": " + std::strerror(error));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  // An existing file keeps its mode through O_CREAT: narrow it before the secret lands.
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace tavrel
