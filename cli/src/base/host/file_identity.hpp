#pragma once
// What the file system says of a file without reading it: enough to tell that it is unchanged
// since it was last looked at.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrel {

/// A file's size, times and place, the link itself when the path is one.
struct FileIdentity {
  std::uint64_t size = 0;
  /// Nanoseconds since 1970 (Windows: since 1601) of the last content change and the last
  /// change of any kind (which no program can set back).
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of `path`, not following a final link; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

/// The present time on the clock that `changed_ns` is read on.
std::int64_t file_clock_now_ns();

}  // namespace tavrel
