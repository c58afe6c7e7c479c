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

bool read_file_in_line_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take) {
  std::error_code ec;
  // Opening a pipe would wait for a writer.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Pieces small enough to stay in the processor's cache while they are looked at; a piece ends
  // at a line end, the rest moves to the front for the next one.
  std::string buffer(std::size_t{256} << 10, '\0');
  std::size_t held = 0;
  while (file) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // one line longer than a piece
    file.read(buffer.data() + held, static_cast<std::streamsize>(buffer.size() - held));
    held += static_cast<std::size_t>(file.gcount());
    const std::size_t last = std::string_view(buffer.data(), held).rfind('\n');
    if (last == std::string_view::npos) continue;
    if (!take(std::string_view(buffer.data(), last + 1))) return false;
    held -= last + 1;
    std::memmove(buffer.data(), buffer.data() + last + 1, held);
  }
  if (file.bad()) return false;
  return take(std::string_view(buffer.data(), held));
}

}  // namespace tavrel
