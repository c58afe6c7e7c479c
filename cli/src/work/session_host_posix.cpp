#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/src/work/session_host.hpp"

namespace tavrel {

bool process_is_elevated(const Env& env) {
  if (::geteuid() != ::getuid()) return true;
  // A root shell of its own is the person's own login; root reached from a person's login
  // through sudo or pkexec is the elevation the session refuses.
  return ::geteuid() == 0 && (env.get_nonempty("SUDO_UID") || env.get_nonempty("PKEXEC_UID"));
}

SessionLock::SessionLock(SessionLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SessionLock::~SessionLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<SessionLock, std::string> lock_file_exclusive(const std::filesystem::path& file,
                                                            bool& busy) {
  busy = false;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // flock belongs to the open file, not the process: closing this descriptor releases it, and
  // a second open in the same process is refused like any other holder.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    busy = error == EWOULDBLOCK;
    return std::unexpected(std::string(std::strerror(error)));
  }
  return SessionLock(fd);
}

}  // namespace tavrel
