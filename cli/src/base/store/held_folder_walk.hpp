#pragma once
// The POSIX steps of a held folder below its own calls: the open of one folder inside another,
// the walk of a relative path one folder at a time, and the one-step open that refuses every
// link on the way, which falls back to the walk. They take and give descriptors; `HeldFolder`
// is their only user but its tests, which run both roads on one table.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel::held_folder_walk {

/// The parts of `relative`, none of them empty, "." or ".."; none when it is absolute or a part
/// is not a plain name.
std::optional<std::vector<std::string>> plain_parts(const std::filesystem::path& relative);

/// The folder `name` of the open folder `at`, never through a link (close-on-exec): -1 and the
/// error as `HeldFolder::folder` words it otherwise.
int open_child_folder(int at, std::string_view name, std::error_code& error);

/// The folder `relative` below `at`, opened one folder at a time, each without following a link.
int open_folder_by_walk(int at, const std::filesystem::path& relative, std::error_code& error);

/// The folder `relative` below `at` in one `openat2` call that refuses a link or a way out
/// anywhere on the path (Linux), or by the walk where the call is missing or refused.
int open_folder_beneath(int at, const std::filesystem::path& relative, std::error_code& error);

}  // namespace tavrel::held_folder_walk
