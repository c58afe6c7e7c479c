// Reading a file that the person named, which may be a pipe as well as a regular file.

#include "cli/src/base/store/read_file.hpp"

#include <cerrno>
#include <cstdlib>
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

namespace {

// The pieces' buffer. It grows by realloc: a line longer than a piece is neither filled ahead of
// its bytes nor copied on each doubling (a large block moves by remapping its pages), so one long
// line costs about its own size, once.
class PieceBuffer {
 public:
  ~PieceBuffer() { std::free(data_); }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool resize(std::size_t size) {
    char* grown = static_cast<char*>(std::realloc(data_, size));
    if (!grown) return false;
    data_ = grown;
    size_ = size;
    return true;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

bool read_file_in_line_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take) {
  std::error_code ec;
  // Opening a pipe would wait for a writer.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Pieces small enough to stay in the processor's cache while they are looked at; a piece ends
  // at a line end, the rest moves to the front for the next one.
  PieceBuffer buffer;
  if (!buffer.resize(std::size_t{256} << 10)) return false;
  std::size_t held = 0;
  while (file) {
    // One line longer than a piece; no memory for it is a file that cannot be read to its end.
    if (held == buffer.size() && !buffer.resize(buffer.size() * 2)) return false;
    file.read(buffer.data() + held, static_cast<std::streamsize>(buffer.size() - held));
    const auto got = static_cast<std::size_t>(file.gcount());
    // What was held before holds no line end: only the new bytes are searched.
    const std::size_t found = std::string_view(buffer.data() + held, got).rfind('\n');
    held += got;
    if (found == std::string_view::npos) continue;
    const std::size_t last = held - got + found;
    if (!take(std::string_view(buffer.data(), last + 1))) return false;
    held -= last + 1;
    std::memmove(buffer.data(), buffer.data() + last + 1, held);
  }
  if (file.bad()) return false;
  return take(std::string_view(buffer.data(), held));
}

}  // namespace tavrel
