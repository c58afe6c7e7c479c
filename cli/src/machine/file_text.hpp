#pragma once
// Whole small files read as bytes, with the system's error number when they cannot be read.

#include <expected>
#include <filesystem>
#include <string>

namespace tavrel::machine_detail {

/// The file's bytes, or the errno of the failed open or read (EISDIR for a folder).
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

/// "<path>: <system error text>".
std::string file_error_text(const std::filesystem::path& path, int error);

}  // namespace tavrel::machine_detail
