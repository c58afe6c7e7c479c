#pragma once
// Small state files replaced as a whole, and the lock files that serialise their writers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// Who may read a state file.
enum class StateFileMode {
  kDefault,    // 0644 before the umask: settings and other files without secrets
  kOwnerOnly,  // 0600: files that can hold credentials
  kKeepTarget,  // the mode of the file being replaced (0644 before the umask when there is none):
                // a person's own files edited for them
};

/// The longest stem a temporary name keeps of its target's name, so that a target whose name is
/// as long as the system allows still has a temporary name beside it.
inline constexpr std::size_t kMaxTemporaryStem = 200;

/// The temporary name beside `target` for one write: the target's name with its extension (the
/// part after the last dot that is not the first character) replaced by "<unique>.tmp-tavrel",
/// e.g. "session.json" -> "session.<unique>.tmp-tavrel", ".env" -> ".env.<unique>.tmp-tavrel";
/// a stem longer than `kMaxTemporaryStem` is cut to it (between two characters).
std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                         std::string_view unique);

/// How old a temporary file must be before a later write of the same file takes it for what a
/// writer killed between its write and its rename left: a write renames its own within moments,
/// so a temporary of a writer still at work is never taken.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

/// Whether `name` is one that `temporary_path_for` gives a write of the file named `target` with a
/// unique part of the writers' own ("<pid>-<8 hexadecimal digits>").
bool is_temporary_name_of(std::string_view target, std::string_view name);

/// Removes, beside `target`, each regular file whose name `is_temporary_name_of` its name and that
/// was last written more than `kStaleTemporaryAge` ago (no link is followed); failures are let go.
/// The writes of this file call it after their own rename.
void remove_stale_temporaries_of(const std::filesystem::path& target);

/// Replaces `target` atomically with `bytes`: missing folders are created (mode 0700), the bytes
/// go to a temporary file beside the target that only this writer uses, are synced to the disk
/// and renamed over the target, then the folder is synced where it can be (best effort, never a
/// failure). Readers see the old or the new content, never a part. Fails with exit code 1 and
/// "<path>: <system error text>" naming the folder that could not be made or the target as the
/// caller gave it (never the temporary file); after a failure the target is unchanged and no
/// temporary file is left behind. An ending signal removes the temporary file of a write in
/// progress, and a write removes the temporaries of its file older than `kStaleTemporaryAge` (a
/// killed writer's).
std::expected<void, CommandError> write_state_file(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   StateFileMode mode = StateFileMode::kDefault);

/// As `write_state_file` writes `real` (the file that a link at `shown` names), with every
/// failure that names the file naming `shown`.
std::expected<void, CommandError> write_state_file_shown_as(const std::filesystem::path& real,
                                                            const std::filesystem::path& shown,
                                                            std::string_view bytes, StateFileMode mode);

/// As `write_state_file`, with the temporary file at `temporary` (beside the target, the name a
/// file's own format gives it) instead of a name of the writer's own. It is created exclusively
/// and never through a link: a file already at that name fails the write and stays as it is.
std::expected<void, CommandError> write_state_file_via(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary,
                                                       std::string_view bytes,
                                                       StateFileMode mode = StateFileMode::kDefault);

/// The system's error text of a failure of `write_state_file` or `write_new_state_file`, without
/// the path it named.
std::string state_file_write_cause(const CommandError& error);

/// "cannot write <target>: <system error text>" for a failure of `write_state_file` or
/// `write_new_state_file`, whichever of its paths that failure named.
std::string state_file_write_failure(const std::filesystem::path& target, const CommandError& error);

/// Writes `target` only when no file is there yet, as `write_state_file` writes (whole, synced,
/// never a part visible): true when it was written, false when a file was already there, which
/// stays untouched. Fails as `write_state_file` does, leaving no temporary file behind.
std::expected<bool, CommandError> write_new_state_file(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       StateFileMode mode = StateFileMode::kDefault);

/// Lets go of a held lock file: truncates it to zero bytes and releases every lock this
/// descriptor holds. Never fails; the caller closes the descriptor afterwards.
void release_lock_file(int fd);

/// What other openers of a lock file may do while it is open (Windows; elsewhere every opener
/// may do all of it).
enum class LockSharing {
  kReadWrite,        // read and write it
  kReadWriteDelete,  // read, write, and delete or rename it
};

/// An open lock file holding an exclusive lock over the whole file (a shared one where
/// `try_share_lock_file` took it). Moving keeps the lock;
/// destruction closes the descriptor, which releases the lock without touching the content.
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  /// The open descriptor (close-on-exec), for holders that write their details into the file.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  /// Empties the file with `release_lock_file` and closes it; the object is then empty.
  void release();

 private:
  friend std::expected<LockFile, CommandError> wait_lock_file(const std::filesystem::path&,
                                                              std::chrono::milliseconds,
                                                              CommandError, StateFileMode, LockSharing);
  friend struct LockAttempt try_lock_file(const std::filesystem::path&, LockSharing);
  friend struct LockAttempt try_share_lock_file(const std::filesystem::path&);
  friend class HeldFolder;
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close_fd();

  int fd_ = -1;
  std::filesystem::path path_;
};

/// Opens (creating it and its folders when missing) the lock file at `path` and takes an
/// exclusive lock, trying again every 50 ms until `limit` has passed since the first try.
/// Fails with "<path>: <system error text>" (exit 1) when the file cannot be opened, and with
/// `busy` when the lock stays held by someone else or cannot be taken at all. `sharing` is what
/// other openers may do with the file while it is held (Windows).
std::expected<LockFile, CommandError> wait_lock_file(const std::filesystem::path& path,
                                                     std::chrono::milliseconds limit,
                                                     CommandError busy,
                                                     StateFileMode mode = StateFileMode::kDefault,
                                                     LockSharing sharing = LockSharing::kReadWrite);

/// How a non-waiting take of a lock file ended.
enum class LockTake {
  kHeld,    // this descriptor now holds the exclusive lock
  kBusy,    // another open file holds it
  kNoLock,  // the file could not be opened or locked for another reason
};

/// The outcome of `try_lock_file`: the held lock, or why there is none (with the system's text).
struct LockAttempt {
  LockTake take = LockTake::kNoLock;
  std::optional<LockFile> lock;
  std::string error;
};

/// Opens the lock file at `path` (created owner-only when missing, never truncated; the folder
/// must exist) and takes the exclusive lock without waiting: held, busy when another holder has
/// it, no lock on any other failure.
LockAttempt try_lock_file(const std::filesystem::path& path, LockSharing sharing = LockSharing::kReadWrite);

/// As `try_lock_file`, a shared lock: any number of holders may share it at once, and while one
/// does, `try_lock_file` of the file finds it busy. For a mark that many runs may hold together
/// ("some run is at work"), let go by the system when its holder dies.
LockAttempt try_share_lock_file(const std::filesystem::path& path);

/// An exclusive lock held on a folder, which leaves nothing in the folder once let go (a
/// checkout's `git status` stays as it was). Destruction lets it go.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend struct FolderLockAttempt try_lock_folder(const std::filesystem::path&);
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  void let_go();

  std::intptr_t handle_ = -1;  // the folder's descriptor (POSIX) or its lock file's handle (Windows)
};

/// The outcome of `try_lock_folder`, as `LockAttempt` is of `try_lock_file`.
struct FolderLockAttempt {
  LockTake take = LockTake::kNoLock;
  std::optional<FolderLock> lock;
  std::string error;
};

/// Takes the exclusive lock of the folder at `folder` without waiting: held, busy when another
/// holder has it, no lock when the folder cannot be opened or locked. On POSIX systems the lock
/// is taken on the folder's own descriptor; on Windows it is the file ".tavrel-folder.lock" in the
/// folder, held open and shared with no one (every logon session meets it), which the system
/// removes when it is let go.
FolderLockAttempt try_lock_folder(const std::filesystem::path& folder);

/// Takes a lock with `take` (one try that does not wait, its error text set where it fails),
/// trying again every 50 ms while another holder has it, until `limit` has passed since the
/// first try; `waiting`, when given, is called once, at the first try that finds it held. Gives
/// the last try's outcome: held, still busy at the limit, or no lock at all.
LockTake wait_for_lock(const std::function<LockTake(std::string& error)>& take, std::chrono::milliseconds limit,
                       const std::function<void()>& waiting, std::string& error);

/// `try_lock_folder` of `folder`, waited for as `wait_for_lock` waits: the lock; "cannot lock
/// <folder>: <system error text>" (exit 1) when the folder cannot be locked at all; `busy` when
/// another holder keeps it past `limit`.
std::expected<FolderLock, CommandError> wait_lock_folder(const std::filesystem::path& folder,
                                                         std::chrono::milliseconds limit, CommandError busy,
                                                         const std::function<void()>& waiting = {});

/// Replaces the whole content of a held lock file with `text` (its holder's details); a write
/// interrupted by a signal is retried. Failures are let go: the lock stays held.
void replace_lock_content(const LockFile& lock, std::string_view text);

/// The content of the lock file at `path` while another open file holds its exclusive lock, as a
/// shared non-waiting probe finds it; none when the file is missing, unreadable or not held.
std::optional<std::string> read_held_lock_file(const std::filesystem::path& path);

/// Why `append_line_cutting_torn_tail` wrote nothing.
struct LockedAppendError {
  /// What the append was doing when it failed.
  enum class Step { folder, open, write };
  bool busy = false;          ///< the lock stayed held past the wait
  std::string text;           ///< the system's error text otherwise
  Step step = Step::write;  ///< making the folders, opening the file, or anything after
};

/// Whether a last line without its "\n" is a whole record (given its bytes), so that it is kept.
using WholeTail = std::function<bool(std::string_view tail)>;
/// A tail longer than this is kept without being judged: what cannot be read cheaply is not cut.
inline constexpr long long kMaxJudgedTail = 16ll << 20;

/// Appends `line` (which ends with "\n") to the file at `path` under its exclusive lock, waiting
/// for the lock at most `wait`. Missing folders are made. A tail without a final "\n" is closed
/// with a "\n" when `whole` says it is a record (or it is too long to judge), and cut back to the
/// last "\n" otherwise (a writer that died mid-line), so the new line never joins it; a file
/// reached through a symbolic link is never cut, its tail is closed instead. The line (with that
/// "\n") goes out in one write; with `durable` the file is then synced to the disk.
std::expected<void, LockedAppendError> append_line_cutting_torn_tail(const std::filesystem::path& path,
                                                                     std::string_view line, const WholeTail& whole,
                                                                     std::chrono::milliseconds wait, bool durable);

}  // namespace tavrel
