// The module folder on POSIX systems: one descriptor opened without following a link, every
// entry reached from it by the *at calls with O_NOFOLLOW, and the lock taken on it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/update/module_folder.hpp"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name the folder's entries may have: one plain component, never a way out of it.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The folder `inside` of the folder `at` ("" for `at` itself), never through a link.
int open_inside(int at, std::string_view inside) {
  if (inside.empty()) return ::fcntl(at, F_DUPFD_CLOEXEC, 0);
  if (!plain_name(inside)) {
    errno = EINVAL;
    return -1;
  }
  return ::openat(at, std::string(inside).c_str(), kFolderFlags);
}

// A regular file in it, opened for reading without waiting on anything else.
int open_regular_at(int at, std::string_view name) {
  if (!plain_name(name)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::openat(at, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Removes `name` in the folder `at`; a folder's entries first, each reached from its folder.
std::error_code remove_at(int at, const std::string& name) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code() : last_error();
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(at, name.c_str(), 0) == 0 ? std::error_code() : last_error();
  const int fd = ::openat(at, name.c_str(), kFolderFlags);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return last_error();
  }
  std::error_code error;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  for (const std::string& entry : names)
    if (auto removed = remove_at(::dirfd(dir), entry); removed && !error) error = removed;
  ::closedir(dir);
  if (error) return error;
  return ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code() : last_error();
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? last_error() : std::make_error_code(std::errc::no_space_on_device);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads an open file in pieces, `take` given each; false on a read error or past `max_bytes`.
template <class Take>
bool read_pieces(int fd, std::size_t max_bytes, Take&& take) {
  char buffer[1 << 16];
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    total += static_cast<std::size_t>(n);
    if (total > max_bytes) return false;
    take(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// Owned by this user or root, and written by nobody else: what the loader takes modules from.
std::optional<std::string> why_not_kept(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("may be written by others than its owner (mode ") + mode + ")";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<ModuleFolder>, CommandError> hold_module_folder(const fs::path& bin, bool make, Output& out) {
  const fs::path program_folder = bin.has_parent_path() ? bin.parent_path() : fs::path(".");
  const std::string name = fs::path(program_module_set_folder({})).parent_path().string();
  const fs::path folder = program_folder / name;
  const Fd parent(::open(program_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return std::unexpected(new_command_error(exit_code::kPathUnreachable, program_folder.string() + ": " + last_error().message()));
  bool made = false;
  int fd = ::openat(parent.fd, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT) {
    if (!make) return std::optional<ModuleFolder>();
    // Made for this user alone until it is held and its mode set.
    const bool refused = ::mkdirat(parent.fd, name.c_str(), 0700) != 0;
    if (refused && errno != EEXIST)
      return std::unexpected(new_command_error(exit_code::kPathUnreachable, folder.string() + ": " + last_error().message()));
    made = !refused;
    fd = ::openat(parent.fd, name.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    const std::error_code error = last_error();
    struct stat st {};
    if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(module_folder_refusal(folder, "is a link: the modules are not written through it"));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(module_folder_refusal(folder, "is not a folder"));
    }
    return std::unexpected(new_command_error(exit_code::kPathUnreachable, folder.string() + ": " + error.message()));
  }
  ModuleFolder held(fd, folder);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(new_command_error(exit_code::kPathUnreachable, folder.string() + ": " + last_error().message()));
  if (made && st.st_uid == ::geteuid() && ::fchmod(fd, 0755) == 0) st.st_mode = (st.st_mode & ~07777) | 0755;
  if (auto why = why_not_kept(st)) return std::unexpected(module_folder_refusal(folder, *why));
  TAVREL_TRY_VOID(wait_for_module_folder(folder, out, [fd](std::string& error) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTake::kHeld;
    if (errno == EWOULDBLOCK || errno == EINTR) return LockTake::kBusy;
    error = last_error().message();
    return LockTake::kNoLock;
  }));
  return std::optional<ModuleFolder>(std::move(held));
}

void ModuleFolder::close() {
  // Closing the descriptor lets go of its lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::optional<std::string> ModuleFolder::read_file(std::string_view inside, std::string_view name,
                                                   std::size_t max_bytes) const {
  const Fd folder(open_inside(static_cast<int>(handle_), inside));
  if (folder.fd < 0) return std::nullopt;
  const Fd file(open_regular_at(folder.fd, name));
  if (file.fd < 0) return std::nullopt;
  std::string text;
  if (!read_pieces(file.fd, max_bytes, [&](std::string_view piece) { text.append(piece); })) return std::nullopt;
  return text;
}

std::optional<std::string> ModuleFolder::file_digest(std::string_view inside, std::string_view name) const {
  const Fd folder(open_inside(static_cast<int>(handle_), inside));
  if (folder.fd < 0) return std::nullopt;
  const Fd file(open_regular_at(folder.fd, name));
  if (file.fd < 0) return std::nullopt;
  Sha256Stream hash;
  if (!read_pieces(file.fd, SIZE_MAX, [&](std::string_view piece) { hash.update(piece); })) return std::nullopt;
  const auto sum = hash.finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

std::error_code ModuleFolder::remove_entry(std::string_view name) const {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  return remove_at(static_cast<int>(handle_), std::string(name));
}

std::error_code ModuleFolder::make_folder(std::string_view name) const {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  const int at = static_cast<int>(handle_);
  if (::mkdirat(at, std::string(name).c_str(), 0700) != 0) return last_error();
  const Fd made(::openat(at, std::string(name).c_str(), kFolderFlags));
  if (made.fd < 0 || ::fchmod(made.fd, 0755) != 0) return last_error();
  return {};
}

std::error_code ModuleFolder::create_file(std::string_view inside, std::string_view name, std::string_view bytes) const {
  const Fd folder(open_inside(static_cast<int>(handle_), inside));
  if (folder.fd < 0) return last_error();
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  const Fd file(::openat(folder.fd, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (file.fd < 0) return last_error();
  if (::fchmod(file.fd, 0755) != 0) return last_error();
  if (auto error = write_all(file.fd, bytes)) return error;
  if (::fsync(file.fd) != 0) return last_error();
  return {};
}

std::error_code ModuleFolder::rename_entry(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return std::make_error_code(std::errc::invalid_argument);
  const int at = static_cast<int>(handle_);
  if (::renameat(at, std::string(from).c_str(), at, std::string(to).c_str()) != 0) return last_error();
  if (::fsync(at) != 0 && errno != EINVAL) return last_error();
  return {};
}

std::error_code ModuleFolder::replace_file(std::string_view inside, std::string_view name, std::string_view text) const {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  if (!inside.empty()) {
    if (auto error = make_folder(inside); error && error != std::errc::file_exists) return error;
  }
  const Fd folder(open_inside(static_cast<int>(handle_), inside));
  if (folder.fd < 0) return last_error();
  const std::string temporary = "." + std::string(name) + ".new";
  (void)remove_at(folder.fd, temporary);
  {
    const Fd file(::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) return last_error();
    if (auto error = write_all(file.fd, text)) return error;
    if (::fsync(file.fd) != 0) return last_error();
  }
  if (::renameat(folder.fd, temporary.c_str(), folder.fd, std::string(name).c_str()) != 0) return last_error();
  if (::fsync(folder.fd) != 0 && errno != EINVAL) return last_error();
  return {};
}

namespace {

// Each entry of the folder `inside` of `at` with its own status (no link followed).
template <class Take>
void each_entry(int at, std::string_view inside, Take&& take) {
  const int fd = open_inside(at, inside);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    struct stat st {};
    if (name == "." || name == ".." || ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    take(std::string(name), st);
  }
  ::closedir(dir);
}

}  // namespace

std::vector<ModuleSubfolder> ModuleFolder::folders(std::string_view inside) const {
  std::vector<ModuleSubfolder> found;
  each_entry(static_cast<int>(handle_), inside, [&](std::string name, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return;
    found.push_back({std::move(name), std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec});
  });
  return found;
}

std::vector<std::string> ModuleFolder::files(std::string_view inside) const {
  std::vector<std::string> found;
  each_entry(static_cast<int>(handle_), inside, [&](std::string name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) found.push_back(std::move(name));
  });
  return found;
}

}  // namespace tavrel
