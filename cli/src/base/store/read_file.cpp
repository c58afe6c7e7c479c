// Reading a file that the person named: a regular file only, through the one opener of such files.

#include "cli/src/base/store/read_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "cli/src/base/store/person_file.hpp"

namespace tavrel {

std::expected<std::string, FileReadError> read_named_file_text(const std::filesystem::path& named,
                                                               std::size_t max_bytes) {
  auto path = person_path(named);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_named_file_text(*path, max_bytes);
}

std::expected<PersonPath, FileReadError> person_path(const std::filesystem::path& named) {
  if (named.native().find('\0') != std::filesystem::path::string_type::npos)
    return std::unexpected(FileReadError{EINVAL, named.string() + ": not a file name"});
  return PersonPath(named);
}

std::expected<std::string, FileReadError> read_named_file_text(const PersonPath& named, std::size_t max_bytes) {
  const std::filesystem::path& path = named.path_;
  const auto failure = [&path](int error) {
    return std::unexpected(FileReadError{error, path.string() + ": " + std::strerror(error)});
  };
  // A missing file keeps its own number: several readers take it for no file at all.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found)
    return failure(ec ? ec.default_error_condition().value() : ENOENT);
  // A pipe, a device or a socket would be read without end or wait for a writer: the opener
  // refuses them, naming the kind, before anything waits.
  auto file = open_person_file(path);
  if (!file) {
    const bool folder = std::filesystem::is_directory(path, ec);
    return std::unexpected(FileReadError{folder ? EISDIR : EINVAL, file.error().message});
  }
  if (file->size() > max_bytes) return failure(EFBIG);
  std::string text(static_cast<std::size_t>(file->size()), '\0');
  if (!text.empty() && !file->read_at(0, text.size(), text.data())) return failure(EIO);
  return text;
}

std::expected<std::string, FileReadError> read_handed_file_whole(const std::filesystem::path& path) {
  const auto failure = [&path](int error) {
    return std::unexpected(FileReadError{error, path.string() + ": " + std::strerror(error)});
  };
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return failure(ec.default_error_condition().value());
  if (std::filesystem::is_directory(status)) return failure(EISDIR);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(errno == 0 ? EACCES : errno);
  std::string bytes;
  std::error_code size_error;
  if (std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, size_error);
    if (!size_error) bytes.reserve(static_cast<std::size_t>(size));
  }
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return failure(EIO);
  return bytes;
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
