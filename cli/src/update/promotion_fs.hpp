#pragma once
// The file operations of a promotion, behind one small interface: the real one works on the
// disk (every write flushed, every publishing rename followed by a flush of the folder, nothing
// beside the binary followed through a link); a watched one reports each operation that changes
// the disk, so a test can stop a promotion after any of them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel {

/// What a path's own metadata says (a link is not followed).
enum class EntryKind { kMissing, kRegular, kOther };

/// A look at a path: its kind, its permission bits for a regular file, or the error.
struct EntryStatus {
  EntryKind kind = EntryKind::kMissing;
  unsigned mode = 0;
  std::error_code error;
};

/// How a new file gets its permission bits: exactly `bits`, or `bits` less the umask.
struct CreateMode {
  unsigned bits = 0644;
  bool exact = false;
};

/// The operations. The changing ones (create, rename, link, remove) are the ones a crash can
/// fall between.
class PromotionFs {
 public:
  virtual ~PromotionFs() = default;
  /// The path's own metadata.
  virtual EntryStatus status(const std::filesystem::path& path) = 0;
  /// The whole content of a regular file, never through a link.
  virtual std::expected<std::string, std::error_code> read(const std::filesystem::path& path) = 0;
  /// The SHA-256 of a regular file read in pieces; none when it does not exist.
  virtual std::expected<std::optional<std::string>, std::error_code> digest(const std::filesystem::path& path) = 0;
  /// The names in a folder.
  virtual std::expected<std::vector<std::string>, std::error_code> list(const std::filesystem::path& folder) = 0;
  /// Creates `path` (failing when anything is there), writes `bytes` whole and flushes them.
  virtual std::error_code create(const std::filesystem::path& path, std::string_view bytes, CreateMode mode) = 0;
  /// Renames `from` onto `to` in one step, then flushes the folder.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  /// A second name `to` for the file `from`, then flushes the folder.
  virtual std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  /// Removes a file.
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
  /// Asks the system to delete `path` at the next restart (only Windows does).
  virtual void delete_at_restart(const std::filesystem::path& path) = 0;
  /// Whether this process may add and rename files in `folder`: the error that says why not.
  virtual std::error_code check_writable(const std::filesystem::path& folder) = 0;
  /// Whether something is mounted onto `path` (a file bind-mounted over the program), which no
  /// rename can replace. Only Linux tells; elsewhere false.
  virtual bool is_mount_point(const std::filesystem::path&) { return false; }
};

/// Whether `mountinfo` (the text of /proc/self/mountinfo) lists a mount at the absolute `path`;
/// its mount points are read with their octal escapes ("\040" for a space) undone.
bool mountinfo_lists(std::string_view mountinfo, const std::filesystem::path& path);

/// The error of a write that accepted nothing ("failed to write whole buffer").
std::error_code short_write_error();

/// The disk.
PromotionFs& disk_promotion_fs();

/// Forwards to another one and, after every changing operation that it carried out (whether it
/// succeeded or not), calls the watcher with its number (from 1) and a short description.
class WatchedFs : public PromotionFs {
 public:
  using Watcher = std::function<void(std::size_t number, const std::string& what)>;
  WatchedFs(PromotionFs& inner, Watcher watcher) : inner_(inner), watcher_(std::move(watcher)) {}

  EntryStatus status(const std::filesystem::path& path) override { return inner_.status(path); }
  std::expected<std::string, std::error_code> read(const std::filesystem::path& path) override {
    return inner_.read(path);
  }
  std::expected<std::optional<std::string>, std::error_code> digest(const std::filesystem::path& path) override {
    return inner_.digest(path);
  }
  std::expected<std::vector<std::string>, std::error_code> list(const std::filesystem::path& folder) override {
    return inner_.list(folder);
  }
  std::error_code create(const std::filesystem::path& path, std::string_view bytes, CreateMode mode) override;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code remove(const std::filesystem::path& path) override;
  void delete_at_restart(const std::filesystem::path& path) override { inner_.delete_at_restart(path); }
  std::error_code check_writable(const std::filesystem::path& folder) override { return inner_.check_writable(folder); }
  bool is_mount_point(const std::filesystem::path& path) override { return inner_.is_mount_point(path); }

  /// How many changing operations ran.
  std::size_t count() const { return count_; }

 private:
  std::error_code done(std::error_code result, std::string what);

  PromotionFs& inner_;
  Watcher watcher_;
  std::size_t count_ = 0;
};

}  // namespace tavrel
