#pragma once
// A file that must not exist yet, written whole with owner-only access.

#include <cstdint>
#include <cstdio>
#include <expected>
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

/// An image file opened for reading and writing, and its length when it was opened.
struct OpenedImageFile {
  std::FILE* file = nullptr;
  std::uint64_t length = 0;
};

/// Opens `path` for reading and writing without following a link. With `keep`, a regular file
/// with one link is taken as it is; anything else in its place (a symbolic link, a file with
/// other hard links, a reparse point) is removed as itself, its target untouched, and a fresh
/// owner-only file made, as it is without `keep`. The system's failure text otherwise.
std::expected<OpenedImageFile, std::string> open_image_file(const std::filesystem::path& path, bool keep);

/// Sets an open file's length; none on success, else the system's failure text.
std::optional<std::string> set_open_file_length(std::FILE* file, std::uint64_t length);

/// Takes every right to write away from `path` without following a link: a link, or a file with
/// other hard links, is left as it is. None on success, else why not.
std::optional<std::string> make_read_only_no_follow(const std::filesystem::path& path);

/// True when `path` itself (not a link's target) is a regular file with one link.
bool is_single_regular_file(const std::filesystem::path& path);

}  // namespace tavrel
