#pragma once
// A private folder per test, removed with everything in it when the test is done.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::testing {

/// A fresh, empty folder (mode 0700) under $TMPDIR when set, else under the build's temp area,
/// in a root whose path holds a space ($TMPDIR itself when it has one, else its "test tmp");
/// removed recursively at destruction. Helpers take paths relative to the folder. Every helper
/// throws std::runtime_error when the file system refuses, so a test stops at the real cause.
class TempDir {
 public:
  /// Creates the folder; `prefix` starts its name (handy when a test holds several).
  explicit TempDir(std::string_view prefix = "tavrel");
  /// A fresh folder (mode 0755) that another user can enter and read: a program run under an
  /// account of its own (QEMU under libvirt's user) or a second uid a test plays. Under the usual
  /// base when every folder above that lets others search it, else under this user's own
  /// "tavrel tests-<uid>" in /var/tmp or /tmp; a private home or a 0700 TMPDIR would shut that
  /// user out before it reached the folder.
  static TempDir open_to_others(std::string_view prefix = "tavrel");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder itself (absolute).
  const std::filesystem::path& path() const { return path_; }
  /// The path of `relative` inside the folder; nothing is created.
  std::filesystem::path file(std::string_view relative) const;

  /// Creates the folder `relative` (and its parents); returns its path.
  std::filesystem::path mkdir(std::string_view relative) const;
  /// Writes `content` to `relative` (parents created), replacing any old file, then sets its
  /// permission bits to `mode`; returns the file's path.
  std::filesystem::path write(std::string_view relative, std::string_view content,
                              unsigned mode = 0644) const;
  /// The whole content of `relative`; throws when it can't be read.
  std::string read(std::string_view relative) const;
  /// Whether `relative` exists (a dangling symbolic link counts).
  bool exists(std::string_view relative) const;
  /// The permission bits (mode & 07777) of `relative`, not following a final symbolic link.
  unsigned mode(std::string_view relative) const;
  /// Sets the permission bits of `relative`.
  void set_mode(std::string_view relative, unsigned mode) const;

 private:
  TempDir(const std::filesystem::path& base, std::string_view prefix);
  std::filesystem::path path_;
};

/// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tavrel::testing
