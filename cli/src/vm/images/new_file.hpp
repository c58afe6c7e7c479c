#pragma once
// A file that must not exist yet, written whole with owner-only access.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// Creates `path` (failing when it exists), writes all of `bytes` and closes it; none on
/// success, else the system's failure text.
std::optional<std::string> write_new_owner_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tavrel

namespace tavrel {

/// Pushes a file's or a folder's content and entries to the disk; none on success, else the
/// system's failure text.
std::optional<std::string> sync_to_disk(const std::filesystem::path& path);

/// Starts writing the given stretch of an open file to the disk without waiting for it, so that
/// a later `sync_to_disk` of a large file has little left to wait for. Only a hint: where the
/// system has no such call it does nothing.
void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length);

}  // namespace tavrel

#include <cstdio>

namespace tavrel {

/// `std::fopen` of a path in the platform's own form (wide on Windows); null on failure with
/// errno set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace tavrel
