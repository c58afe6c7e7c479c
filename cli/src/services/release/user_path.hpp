#pragma once
// On Windows the program can exist twice for one person: the stand-alone copy of an early
// installation in %LOCALAPPDATA%\Programs\tavrel and the desktop application's own copy in
// %LOCALAPPDATA%\Tavrel, the only one kept current. This retires the stand-alone copy and points
// the user's Path at the desktop application's folder. Nothing here applies elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// `LOCALAPPDATA`\Programs\tavrel and `LOCALAPPDATA`\Tavrel; none without `LOCALAPPDATA`.
std::optional<std::filesystem::path> standalone_cli_dir(const Env& env);
std::optional<std::filesystem::path> desktop_app_dir(const Env& env);
/// The desktop application's tavrel.exe, on Windows and only when it is a regular file.
std::optional<std::filesystem::path> desktop_cli_path(const Env& env, bool windows);

/// A Path entry as compared: trimmed, "%LOCALAPPDATA%" expanded, "/" made "\", trailing "\"
/// dropped, lower case.
std::string normalize_path_entry(std::string_view entry, const Env& env);
/// Whether one ";"-separated piece of `list` is `folder`, compared normalized.
bool path_list_contains(std::string_view list, const std::filesystem::path& folder, const Env& env);
/// Equal texts, ASCII letters compared without case.
bool same_path_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b);

/// The Path value without `remove` and with `add` at the end (blank pieces dropped); none when
/// that changes nothing.
std::optional<std::string> rewrite_user_path(std::string_view current, const std::filesystem::path& remove,
                                             const std::filesystem::path& add, const Env& env);

/// Retires a stand-alone tavrel.exe that shadows the desktop application's (renamed to
/// tavrel.exe.old, or tavrel.exe.<process id>.old) and rewrites the user's Path in
/// HKCU\Environment through `reg`; the texts to show the person, empty when there was nothing
/// to do (always so outside Windows). Never fails.
std::vector<std::string> add_cli_to_user_path(const Env& env, CommandRunner& runner, bool windows);

/// The desktop application's tavrel.exe when `exe` is the stand-alone copy; none otherwise.
std::optional<std::filesystem::path> shadowed_desktop_cli(const Env& env, const std::filesystem::path& exe,
                                                          bool windows);

}  // namespace tavrel
