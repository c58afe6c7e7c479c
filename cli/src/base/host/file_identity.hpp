#pragma once
// What the file system says of a file without reading it: enough to tell that it is unchanged
// since it was last looked at.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel {

/// What a directory entry is, a link not followed.
enum class FileKind { kRegular, kDirectory, kLink, kOther };

/// A file's size, times and place, the link itself when the path is one.
struct FileIdentity {
  std::uint64_t size = 0;
  /// Nanoseconds since 1970 (Windows: since 1601) of the last content change and the last
  /// change of any kind (which no program can set back).
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  FileKind kind = FileKind::kRegular;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The system's fully resolved form of an existing `path`: absolute, every link followed, and on
/// Windows the extended-length form with the letter case the file system keeps, so every way of
/// writing one folder's path gives one text. The system's error when it cannot be resolved.
std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& error);

/// The identity of `path`, not following a final link; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

/// True when `path` itself, not followed, is a symbolic link or a junction (on Windows a
/// reparse point whose tag marks a name surrogate; `file_identity` calls every reparse point a
/// link). False when it is neither or cannot be looked at.
bool is_link_or_junction(const std::filesystem::path& path);

/// The status of `path` itself, a final link not followed, where a symbolic link and a Windows
/// junction (any name-surrogate reparse point) both read as `file_type::symlink`. The standard
/// library's `symlink_status` follows junctions on Windows, so a look at a path that must not go
/// through a link asks this one instead (a source check keeps it the only one). The error is set
/// as the standard library sets it (nothing there: `file_type::not_found` and the error).
std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& error);

/// `link_status` of a listed entry; on POSIX the type the listing already read.
std::filesystem::file_status link_status(const std::filesystem::directory_entry& entry, std::error_code& error);

/// Whether a status `link_status` gave is a link or junction.
inline bool is_link(const std::filesystem::file_status& status) {
  return status.type() == std::filesystem::file_type::symlink;
}

/// Removes `path` and, when it is a real folder, everything below it, as the standard library's
/// `remove_all` does, except that no link or junction is ever followed: one is removed as itself,
/// so a link placed in a tree takes nothing outside it along (the standard library's Windows form
/// follows junctions). Nothing there is no error. The number removed, as `remove_all` counts.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& error);

/// A folder itself: no link, junction or other reparse point. The standard library's status
/// follows junctions on Windows, so a "real folder" check made with it lets one through; this
/// one looks as `file_identity` does. False when the path cannot be looked at.
inline bool is_real_directory(const std::filesystem::path& path) {
  const auto seen = file_identity(path);
  return seen && seen->kind == FileKind::kDirectory;
}

/// A plain file itself, in the same sense as `is_real_directory`.
inline bool is_real_file(const std::filesystem::path& path) {
  const auto seen = file_identity(path);
  return seen && seen->kind == FileKind::kRegular;
}

/// Looks at many files named below one folder by relative '/'-separated names (as git lists
/// them), each folder on the way opened once and each file looked at relative to its folder:
/// one look per file where `file_identity(root / name)` walks the whole path.
class FilesBelow {
 public:
  /// `root` itself is taken as it is; nothing is opened yet.
  explicit FilesBelow(const std::filesystem::path& root);
  ~FilesBelow();
  FilesBelow(const FilesBelow&) = delete;
  FilesBelow& operator=(const FilesBelow&) = delete;

  /// The identity of `root / name`, each folder below `root` a real folder (no link followed).
  /// None when a folder on the way is a link or no folder, a part is empty, "." or "..", the
  /// file cannot be looked at, or this platform looks no faster than `file_identity`: the
  /// caller then asks `file_identity` and resolves the path itself.
  std::optional<FileIdentity> look(std::string_view name);

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};

/// `FilesBelow::look` of each of `names`, shared out in runs among a few threads when there
/// are thousands: a listing's files are looked at in a fraction of one thread's time.
std::vector<std::optional<FileIdentity>> look_files_below(const std::filesystem::path& root,
                                                          const std::vector<std::string_view>& names);

/// The present time on the clock that `changed_ns` is read on.
std::int64_t file_clock_now_ns();

}  // namespace tavrel
