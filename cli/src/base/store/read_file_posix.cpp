/*
 * Reads a small file whole through one descriptor and builds the warning for a secret file others
 * may read. The reader opens first and then checks kind and content on that same descriptor, so a
 * name swapped meanwhile changes nothing. Failures after the open close the descriptor before
 * returning an error that carries the system's number.
 */
#include "cli/src/base/store/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavrel {
namespace {

std::unexpected<FileReadError> read_error(const std::filesystem::path& path, int error) {
  return std::unexpected(FileReadError{error, path.string() + ": " + std::strerror(error)});
}

}  // namespace

// ENOTDIR counts too: in "file/below", where "file" is a regular file, nothing can exist.
bool FileReadError::missing() const { return error == ENOENT || error == ENOTDIR; }

std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
  // O_NONBLOCK lets the open of a FIFO with no writer return at once, so the kind check below can
  // refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return read_error(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    return read_error(path, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return read_error(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::string text;
  // The size is only a hint for the allocation, held to the cap; the loop reads to the real end.
  text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return read_error(path, error);
    }
    if (n == 0) break;
    // Counts bytes really read, so a file that grows after fstat still meets the cap; exactly
    // `max_bytes` passes.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return read_error(path, EFBIG);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> secret_file_mode_warning(const std::filesystem::path& path) {
  // The mode of what a read gets, so through a link to the file itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // The command is shown to be pasted: a path a shell would split or expand goes in quotes.
  const std::string shown = path.string();
  // Without "./", chmod would take a name such as "-x" for an option.
  std::string word = shown.starts_with('-') ? std::string("./") : std::string();
  word += shown;
  if (shown.empty() || shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:@%,") !=
                           std::string::npos) {
    std::string in_quotes(1, '\'');
    // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : word) in_quotes += c == '\'' ? std::string("'\\''") : std::string(1, c);
    in_quotes += '\'';
    word = std::move(in_quotes);
  }
  return shown + " can be read by others than its owner (mode " + mode + "): chmod 600 " + word;
}

}  // namespace tavrel
