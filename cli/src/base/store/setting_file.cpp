/*
 * Reads a one-value text file and turns each failure into a single message naming the setting, the
 * path and the kind of error.
 */
#include "cli/src/base/store/setting_file.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::string file_error_kind(int error) {
  switch (error) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case EFBIG: return "file too large";
    // Other errors take the system library's words, which can differ between platforms.
    default: return std::generic_category().message(error);
  }
}

std::expected<std::string, CommandError> read_setting_file(std::string_view name,
                                                           const std::filesystem::path& path) {
  auto unreadable = [&](const std::string& kind) {
    return fail(exit_code::kIncomplete, fmt::format("{} ({}) unreadable: {}", name, path.string(), kind));
  };
  auto text = read_file_text(path);
  if (!text) return unreadable(file_error_kind(text.error().error));
  // The whole text is checked, blanks included, before anything is trimmed.
  if (!is_valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
  // A file of nothing but blanks succeeds with an empty string, so callers must handle that
  // themselves.
  return std::string(trim_unicode_space(*text));
}

}  // namespace tavrel
