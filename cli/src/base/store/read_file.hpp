#pragma once
// Reading the program's own small files (settings, sessions, pins, pending records) whole.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tavrel {

/// Why a file could not be read: the system's error number and "<path>: <system error text>".
struct FileReadError {
  int error = 0;  // ENOENT for a missing file, EISDIR for a folder, EFBIG past the cap
  std::string message;
  bool missing() const;
};

/// Reads a regular file whole (up to `max_bytes`; 16 MiB by default). A folder or another kind
/// of file in its place, an unreadable file and a larger one are errors, never exceptions.
std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path,
                                                         std::size_t max_bytes = 16u << 20);

}  // namespace tavrel
