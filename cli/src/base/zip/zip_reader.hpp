#pragma once
// Reading zip archives: the entries in the archive's order, each with its name checked as a
// relative path that stays inside the folder it is unpacked into, and each entry's data
// decompressed (stored or deflate) and checked against its CRC-32. libzip lives in the zip module
// beside the program (libtavrel_zip.so), opened when the first archive is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// One entry of a zip archive's directory.
struct ZipEntry {
  /// The name as the archive's directory stores it, NUL bytes included.
  std::string name;
  /// The name as a relative path inside the unpack folder; none when the name is unsafe.
  std::optional<std::filesystem::path> path;
  /// True when the name ends with "/" or "\" (a folder entry).
  bool folder = false;
  /// The entry's position in the archive.
  std::uint64_t index = 0;
};

/// The relative path a zip entry's name stands for: its components split at "/" and "\",
/// empty and "." components dropped. None for an empty name, an absolute one ("/x", "\x", a
/// drive letter such as "C:"), a NUL byte, a ":" anywhere, or a ".." component.
std::optional<std::filesystem::path> zip_entry_path(std::string_view name);

/// What one archive may unpack in all, by default: a small archive can stand for any amount.
inline constexpr std::uint64_t kZipMaxUnpackedBytes = std::uint64_t{1} << 30;

/// An open zip archive.
class ZipArchive {
 public:
  /// Opens `file` and reads its directory; fails with the reason ("the zip module could not be
  /// loaded: …" when the module beside the program is missing). The entries extracted from it
  /// may hold `max_unpacked` bytes in all.
  static std::expected<ZipArchive, std::string> open(const std::filesystem::path& file,
                                                     std::uint64_t max_unpacked = kZipMaxUnpackedBytes);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  /// The entries, in the archive's order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  /// Writes `entry`'s data, decompressed, to `target` (replacing a file there); fails with the
  /// reason when the data cannot be read, is encrypted, does not match its CRC-32, takes the
  /// archive past what it may unpack ("… unpacks to more than N bytes") or the file cannot be
  /// written. A failed extract leaves no `target`.
  std::expected<void, std::string> extract(const ZipEntry& entry, const std::filesystem::path& target);

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> handle, std::vector<ZipEntry> entries, std::uint64_t max_unpacked);
  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
  std::uint64_t max_unpacked_ = 0;
  std::uint64_t left_ = 0;
};

}  // namespace tavrel
