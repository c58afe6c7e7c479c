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
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// Where a path leads now, as the system would take it: absolute (a relative path taken from this
/// process's folder), each link on the way followed before a ".." after it is taken, as far as the
/// path exists; the rest as written, its dots taken out. Only `resolve_place` makes one, so every
/// judgement of where a tool call's path leads compares resolved places, never a path's text.
class ResolvedPlace {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  friend ResolvedPlace resolve_place(const std::filesystem::path& path);
  explicit ResolvedPlace(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// The place `path` leads to now.
ResolvedPlace resolve_place(const std::filesystem::path& path);

/// The configuration, state, runtime ("$XDG_RUNTIME_DIR/tavrel") and device SSH ("~/.ssh/tavrel",
/// the device's key for the lab) folders of `env` that are set, each where it leads now.
std::vector<ResolvedPlace> program_folders(const Env& env);

/// One path argument of a tool call.
struct NamedToolPath {
  std::string argument;
  std::string value;
};

/// The refusal (exit 2) of `named.value` when `real`, the place the file or folder it names leads
/// to, is one of `folders` or lies below one, name by name: "<tool>: <argument> <quoted value> lies inside this
/// program's own folders (configuration, state, runtime or SSH keys), which a tool call may not name".
std::optional<CommandError> tool_path_refusal(std::string_view tool, const NamedToolPath& named,
                                              const ResolvedPlace& real, const std::vector<ResolvedPlace>& folders);

/// The refusal of `named.value` judged by where it leads now (a relative value taken from this
/// process's folder): what the MCP server asks before a call runs.
std::optional<CommandError> tool_path_refusal(std::string_view tool, const NamedToolPath& named,
                                              const std::vector<ResolvedPlace>& folders);

/// The path arguments of the tool call that runs while it lives (one at a time in a process).
class ToolCallPaths {
 public:
  ToolCallPaths(std::string tool, std::vector<ResolvedPlace> folders, std::vector<NamedToolPath> named);
  ~ToolCallPaths();
  ToolCallPaths(const ToolCallPaths&) = delete;
  ToolCallPaths& operator=(const ToolCallPaths&) = delete;

  /// The refusal of a file opened at `path` (as its opener was given it) that the system names
  /// `real` (its links resolved), when the running tool call named that path; none outside a tool call.
  static std::optional<CommandError> refusal_of_opened(const std::filesystem::path& path,
                                                       const std::filesystem::path& real);

 private:
  std::string tool_;
  std::vector<ResolvedPlace> folders_;
  std::vector<NamedToolPath> named_;
};

}  // namespace tavrel
