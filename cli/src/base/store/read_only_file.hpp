#pragma once
// A regular file opened for reading at offsets through one handle, so that what is read is the
// file that was looked at, whatever takes its name meanwhile.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavrel {

/// A regular file opened for reading.
class ReadOnlyFile {
 public:
  /// Opens `path` without waiting: none when it is missing, unreadable or no regular file (a
  /// pipe, a device or a folder in its place), and, unless `follow_link`, when it is a link.
  static std::optional<ReadOnlyFile> open(const std::filesystem::path& path, bool follow_link);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  /// The size when it was opened, and which file it is (device and inode, or volume and index).
  std::uint64_t size() const { return size_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  /// Where the open file lies, its links resolved, as the system names the handle's file; none
  /// when it cannot say.
  std::optional<std::filesystem::path> real_path() const;

  /// Reads exactly `bytes` at `offset` into `into`; false on an error or an early end.
  bool read_at(std::uint64_t offset, std::size_t bytes, char* into) const;

 private:
  friend class HeldFolder;
  /// Takes an open handle over: none (and the handle closed) unless it is a regular file (and,
  /// on Windows, no reparse point).
  static std::optional<ReadOnlyFile> adopt(std::intptr_t handle);
  ReadOnlyFile(std::intptr_t handle, std::uint64_t size, std::uint64_t device, std::uint64_t inode)
      : handle_(handle), size_(size), device_(device), inode_(inode) {}
  void close();

  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0, device_ = 0, inode_ = 0;
};

}  // namespace tavrel
