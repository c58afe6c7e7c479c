#include "cli/src/base/store/person_file.hpp"

#include <system_error>

#include "cli/src/base/store/state_file.hpp"

namespace tavrel {
namespace fs = std::filesystem;

std::expected<void, CommandError> replace_person_file(const fs::path& target, std::string_view bytes) {
  auto refused = [](const fs::path& path, const std::string& why) {
    return std::unexpected(new_command_error(exit_code::kUnexpected, path.string() + ": " + why));
  };
  std::error_code ec;
  fs::path real = target;
  if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) {
    // A linked file stays linked: the file it names is the one replaced.
    real = fs::canonical(target, ec);
    if (ec) return refused(target, "a symbolic link to nothing that can be written (" + ec.message() + ")");
    if (!fs::is_regular_file(fs::status(real, ec))) return refused(target, "a symbolic link to " + real.string() + ", which is not a regular file");
  } else if (fs::exists(fs::symlink_status(target, ec)) && !fs::is_regular_file(fs::symlink_status(target, ec))) {
    return refused(target, "not a regular file");
  }
  return write_state_file(real, bytes, StateFileMode::kKeepTarget);
}

}  // namespace tavrel
