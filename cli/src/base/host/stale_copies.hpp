#pragma once
// Leftovers of a self-update: the replaced binary is moved aside as "<stem>.old" (then ".old.1",
// ".old.2", ...) because a running executable can't always be deleted; the next start removes them.

#include <filesystem>
#include <optional>

namespace tavrel {

/// The first backup name of binary `binary`: its last extension replaced by "old"
/// ("tavrel.exe" → "tavrel.old", "tavrel" → "tavrel.old").
std::filesystem::path backup_binary_path(const std::filesystem::path& binary);

/// Removes "<stem>.old" and "<stem>.old.<digits>" beside `binary`; never fails, reports nothing.
void remove_stale_old_binaries(const std::filesystem::path& binary);

/// The running executable's path, when the system can tell it.
std::optional<std::filesystem::path> running_executable();

}  // namespace tavrel
