#pragma once
// The desktop program's file operations on the system: private folders and files, whole-file
// replacement through a unique temporary, session locks, and reading files that another
// process of the session may have left. files_posix.cpp and files_win.cpp implement it. Every
// file is made (a lock, a log, a held file, a whole file) only in a folder of this person
// (`check_private_dir`), judged at the making: elsewhere the error names the file and why.

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::desktop {

/// Whether a replaced file is flushed to the disk before its rename (settings and state files)
/// or not (the runtime folder's request and task files, which live in memory anyway).
enum class Durability { kSynced, kVolatile };

/// Creates `dir` and its missing parents, the new ones readable only by the person (0700), and
/// gives it only when it is a folder of this person (`check_private_dir`), whoever made it. The
/// error text names the folder and the system's reason, or why it is not this person's.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

/// Opens `file` for appending (created 0600 when missing, a final link not followed) in a folder
/// of this person.
std::expected<std::FILE*, std::string> open_private_append(const std::filesystem::path& file);

/// Replaces `path` with `bytes` as a whole: writes a new temporary beside it named
/// PATH.XXXXXX.tmp (exclusive, no link followed, 0600), flushes it to the disk for
/// `kSynced`, and renames it over `path`. Nothing is written into a folder that is not this
/// person's (`check_private_dir`: the error says why). A failure removes the temporary and leaves
/// `path` as it was; the text is the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       Durability durability);

/// How old a temporary must be before it is taken for one an interrupted write left.
inline constexpr std::chrono::minutes kLeftoverTemporaryAge{1};

/// Removes the temporaries that an interrupted `write_file_atomically` left in `dir`
/// (NAME.XXXXXX.tmp files of this person, untouched for `kLeftoverTemporaryAge` and held by no
/// writer: on POSIX a writer holds its temporary locked until it is renamed); anything else
/// stays, a write going on in another process among it.
void remove_leftover_temporaries(const std::filesystem::path& dir);

/// A held exclusive lock on a file; released when the object goes (or the process ends).
class SessionLock {
 public:
  SessionLock() = default;
  explicit SessionLock(std::intptr_t handle) : handle_(handle) {}
  SessionLock(SessionLock&& other) noexcept : handle_(other.handle_), twin_(std::move(other.twin_)) { other.handle_ = -1; }
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

  /// Holds `other` as long as this lock (the person's twin of a session lock).
  void keep_with(SessionLock other) { twin_ = std::make_unique<SessionLock>(std::move(other)); }

 private:
  std::intptr_t handle_ = -1;
  std::unique_ptr<SessionLock> twin_;
};

/// Locks `path` exclusively without waiting (opened or created 0600, never truncated, a final
/// link refused). None when another process holds it; the error, naming the file and the
/// system's reason, when the file cannot be opened or locked.
std::expected<std::optional<SessionLock>, std::string> lock_file(const std::filesystem::path& path);

/// A lock that says who holds it: taken, with `note` written into its file while it is held; or
/// held by another process, with what that holder wrote (`holders_note`, at most 64 KiB).
struct NotedLock {
  std::optional<SessionLock> lock;
  std::string holders_note;
};
/// Locks `path` as `lock_file` does, writing `note` into it once held (none: nothing is written,
/// a probe); the error names the file and the system's reason.
std::expected<NotedLock, std::string> lock_noted_file(const std::filesystem::path& path,
                                                      const std::optional<std::string>& note);

/// `lock_file` where a file that cannot be opened counts as held.
std::optional<SessionLock> try_lock_file(const std::filesystem::path& path);

/// Locks `path` exclusively (opened or created as `lock_file` does), waiting for whoever holds it
/// to let go; the error names the file and the system's reason.
std::expected<SessionLock, std::string> wait_lock_file(const std::filesystem::path& path);

/// `lock_file` tried again every few milliseconds until the lock is had or `limit` has passed:
/// none then, so that a holder that hangs holds up its waiter for `limit` at most.
std::expected<std::optional<SessionLock>, std::string> lock_file_within(const std::filesystem::path& path,
                                                                        std::chrono::milliseconds limit);

/// A file made new and held locked by this process while the object lives, which others can
/// read and probe (`look_at_held_file`). When it goes it removes the file, then lets the lock go,
/// so that a holder that ended any way but its own release leaves a file nobody holds.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  /// Replaces the file's whole content in place; the error is the system's reason.
  std::expected<void, std::string> rewrite(std::string_view bytes);
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<HeldFile, std::string> make_held_file(const std::filesystem::path& path,
                                                             std::string_view bytes);
  void release();
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

/// Makes `path` (0600, no link followed, never a file already there: the error is then "exists")
/// holding `bytes`, and holds its lock.
std::expected<HeldFile, std::string> make_held_file(const std::filesystem::path& path, std::string_view bytes);

/// What a look at a file another holder may hold finds: held, with its content (at most `most`
/// bytes); left by a holder that is gone (nobody holds its lock); or no such file of this person.
struct HeldFileLook {
  enum class State { kHeld, kLeft, kNone };
  State state = State::kNone;
  std::string content;
};
HeldFileLook look_at_held_file(const std::filesystem::path& path, std::size_t most);

/// The content of `path` when it is a regular file (no link), owned by this person and not
/// writable by group or others, in a folder of this person (`check_private_dir`); none
/// otherwise, so that a file planted by someone else, or lying where someone else can swap it,
/// is left alone. A file larger than `most` bytes is left alone too.
std::optional<std::string> read_own_file(const std::filesystem::path& path,
                                         std::size_t most = std::numeric_limits<std::size_t>::max());

/// The content of `path` (a link followed) read whole. A missing or unreadable file, and a folder
/// or another kind of file than a regular one in its place, are the error, naming the file and
/// the system's reason; never an exception.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

/// Whether `dir` is a folder of this person: a real folder (no link) owned by this person that
/// nobody else may write, each folder on the way to it owned by this person or the system and
/// writable by all only when sticky (/tmp). The one judge of the desktop's own folders (settings,
/// state, logs, runtime): the error names the folder and says why not.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

/// The download mark a browser left on `file`, as its bytes: the address it was fetched from (the
/// extended attribute user.xdg.origin.url), or on Windows the Zone.Identifier stream. None for a
/// file without one, a link or one that cannot be read; at most 64 KiB are read.
std::optional<std::string> read_download_mark(const std::filesystem::path& file);

/// Where this program is installed: the path of its executable, also after the file was
/// replaced while this process runs; none when it cannot be read.
std::optional<std::filesystem::path> own_executable();

}  // namespace tavrel::desktop
