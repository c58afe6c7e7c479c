#pragma once
// The folder of module sets beside a program, held open while an update writes in it. Every
// write, read and removal is made relative to the folder this process opened and checked, never
// through its path again and never through a link inside it, so a folder swapped for a link
// after the check, or a link put inside it, leads no write elsewhere. While it is held no other
// update writes in it: two programs beside one folder update one after the other.

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// A folder inside the module folder, by its plain name, and when it was last changed.
struct ModuleSubfolder {
  std::string name;
  std::int64_t changed = 0;  // nanoseconds since 1970 (POSIX) or the system's file time (Windows)
};

/// The module folder, open and locked. Only `hold_module_folder` makes one.
class ModuleFolder {
 public:
  ModuleFolder(ModuleFolder&& other) noexcept;
  ModuleFolder& operator=(ModuleFolder&& other) noexcept;
  ModuleFolder(const ModuleFolder&) = delete;
  ModuleFolder& operator=(const ModuleFolder&) = delete;
  ~ModuleFolder();

  /// The path it was opened by, for messages.
  const std::filesystem::path& path() const { return path_; }

  /// The SHA-256 (hex) of the regular file `name` in the folder `inside`; none when it is
  /// missing, is no regular file or cannot be read.
  std::optional<std::string> file_digest(std::string_view inside, std::string_view name) const;
  /// The text of the regular file `name` in the folder `inside` (at most `max_bytes`); none when
  /// it is missing, is no regular file, is larger or cannot be read.
  std::optional<std::string> read_file(std::string_view inside, std::string_view name, std::size_t max_bytes) const;
  /// Removes the entry `name` of the module folder, a folder with all it holds; a link is
  /// removed as itself. Missing is no error.
  std::error_code remove_entry(std::string_view name) const;
  /// Makes the folder `name` in the module folder, mode 0755 whatever the umask; something
  /// already there is an error.
  std::error_code make_folder(std::string_view name) const;
  /// Creates the file `name` in the folder `inside` (nothing may be there), mode 0755, writes
  /// `bytes` whole and flushes them.
  std::error_code create_file(std::string_view inside, std::string_view name, std::string_view bytes) const;
  /// Renames the entry `from` of the module folder onto `to` in one step, then flushes the folder.
  std::error_code rename_entry(std::string_view from, std::string_view to) const;
  /// Replaces the file `name` in the folder `inside` with `text` whole (a new file renamed onto
  /// it), making `inside` first when it is missing.
  std::error_code replace_file(std::string_view inside, std::string_view name, std::string_view text) const;
  /// The real folders (no link) in the folder `inside` ("" for the module folder itself).
  std::vector<ModuleSubfolder> folders(std::string_view inside) const;
  /// The names of the regular files in the folder `inside`.
  std::vector<std::string> files(std::string_view inside) const;

 private:
  friend std::expected<std::optional<ModuleFolder>, CommandError> hold_module_folder(const std::filesystem::path& bin,
                                                                                     bool make, Output& out);
  ModuleFolder(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void close();

  std::intptr_t handle_ = -1;  // the folder's descriptor (POSIX) or handle (Windows)
  std::optional<FolderLock> lock_;  // Windows: the folder's lock (POSIX locks the descriptor)
  std::filesystem::path path_;
};

/// The module folder beside `bin` ("<bin's folder>/tavrel-modules"), opened without following a
/// link, checked, and locked: none when it is missing and `make` is false; made (mode 0755) when
/// missing and `make` is true. Refused, with nothing changed, when it is a link or no folder, and
/// on POSIX systems when it belongs to another user (root excepted) or others than its owner may
/// write it, as the module loader refuses such a folder. While another update holds it, the call
/// waits for it (a step says so) up to ten minutes.
std::expected<std::optional<ModuleFolder>, CommandError> hold_module_folder(const std::filesystem::path& bin, bool make,
                                                                            Output& out);

/// For the two systems' forms of `hold_module_folder`: the refusal "<folder> <why>: nothing was
/// changed", with the next step, and the wait for the folder's lock, `try_take` tried every 50 ms
/// (its text the system's reason when it gives `LockTake::kNoLock`).
CommandError module_folder_refusal(const std::filesystem::path& folder, const std::string& why);
std::expected<void, CommandError> wait_for_module_folder(const std::filesystem::path& folder, Output& out,
                                                         const std::function<LockTake(std::string&)>& try_take);

}  // namespace tavrel
