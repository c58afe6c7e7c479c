#pragma once
// A file that holds one setting (a token, a certificate path's content) named by a variable.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The kind of an operating-system file error in words ("entity not found", "permission denied").
std::string file_error_kind(int error);

/// The file's text with blanks trimmed from both ends. A file that cannot be read as UTF-8
/// text fails with exit 6 "{name} ({path}) unreadable: {kind of error}".
std::expected<std::string, CommandError> read_setting_file(std::string_view name,
                                                           const std::filesystem::path& path);

}  // namespace tavrel
