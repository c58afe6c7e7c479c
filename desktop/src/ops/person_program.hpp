#pragma once
// A program of the person's that the desktop starts for them (a terminal, a code editor, a
// database tool): only one of its choosers can name one, and only such a program is started for
// the person, detached, outliving the desktop. Nothing else can hand `start_program` a path or a
// name of its own, this program's own command line among them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/child.hpp"

namespace tavrel::desktop {

struct TerminalChoice;
struct FoundDbTool;

/// A program one of the choosers found: a full path naming a file, or a bare name found on the
/// snapshot's search path.
class PersonProgram {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PersonProgram(std::filesystem::path path) : path_(std::move(path)) {}
  // The program `name` names when it is present (`present_program`).
  static std::optional<PersonProgram> find(const Env& env, std::string_view name);
  friend std::optional<TerminalChoice> choose_terminal(const Env& env, bool windows);
  friend std::vector<FoundDbTool> find_db_tools(const Env& env, bool windows);
  friend std::optional<PersonProgram> find_workspace_editor(const Env& env, std::string_view how);
  std::filesystem::path path_;
};

/// Starts a program of the person's with `args`, detached and not waited for, with this
/// process's environment, logged as "started PROGRAM"; a start that fails says
/// "PROGRAM could not be started: " and the system's reason.
std::expected<void, std::string> start_program(const PersonProgram& program, const std::vector<std::string>& args);

}  // namespace tavrel::desktop
