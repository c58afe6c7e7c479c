#pragma once
// Digests of large local files (the program itself, the desktop app) kept between runs by the
// file's identity, so that a listing that compares them does not read hundreds of megabytes each
// time.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel {

/// The SHA-256 (64 lower-case digits) of the regular file at `path`: the one `record` keeps for
/// the file's present identity (device, inode, size, change and modification times), else the
/// file is read, and its digest kept in `record` for the next run. None when the file cannot be
/// read. A record that is missing, unreadable, a link or damaged is passed over and written anew;
/// a failure to write it is no failure of the digest. The record holds a few files, the newest
/// first, each on one line; a path with a line break is never kept.
std::optional<std::string> remembered_sha256_file_hex(const std::filesystem::path& path,
                                                      const std::filesystem::path& record);

/// `<cache folder>/file-digests`, where the listings keep their digests.
inline constexpr const char* kFileDigestsName = "file-digests";

}  // namespace tavrel
