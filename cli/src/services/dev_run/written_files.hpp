#pragma once
// The configuration files development runs write into a person's checkout (".env" and the
// like, the toolchain's pins): a digest of what the runs last wrote at each path is kept in the
// configuration folder's "dev-written", so a run replaces only its own file and never one the
// person changed or made.

#include <filesystem>
#include <string_view>

namespace tavrel {

/// The folder "dev-written" of the configuration folder.
std::filesystem::path dev_written_dir(const std::filesystem::path& config_dir);

/// True when a run may write `text` at `path`: nothing is there, it already holds `text`, or it
/// holds exactly what the runs last wrote there; a file from before the digests were kept counts
/// as the runs' own when its first line holds `marker` (empty: never). False for anything else, a
/// file of the person's own, and for a link or a file that cannot be read.
bool may_replace_written_file(const std::filesystem::path& config_dir, const std::filesystem::path& path,
                              std::string_view text, std::string_view marker);

/// Remembers `text` as what the runs last wrote at `path`. A failure is not reported: the next
/// run then takes the file for the person's and keeps it, which loses nothing.
void remember_written_file(const std::filesystem::path& config_dir, const std::filesystem::path& path,
                           std::string_view text);

}  // namespace tavrel
