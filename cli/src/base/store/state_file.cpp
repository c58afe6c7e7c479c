/*
 * Words write failures, waits for locks, names temporary files and sweeps away old ones.
 * temporary_path_for alone fixes the shape of a temporary's name; is_temporary_name_of derives its
 * test from it, and the sweep removes only what passes that test. wait_lock_folder runs single
 * tries through wait_for_lock. A lock object owns one descriptor or handle, -1 when it has none,
 * and hands it on when moved.
 */
#include "cli/src/base/store/state_file.hpp"

#include "cli/src/base/host/file_identity.hpp"

#include <cstdint>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavrel {
namespace fs = std::filesystem;

std::expected<void, CommandError> write_state_file(const fs::path& target, std::string_view bytes,
                                                   StateFileMode mode) {
  return write_state_file_shown_as(target, target, bytes, mode);
}

std::string state_file_write_cause(const CommandError& error) {
  std::string cause = error.message;
  // Keeps what follows the last ": ", so "cannot write a: disk full" gives "disk full"; a message
  // without one stays whole.
  if (const auto colon = cause.rfind(": "); colon != std::string::npos) cause.erase(0, colon + 2);
  return cause;
}

std::string state_file_write_failure(const fs::path& target, const CommandError& error) {
  return "cannot write " + target.string() + ": " + state_file_write_cause(error);
}

// Tries at least once, even with a limit of zero, and returns the outcome of the last try.
// `waiting` is called at most once, before the first sleep. The deadline is looked at only after a
// try, so a limit of 120 ms with quick tries ends at the fourth, near 150 ms.
LockTake wait_for_lock(const std::function<LockTake(std::string& error)>& take, std::chrono::milliseconds limit,
                       const std::function<void()>& waiting, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (bool said = false;; said = true) {
    const LockTake took = take(error);
    if (took != LockTake::kBusy || std::chrono::steady_clock::now() >= deadline) return took;
    if (!said && waiting) waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<FolderLock, CommandError> wait_lock_folder(const fs::path& folder, std::chrono::milliseconds limit,
                                                         CommandError busy, const std::function<void()>& waiting) {
  std::optional<FolderLock> held;
  std::string error;
  const LockTake took = wait_for_lock(
      [&](std::string& why) {
        FolderLockAttempt attempt = try_lock_folder(folder);
        why = std::move(attempt.error);
        // Kept outside the lambda, since wait_for_lock passes back only the outcome and the error
        // text.
        if (attempt.lock) held = std::move(attempt.lock);
        return attempt.take;
      },
      limit, waiting, error);
  if (took == LockTake::kBusy) return std::unexpected(std::move(busy));
  // Judged by the lock itself, so no outcome can lead to dereferencing an empty optional.
  if (!held) return fail(exit_code::kUnexpected, "cannot lock " + folder.string() + ": " + error);
  return std::move(*held);
}

fs::path temporary_path_for(const fs::path& target, std::string_view unique) {
  using Text = fs::path::string_type;
  const Text name = target.filename().native();
  const std::size_t dot = name.rfind(fs::path::value_type('.'));
  // "state.json" gives "state" and "a.tar.gz" gives "a.tar"; ".env" stays whole, as its only dot
  // comes first.
  Text stem = (dot == Text::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.size() > kMaxTemporaryStem) {
    // Cut between two characters: never inside a UTF-8 sequence or a UTF-16 surrogate pair.
    auto inside_a_character = [&](std::size_t at) {
      const std::uint32_t unit = static_cast<std::make_unsigned_t<fs::path::value_type>>(stem[at]);
      return sizeof(fs::path::value_type) == 1 ? (unit & 0xC0) == 0x80 : (unit >= 0xDC00 && unit <= 0xDFFF);
    };
    // Looks at the first unit to be cut off: while it continues a character, the cut moves back to
    // that character's start. A cut at the third byte of a three-byte character moves back two.
    std::size_t keep = kMaxTemporaryStem;
    while (keep > 0 && inside_a_character(keep)) --keep;
    stem.resize(keep);
  }
  fs::path temporary = target.parent_path() / fs::path(stem);
  // With `unique` "12-0a1b2c3d", "state.json" becomes "state.12-0a1b2c3d.tmp-tavrel" in the same
  // folder.
  temporary += "." + std::string(unique) + ".tmp-tavrel";
  return temporary;
}

bool is_temporary_name_of(std::string_view target, std::string_view name) {
  // The marker byte stands in for the unique part, to find the text around it: "state." and
  // ".tmp-tavrel" for "state.json".
  const std::string shape = temporary_path_for(fs::path(std::string(target)), "\x01").filename().string();
  const std::size_t mark = shape.find('\x01');
  const std::string_view prefix = std::string_view(shape).substr(0, mark);
  const std::string_view suffix = std::string_view(shape).substr(mark + 1);
  // The length test leaves at least one character between the two and keeps the subtraction below
  // from wrapping.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view unique = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dash = unique.find('-');
  // Wanted are digits, a dash and eight lowercase hex digits: "12-0a1b2c3d" has its dash at 2, and
  // 11 - 2 - 1 is 8.
  if (dash == 0 || dash == std::string_view::npos || unique.size() - dash - 1 != 8) return false;
  auto all = [](std::string_view text, auto is) {
    for (char c : text)
      if (!is(c)) return false;
    return true;
  };
  return all(unique.substr(0, dash), [](char c) { return c >= '0' && c <= '9'; }) &&
         all(unique.substr(dash + 1), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_stale_temporaries_of(const fs::path& target) {
  // A bare file name has an empty parent, which cannot be listed.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  // A younger temporary may belong to a writer still at work, so it is left alone.
  const auto before = fs::file_time_type::clock::now() - kStaleTemporaryAge;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_name_of(name, it->path().filename().string())) continue;
    std::error_code kind;
    // A link's own kind: a link (or junction) is never a temporary of this writer's.
    if (link_status(*it, kind).type() != fs::file_type::regular) continue;
    const auto written = fs::last_write_time(it->path(), kind);
    // A file whose time cannot be read is kept, and a failed removal is passed over: the sweep
    // reports nothing.
    if (!kind && written < before) fs::remove(it->path(), kind);
  }
}

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  // Without this test, assigning a lock to itself would close the descriptor it should keep.
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() { close_fd(); }

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    let_go();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() { let_go(); }

void LockFile::release() {
  // The release needs the descriptor still open, so it comes before the close.
  release_lock_file(fd_);
  close_fd();
}

}  // namespace tavrel
