#pragma once
// The folder of module sets beside a program, held open while an update writes in it (a
// `HeldFolder`): every write, read and removal is made relative to the folder this process opened
// and checked, never through its path again and never through a link inside it, so a folder
// swapped for a link after the check, or a link put inside it, leads no write elsewhere. What is
// its own: it is refused when others may write it, as the module loader refuses such a folder,
// and while it is held no other update writes in it: two programs beside one folder update one
// after the other.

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
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// A folder inside the module folder, by its plain name, and when it was last changed.
struct ModuleSubfolder {
  std::string name;
  std::int64_t changed = 0;  // nanoseconds since 1970
};

/// The module folder, open and locked. Only `hold_module_folder` makes one.
class ModuleFolder {
 public:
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
  /// The set folder `name` held with its exclusive lock, taken without waiting, for as long as
  /// the result lives: none while a running program holds the set (each holds its own set's
  /// shared lock, `hold_program_module_set`); the error when the folder cannot be opened.
  std::expected<std::optional<HeldFolder>, std::error_code> claim_unused_set(std::string_view name) const;
  /// The real folders (no link) in the folder `inside` ("" for the module folder itself).
  std::vector<ModuleSubfolder> folders(std::string_view inside) const;
  /// The names of the regular files in the folder `inside`.
  std::vector<std::string> files(std::string_view inside) const;

 private:
  friend std::expected<std::optional<ModuleFolder>, CommandError> hold_module_folder(const std::filesystem::path& bin,
                                                                                     bool make, Output& out);
  ModuleFolder(HeldFolder folder, std::filesystem::path path) : folder_(std::move(folder)), path_(std::move(path)) {}
  // The folder `inside` of the module folder, one plain name ("" for the module folder itself).
  std::expected<HeldFolder, std::error_code> inside(std::string_view inside) const;

  HeldFolder folder_;  // held and locked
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

/// Why the module loader would refuse a folder of this owner and mode (POSIX: another user's
/// but root's, or one others than its owner may write); none when it takes it, and always none
/// on Windows, where the folder's rights are its access list's.
std::optional<std::string> module_folder_not_kept(const HeldFolderStatus& status);

/// Whether a running program holds the set folder `set` (this system's form): on POSIX, its
/// exclusive lock, taken without waiting, is refused, else it is held as long as `set` is; on
/// Windows never: a running program's open module files make the set's removal fail instead.
bool module_set_in_use(HeldFolder& set);

}  // namespace tavrel
