/*
 * Looks up a program by path or name and starts it detached, turning a failed start into a message
 * that names the program.
 */
#include "desktop/src/ops/person_program.hpp"

#include "desktop/src/core/log.hpp"
#include "desktop/src/ops/terminal.hpp"

namespace tavrel::desktop {

// Besides the class itself, only its friends can call this, so a `PersonProgram` begins with a
// successful lookup.
std::optional<PersonProgram> PersonProgram::find(const Env& env, std::string_view name) {
  auto found = present_program(env, name);
  if (!found) return std::nullopt;
  return PersonProgram(std::move(*found));
}

std::expected<void, std::string> start_program(const PersonProgram& program, const std::vector<std::string>& args) {
  if (auto started = DetachedStarts::start_detached(program.path(), args, {}); !started) {
    return std::unexpected(program.path().string() + " could not be started: " + started.error());
  }
  // The program alone: its words may carry a login.
  log_line("started " + program.path().string());
  return {};
}

}  // namespace tavrel::desktop
