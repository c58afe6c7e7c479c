#pragma once
// The files a tool call names. Inside a tool call an agent asks, not the person, and agents never
// handle secret values: a path argument may not lie in this program's own folders (the
// configuration, state and runtime folders, where the session, the pinned authority and the
// journals are kept, and the device's SSH folder, where its key for the lab is), links resolved. The MCP server judges each path argument before the call
// runs and keeps the call's paths for its length; the opener of a file a person names judges the
// file it opened again, so that a link swapped in meanwhile reaches nothing either.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The configuration, state, runtime ("$XDG_RUNTIME_DIR/tavrel") and device SSH ("~/.ssh/tavrel",
/// the device's key for the lab) folders of `env` that are set, each with its links resolved as
/// far as it exists.
std::vector<std::filesystem::path> program_folders(const Env& env);

/// One path argument of a tool call.
struct NamedToolPath {
  std::string argument;
  std::string value;
};

/// The refusal (exit 2) of `named.value` when `real`, the file or folder it names with its links
/// resolved, lies in one of `folders`: "<tool>: <argument> <quoted value> lies inside this
/// program's own folders (configuration, state, runtime or SSH keys), which a tool call may not name".
std::optional<CommandError> tool_path_refusal(std::string_view tool, const NamedToolPath& named,
                                              const std::filesystem::path& real,
                                              const std::vector<std::filesystem::path>& folders);

/// The refusal of `named.value` judged by where it leads now (a relative value taken from this
/// process's folder): what the MCP server asks before a call runs.
std::optional<CommandError> tool_path_refusal(std::string_view tool, const NamedToolPath& named,
                                              const std::vector<std::filesystem::path>& folders);

/// The path arguments of the tool call that runs while it lives (one at a time in a process).
class ToolCallPaths {
 public:
  ToolCallPaths(std::string tool, std::vector<std::filesystem::path> folders, std::vector<NamedToolPath> named);
  ~ToolCallPaths();
  ToolCallPaths(const ToolCallPaths&) = delete;
  ToolCallPaths& operator=(const ToolCallPaths&) = delete;

  /// The refusal of a file opened at `path` (as its opener was given it) whose links resolve to
  /// `real`, when the running tool call named that path; none outside a tool call.
  static std::optional<CommandError> refusal_of_opened(const std::filesystem::path& path,
                                                       const std::filesystem::path& real);

 private:
  std::string tool_;
  std::vector<std::filesystem::path> folders_;
  std::vector<NamedToolPath> named_;
};

}  // namespace tavrel
