/*
 * Reads the built-in file's users section, turning a reader error into a command error naming the
 * file.
 */
#include "cli/src/services/site/try_environments.hpp"

namespace tavrel {

std::expected<devkit::Users, CommandError> builtin_try_environments() {
  auto users = devkit::read_try_users(builtin_try_file());
  if (!users) return std::unexpected(new_command_error(exit_code::kUnexpected, "portal/catalog/" + users.error()));
  return *users;
}

}  // namespace tavrel
