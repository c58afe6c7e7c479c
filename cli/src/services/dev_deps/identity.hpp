#pragma once
// Identity records of toolchains: what a tool answered, kept under a fingerprint of mise's
// folders so that it is asked again only when those folders change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::dev_deps {

/// SHA-256 (hex) over the seed and, per pin, mise's folder of the tool and of its version:
/// their paths, times and the tool folder's entries; none when the cache must not be used.
std::optional<std::string> toolchain_fingerprint(const std::filesystem::path& data_root, std::string_view seed,
                                                 const std::vector<std::string>& specs);

/// The identity kept in the record when its first line is the fingerprint.
std::optional<std::string> read_identity_record(const std::filesystem::path& record, std::string_view fingerprint);

/// Replaces a file of the cache with `bytes` as `write_state_file` does, so a reader sees the old
/// content or the new one. Best effort: what the cache keeps only saves work.
void replace_cache_file(const std::filesystem::path& file, std::string_view bytes);

/// Replaces the record atomically; best effort.
void write_identity_record(const std::filesystem::path& record, std::string_view fingerprint,
                           std::string_view identity);

/// The last-write time in nanoseconds since 1970 as decimal text; none before 1970 or unreadable.
std::optional<std::string> mtime_nanos_text(const std::filesystem::path& path);

}  // namespace tavrel::dev_deps
