#pragma once
// The desktop application's own copy of this program: the application's version as it answers,
// and whether the copy an update refreshes is the one the application installed beside itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// The second word of "<path> --version" when its first is "tavrel-desktop".
std::optional<std::string> read_desktop_app_version(CommandRunner& runner, const std::filesystem::path& path);

/// The desktop application's version when `binary` is the running program and the copy of the
/// CLI that the application installed beside itself (Windows only); none otherwise.
std::optional<std::string> find_desktop_app(CommandRunner& runner, const std::filesystem::path& binary,
                                            const std::filesystem::path& self, std::string_view version,
                                            bool windows);

}  // namespace tavrel
