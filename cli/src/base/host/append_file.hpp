#pragma once
// Appending to a shared text file (journals, Git's exclusion list): one write call per append on
// a descriptor opened for appending, so that lines of processes writing at the same time do not
// interleave.

#include <expected>
#include <filesystem>
#include <string_view>

namespace tavrel {

/// Whether a link at the file's path may be followed. `kRefuse` also takes a regular file only:
/// a FIFO, a device or a socket there is refused without waiting on it.
enum class AppendLinks { kFollow, kRefuse };

/// Why an append failed: the system's error number, and whether the file could not even be opened.
struct AppendError {
  int error = 0;
  bool at_open = false;
};

/// The mode a missing file is created with (POSIX permission bits; Windows ignores them).
inline constexpr unsigned kAppendDefaultMode = 0644;

/// Appends `bytes` to `path` (created with `new_file_mode`, 0644 by default, when missing; never
/// inherited by children). With `AppendLinks::kRefuse` a link at the path is an error rather
/// than redirecting the write (ELOOP), and so is anything but a regular file (EINVAL), found
/// without waiting for a reader of a FIFO. Fails with the system's error number (a missing folder, no
/// rights, a full disk).
std::expected<void, AppendError> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        AppendLinks links = AppendLinks::kFollow,
                                        unsigned new_file_mode = kAppendDefaultMode);

}  // namespace tavrel
