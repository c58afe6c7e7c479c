#pragma once
// A folder held open while the program writes into it, for folders another party can change at
// the same time: a person's checkout with a coding agent working in it, an agent's own folders,
// the folder of modules beside the program. The folder is opened once, and every look, read,
// folder made, file created, linked, renamed or removed inside it is made relative to what was
// opened, one plain name at a time, never through a link: a folder swapped for a link (or a link
// put in place of an entry) after the look makes the act fail or land in the folder that was
// looked at, never elsewhere. On Linux a path below a held folder is opened in one step that
// refuses every link and every way out of it (`openat2` with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS),
// or, where a filter refuses that call, by a walk of one folder at a time without following a
// link; on other POSIX systems by that walk; on Windows each folder on the way is held open
// without the right to delete or rename it, no link or junction, so its path names the folder
// that was checked until it is let go.
//
// Failures are the system's error codes, with these of the generic category for what the folder
// refuses: `too_many_symbolic_link_levels` for a link (or junction) where a folder or a file was
// to be, `not_a_directory` for another kind of file where a folder was to be, `is_a_directory` for
// a folder where a file was to be read, `invalid_argument` for a name that is not one plain
// component and for a FIFO, device or socket where a file was to be read, `file_too_large` for a
// file past the cap it was read with, `file_exists` for something already where only a new entry
// may go. `held_failure_text` words them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/read_only_file.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// What an entry of a held folder is, looked at as itself: a link or junction is never followed.
enum class HeldKind { kAbsent, kFile, kFolder, kLink, kOther };

/// One entry of a held folder.
struct HeldEntry {
  std::string name;
  HeldKind kind = HeldKind::kAbsent;
  std::uint64_t size = 0;
  /// Its last content change, in nanoseconds since 1970 (negative before).
  std::int64_t modified_ns = 0;
};

/// The permissions a file or folder gets when it is made through a held folder (POSIX; on
/// Windows it takes what the folder's access list passes on).
struct HeldMode {
  std::uint32_t bits = 0644;
  /// Set whatever the umask says; otherwise the umask takes its part, as for any new file.
  bool exact = false;
  /// A file that replaces another keeps that one's permissions (`bits` when there is none).
  bool keep_replaced = false;

  /// `bits` as the umask leaves them (0644: settings and other files without secrets).
  static constexpr HeldMode plain(std::uint32_t bits = 0644) { return {bits, false, false}; }
  /// Exactly `bits` (0700 for a launcher, 0755 for the modules' folders).
  static constexpr HeldMode exactly(std::uint32_t bits) { return {bits, true, false}; }
  /// 0600 (a folder 0700) whatever the umask: what holds credentials.
  static constexpr HeldMode owner_only() { return {0600, true, false}; }
  /// The mode of the file replaced, `bits` (before the umask) for a new one: a person's files.
  static constexpr HeldMode of_replaced(std::uint32_t bits = 0644) { return {bits, false, true}; }
};

/// The permission bits a folder made with `bits` gets: search added wherever they give reading
/// (0600 gives 0700, 0644 gives 0755).
std::uint32_t held_folder_bits(std::uint32_t bits);

/// The mode of a state file of that kind, as `write_state_file` gives it.
HeldMode held_mode_of(StateFileMode mode);

/// What `make_folder` does when something is already at the name.
enum class IfThere {
  kRefuse,  ///< `file_exists`: only a folder made now is handed back
  kOpen,    ///< a real folder there is opened as it is; a link or a file is refused
};

/// The owner and permission bits of a held folder (POSIX; Windows gives the running user as 0 and
/// 0755, its rights being its access list's).
struct HeldFolderStatus {
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
};

/// Where a held folder was reached, in words, for messages only: it converts to no path a file
/// call or a child takes, so nothing is opened, written, removed or handed on by it again; every
/// act in the folder goes through the held folder itself, where a link swapped in after the hold
/// is never followed.
class HeldPlace {
 public:
  HeldPlace() = default;
  explicit HeldPlace(std::filesystem::path path) : path_(std::move(path)) {}

  /// The words of the place, as the path it was reached by reads.
  std::string string() const { return path_.string(); }
  /// The words of `relative` inside it (a name, or names joined by '/').
  HeldPlace operator/(const std::filesystem::path& relative) const { return HeldPlace(path_ / relative); }
  bool empty() const { return path_.empty(); }
  bool operator==(const HeldPlace&) const = default;
  auto operator<=>(const HeldPlace&) const = default;

 private:
  std::filesystem::path path_;
};

/// Why the path of a held folder may be handed on to be opened by it again, where the open folder
/// cannot go: a child's working folder or argument, a removal an ending signal makes. Each names a
/// folder no other party can change between the hold and the use.
enum class OwnFolder {
  /// A folder of the person's own that no agent works in: the source folder under their home a
  /// checkout is filled in before it is moved below, into a place an agent may share.
  kPersonsOwn,
  /// A folder this run made owner-only for itself under a name nobody can guess
  /// (`PrivateFolder`).
  kRunsPrivate,
};

/// A folder, open, and everything done inside it relative to it. Only `hold_folder` and the
/// calls of another held folder make one. Moving keeps what is held; destruction lets it go (and
/// the lock `try_lock` took).
class HeldFolder {
 public:
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  /// The path it was reached by, in words for messages (`HeldPlace`).
  const HeldPlace& path() const { return place_; }
  /// The path it was reached by, to be opened by it again, for the reason `why` names: the one
  /// road back from a held folder to a path (tests/raw_roads lists its callers).
  const std::filesystem::path& own_path(OwnFolder why) const;

  /// The held folder's own identity (device and inode, or volume and file index), which stays
  /// when the folder is moved or reached by another path; none when the system does not say.
  std::optional<FileIdentity> identity() const;
  /// Its owner and permissions, as the open folder has them now.
  std::expected<HeldFolderStatus, std::error_code> status() const;
  /// Sets its permission bits (POSIX; nothing on Windows).
  std::error_code set_mode(std::uint32_t bits) const;

  /// The folder `name` inside it, opened without following a link: `too_many_symbolic_link_levels`
  /// for a link there, `not_a_directory` for another kind of file, the system's `no such file or
  /// directory` when nothing is there.
  std::expected<HeldFolder, std::error_code> folder(std::string_view name) const;
  /// As `folder`, but a link at `name` is followed as the system follows it, so the folder held
  /// may lie elsewhere: for a reader whose caller lets a link in there, never for a write that
  /// must stay inside. What lies below the folder it gives is again reached without links.
  std::expected<HeldFolder, std::error_code> folder_following_link(std::string_view name) const;
  /// The folder `relative` below it ('/'-separated plain parts; empty or "." is this folder
  /// again), every folder on the way a real folder inside this one: a link anywhere on the way
  /// is refused, and so are an absolute path and a ".." part (`invalid_argument`), before
  /// anything is opened.
  std::expected<HeldFolder, std::error_code> folder_below(const std::filesystem::path& relative) const;
  /// Makes the folder `name` inside it with `mode` and hands it over held. Something already
  /// there is `file_exists` with `IfThere::kRefuse`; with `IfThere::kOpen` a real folder there is
  /// opened as it is (its mode unchanged), and a link or file refused as `folder` refuses it.
  std::expected<HeldFolder, std::error_code> make_folder(std::string_view name, HeldMode mode, IfThere there) const;

  /// The entry `name` as itself; `HeldKind::kAbsent` when nothing is there.
  std::expected<HeldEntry, std::error_code> look(std::string_view name) const;
  /// Its entries ("." and ".." left out), each as itself; empty when it cannot be listed.
  std::vector<HeldEntry> entries() const;
  /// The bytes of the regular file `name`, at most `max_bytes`: a link, folder, FIFO, device or
  /// socket is refused before anything is read (nothing ever waits on a FIFO), a larger file is
  /// `file_too_large`.
  std::expected<std::string, std::error_code> read_file(std::string_view name, std::size_t max_bytes) const;
  /// The regular file `name`, open for reading at offsets while others may go on writing it: a
  /// link, folder, FIFO, device or socket is refused as `read_file` refuses it, before anything
  /// could wait on it.
  std::expected<ReadOnlyFile, std::error_code> open_file(std::string_view name) const;
  /// As `read_file`, each piece handed to `take` as it is read rather than kept.
  std::error_code read_file_pieces(std::string_view name, std::size_t max_bytes,
                                   const std::function<void(std::string_view)>& take) const;
  /// Copies the regular file `name`, at most `max_bytes`, to the same name in the held folder
  /// `into` (made there, or written over when a file stands there), refused as `read_file` refuses
  /// it. The copy keeps the file's permission bits (POSIX; never its set-id or sticky bits, and
  /// always readable by its owner, who packs it) and its time of last change, both as the open
  /// file has them: nothing is looked up by its name again. For a folder no one reads yet: the
  /// copy is not flushed to the disk.
  std::error_code copy_file_into(std::string_view name, std::size_t max_bytes, const HeldFolder& into) const;

  /// Replaces the file `name` with `bytes`, crash-safely: a temporary file of a fresh name is
  /// created in this folder exclusively (never through a link), written, flushed to the disk,
  /// renamed onto `name` (a link there is replaced as itself, never followed; a folder there
  /// refuses it), then the folder is flushed. Readers see the old or the new file, never a part;
  /// after a failure `name` is as it was and no temporary file is left. An ending signal
  /// (SIGINT, SIGTERM, SIGHUP) removes the temporary before the program ends of it, and the
  /// temporaries of `name` that a killed writer left are removed once they are older than
  /// `kStaleTemporaryAge`, so a writer still at work keeps its own.
  std::error_code replace_file(std::string_view name, std::string_view bytes, HeldMode mode) const;
  /// Puts the file `name` in place only when nothing is there: written whole as `replace_file`
  /// writes (its temporary as safe from an ending signal, a killed writer's swept the same way),
  /// then given its name in one step that never replaces an entry. False, with nothing
  /// changed and no temporary file left, when something is already there.
  std::expected<bool, std::error_code> create_new_file(std::string_view name, std::string_view bytes,
                                                       HeldMode mode) const;
  /// Creates the file `name` where nothing may be (`file_exists` otherwise), writes `bytes` and
  /// flushes them, in place: a reader may see a part, so this is for a folder no one reads yet
  /// (one being filled before it is renamed into place).
  std::error_code create_file(std::string_view name, std::string_view bytes, HeldMode mode) const;
  /// Appends `bytes` to the regular file `name` in one write, making it (with `mode`) when it is
  /// missing: a link there is refused as `read_file` refuses it, and so is anything but a regular
  /// file (a FIFO without a reader never blocks it).
  std::error_code append_file(std::string_view name, std::string_view bytes, HeldMode mode) const;
  /// Writes `bytes` over the regular file `name` as it stands, from its start, and cuts it to
  /// their length: the file itself is kept (a mount on it elsewhere, another namespace's
  /// read-only bind, keeps showing it), which a replace would not. A link there, a missing file
  /// and anything but a regular file are refused before anything is written. A reader may see a
  /// part; a writer that keeps the file's length (padding what it writes) leaves no torn file
  /// even when it dies between the write and the cut.
  std::error_code overwrite_file(std::string_view name, std::string_view bytes) const;
  /// Renames the entry `from` onto `to` inside this folder in one step, then flushes the folder.
  std::error_code rename_entry(std::string_view from, std::string_view to) const;
  /// Moves the entry `from` of this folder to `to` in the held folder `into` (this one again, or
  /// another on the same file system) in one step, only where nothing is at `to`, not even an
  /// empty folder, then flushes both: `file_exists` when something is, `operation_not_supported`
  /// where the file system cannot move without replacing or across the two (never a copy).
  std::error_code move_to_new_entry(std::string_view from, const HeldFolder& into, std::string_view to) const;
  /// Removes the entry `name`: a folder with all it holds, each entry reached from its own
  /// folder; a link is removed as itself. Missing is no error.
  std::error_code remove_entry(std::string_view name) const;

  /// Takes the exclusive lock of this folder without waiting; it is held as long as this folder
  /// is (POSIX: a `flock` on the open folder; Windows: `try_lock_folder`'s lock file in it, held
  /// open and shared with no one).
  LockTake try_lock(std::string& error);
  /// Opens the lock file `name` of this folder (created owner-only when missing, never truncated)
  /// and takes its exclusive lock without waiting, as `try_lock_file` does, but only as a regular
  /// file: a link at the name, a folder, a FIFO or a device is refused before it is locked (the
  /// open never waits), its words in `error`. The lock's path is this folder's and `name`, for
  /// messages; it is removed, if at all, through `remove_entry`.
  LockAttempt try_lock_file(std::string_view name) const;

 private:
  friend struct HeldFolderAccess;
  struct Node;
  HeldFolder(std::shared_ptr<const Node> node, std::filesystem::path path);
  // Removes the temporaries of writes of `name` (`is_temporary_name_of`) that are regular files
  // last written more than `kStaleTemporaryAge` ago: what writers killed before their rename left.
  void remove_stale_temporaries(std::string_view name) const;
  // The platform's step of `try_lock_file` for a plain name: the held lock, or none with `take`
  // and `error` saying why.
  std::optional<LockFile> lock_entry(const std::string& name, LockTake& take, std::error_code& error) const;

  std::shared_ptr<const Node> node_;  // the open folder, and on Windows the folders on its way
  // The path it was reached by: the words of `place_`, and on Windows, where every folder on its
  // way is held open unmovable, the road of each act.
  std::filesystem::path path_;
  HeldPlace place_;
  std::optional<FolderLock> lock_;  // Windows: the lock `try_lock` took
};

/// Opens the folder at `path` and holds it. `path` itself is the caller's place and is followed
/// as the system follows it (a link in it included); only what lies below it is reached without
/// links. The system's error when it cannot be opened, `not_a_directory` when it is no folder.
std::expected<HeldFolder, std::error_code> hold_folder(const std::filesystem::path& path);

/// The folder `relative` below the folder `root`: `root` is held as `hold_folder` holds it (the
/// caller's place, a checkout's root say), and every folder on the way from it is a real folder
/// inside it, reached without following a link, as `folder_below` reaches it (empty or "." is
/// `root` itself; an absolute path or a ".." part is `invalid_argument`). The one form a place
/// below a folder another party can change (a checkout, an agent's folders) is reached by: a path
/// that already leads below such a folder, given to `hold_folder`, would follow every link on its
/// way (tests/held_roots fails on one).
std::expected<HeldFolder, std::error_code> hold_folder_below(const std::filesystem::path& root,
                                                             const std::filesystem::path& relative);

/// As `hold_folder_below`, each folder on the way that is missing made there with `mode` (one
/// that stands there is opened as it is; a link or a file on the way is refused as `folder`
/// refuses it).
std::expected<HeldFolder, std::error_code> make_folder_below(const std::filesystem::path& root,
                                                             const std::filesystem::path& relative, HeldMode mode);

/// A name a held folder takes: one plain component, not "." or "..", no separator, no NUL.
bool is_plain_entry_name(std::string_view name);

/// The refusals of a held folder in words ("a link is there, and it is not followed", "it is not
/// a folder", ...), any other failure as the system words it.
std::string held_failure_text(std::error_code error);

}  // namespace tavrel
