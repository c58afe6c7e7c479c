#pragma once
// Tool versions: reading one from what a tool prints, comparing and writing them, and finding
// the newest installed version inside a tool manager's tree (base/<tool>/<major.minor.patch>/
// [bin/]<exe>), before the person's PATH knows about it.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

/// major.minor.patch, ordered in that order.
struct ToolVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const ToolVersion&) const = default;
};

/// The version on the first line that begins "Version:" (else "GitVersion:"), one leading "v"
/// dropped and cut at the first blank, "(", "+" or "-"; none without such a line.
std::optional<ToolVersion> tool_version_from_output(std::string_view text);

/// Exactly three dot-separated runs of digits (each may begin with one "+") that fit 32 bits.
std::optional<ToolVersion> parse_version_triple(std::string_view text);

/// "major.minor.patch".
std::string version_text(const ToolVersion& version);

/// Whether a tool manager's folder name is the tool's: equal, or ending in "-" and the name.
bool tool_dir_matches(std::string_view tool, std::string_view folder);

/// A version folder: its name's version and its path.
std::optional<std::pair<ToolVersion, std::filesystem::path>> versioned_dir(
    const std::filesystem::directory_entry& entry);

/// The executable in "bin", else directly in the version folder; only files count (links
/// followed).
std::optional<std::pair<ToolVersion, std::filesystem::path>> tool_executable_in(
    std::string_view exe, const ToolVersion& version, const std::filesystem::path& folder);

/// The greatest version folder of a tool folder (real folders only) that holds the executable;
/// the last listed wins among equals; none when unreadable or empty.
std::optional<std::pair<ToolVersion, std::filesystem::path>> newest_tool_version(
    const std::filesystem::path& tool_folder, std::string_view exe);

}  // namespace tavrel
