// Exclusive creation with mode 0600 through open(2).

#include "cli/src/vm/images/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrel {

// Creates the file and writes through one descriptor. Because of O_EXCL, a name that is already
// taken, even by a dangling link, fails the open, so existing content is never touched.
std::optional<std::string> write_new_owner_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  std::optional<std::string> failure;
  std::size_t done = 0;
  // One write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at
  // offset 4 with 6 left. Empty input skips the loop and leaves an empty file.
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
  // The kernel can only start on bytes it already holds, so the stdio buffer is handed over first.
  if (std::fflush(file) != 0) return;
  ::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace tavrel

namespace tavrel {

std::optional<std::string> sync_to_disk(const std::filesystem::path& path) {
  // Reading rights are enough for fsync, and a folder can't be opened for writing, so this mode
  // serves both.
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

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool single_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

std::expected<OpenedImageFile, std::string> open_image_file(const std::filesystem::path& path, bool keep) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_text(error));
    }
    // The check uses the open descriptor, not the path, so the file judged is the one returned.
    // With a second hard link, writes would show under the other name too.
    if (keep && single_regular(st)) {
      // The descriptor blocks again for what follows: a regular file never waited on anyway.
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // "r+b" keeps the content. From here the stream owns the descriptor, and the caller's fclose
      // closes both.
      std::FILE* file = ::fdopen(fd, "r+b");
      if (!file) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(system_text(error));
      }
      return OpenedImageFile{file, static_cast<std::uint64_t>(st.st_size)};
    }
    ::close(fd);
  } else if (errno != ENOENT && errno != ELOOP && errno != EISDIR && errno != ENXIO) {
    return std::unexpected(system_text(errno));
  }
  // Whatever stands there is not the file to keep: it goes as itself, never through it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  // O_EXCL fails if something took the name again after the unlink.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::FILE* file = ::fdopen(fd, "r+b");
  if (!file) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text(error));
  }
  return OpenedImageFile{file, 0};
}

std::optional<std::string> set_open_file_length(std::FILE* file, std::uint64_t length) {
  // Bytes still buffered could otherwise be written after the cut and lengthen the file again.
  if (std::fflush(file) != 0) return system_text(errno);
  if (::ftruncate(::fileno(file), static_cast<off_t>(length)) != 0) return system_text(errno);
  return std::nullopt;
}

// The mask 07555 clears just the three write bits: 0644 becomes 0444, and 0755 becomes 0555.
std::optional<std::string> make_read_only_no_follow(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return system_text(errno);
  std::optional<std::string> failure;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failure = system_text(errno);
  } else if (!single_regular(st)) {
    failure = "it is not a file of its own";
  } else if (::fchmod(fd, st.st_mode & 07555) != 0) {
    failure = system_text(errno);
  }
  ::close(fd);
  return failure;
}

bool is_single_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself, so a link gives false, as does a missing path.
  return ::lstat(path.c_str(), &st) == 0 && single_regular(st);
}

}  // namespace tavrel
