#include "cli/src/base/output/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrel {

void FdWriter::write(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!failed_) error_ = errno;
      failed_ = true;
      return;  // EPIPE, EBADF, ...: the reader is gone; the run goes on
    }
    if (n == 0) {
      if (!failed_) error_ = EIO;
      failed_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string FdWriter::failure_text() const {
  return failed_ ? std::generic_category().message(error_) : std::string();
}

void StringWriter::write(std::string_view bytes) noexcept {
  try {
    text_.append(bytes);
  } catch (...) {
  }
}

}  // namespace tavrel
