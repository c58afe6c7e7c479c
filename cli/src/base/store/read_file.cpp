// Reading a file that the person named, which may be a pipe as well as a regular file.

#include "cli/src/base/store/read_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tavrel {

std::expected<std::string, FileReadError> read_named_file_text(const std::filesystem::path& path,
                                                               std::size_t max_bytes) {
  const auto failure = [&path](int error) {
    return std::unexpected(FileReadError{error, path.string() + ": " + std::strerror(error)});
  };
  // Windows refuses to open a folder at all: name it as the reading does here.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return failure(EISDIR);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(errno != 0 ? errno : ENOENT);
  // `read` turns a failed read (a folder that took the file's place since) into the stream's bad
  // state; the stream buffer read directly would throw.
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf), in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    if (text.size() + got > max_bytes) return failure(EFBIG);
    text.append(buf, got);
  }
  if (in.bad()) return failure(errno != 0 ? errno : EIO);
  return text;
}

}  // namespace tavrel
