// The Windows form of reading the program's small files whole, with wide paths.

#include "cli/src/base/store/read_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tavrel {
namespace {

std::unexpected<FileReadError> read_error(const std::filesystem::path& path, int error) {
  return std::unexpected(FileReadError{error, path.string() + ": " + std::strerror(error)});
}

}  // namespace

bool FileReadError::missing() const { return error == ENOENT || error == ENOTDIR; }

std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
  // A folder cannot be opened as a file here; name it as such, as the POSIX form does.
  std::error_code ec;
  // A failed check also yields false here, so a missing file goes on to the open, which reports
  // its own error number.
  if (std::filesystem::is_directory(path, ec)) return read_error(path, EISDIR);
  int fd = -1;
  // Binary mode keeps "\r\n" and a Ctrl-Z byte as they are in the file, and _SH_DENYNO lets other
  // processes go on reading and writing it meanwhile. The call returns its error number directly,
  // so errno is not consulted.
  if (const errno_t opened = ::_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT,
                                         _SH_DENYNO, 0);
      opened != 0) {
    return read_error(path, opened);
  }
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) {
    const int error = errno;
    ::_close(fd);
    return read_error(path, error);
  }
  // Folders were answered above, so what is refused here is another kind, such as a pipe or a
  // device.
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return read_error(path, EINVAL);
  }
  std::string text;
  char buf[65536];
  while (true) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      const int error = errno;
      ::_close(fd);
      return read_error(path, error);
    }
    if (n == 0) break;
    // Checked before appending, so `text` never exceeds the cap: with a cap of 3, a 7-byte file
    // read in one go gives 0 + 7 > 3 and EFBIG.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::_close(fd);
      return read_error(path, EFBIG);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::_close(fd);
  return text;
}

std::optional<std::string> secret_file_mode_warning(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tavrel
