#include "cli/src/base/host/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/usable_processors.hpp"

namespace tavrel {

namespace {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                      static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev),
                      kind_of(st.st_mode)};
}

// A folder handle good for looking up names in it and nothing else.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool is_plain_part(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& error) {
  return std::filesystem::canonical(path, error);
}

std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& error) {
  return std::filesystem::symlink_status(path, error);
}

std::filesystem::file_status link_status(const std::filesystem::directory_entry& entry, std::error_code& error) {
  namespace fs = std::filesystem;
  // The type the listing read (its d_type) needs no look at the entry again, where the listing
  // gave one: the standard library's `symlink_status` of an entry always looks, and a folder of
  // thousands of entries would cost as many system calls. The questions below answer from that
  // type; where the listing gave none, the first one looks without following a link.
  error.clear();
  if (entry.is_symlink(error)) return fs::file_status(fs::file_type::symlink);
  if (error) return fs::symlink_status(entry.path(), error);
  // No link: what the next questions follow is the entry itself.
  if (entry.is_directory(error) && !error) return fs::file_status(fs::file_type::directory);
  if (!error && entry.is_regular_file(error) && !error) return fs::file_status(fs::file_type::regular);
  // Anything else, or an entry gone since: looked at.
  return fs::symlink_status(entry.path(), error);
}

std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& error) {
  // POSIX's removal never follows a symbolic link: it unlinks the link.
  return std::filesystem::remove_all(path, error);
}

bool is_link_or_junction(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// The folders of the last name looked at, each opened from the one before it: names listed
// folder by folder open each folder once, and at most one chain is open at a time.
struct FilesBelow::Open {
  int root = -1;
  std::vector<std::string> names;
  std::vector<int> folders;
  std::string leaf;

  int top() const { return folders.empty() ? root : folders.back(); }
  void close_to(std::size_t depth) {
    while (folders.size() > depth) {
      ::close(folders.back());
      folders.pop_back();
      names.pop_back();
    }
  }
};

FilesBelow::FilesBelow(const std::filesystem::path& root) : open_(std::make_unique<Open>()) {
  open_->root = ::open(root.c_str(), kFolderFlags);
}

FilesBelow::~FilesBelow() {
  open_->close_to(0);
  if (open_->root >= 0) ::close(open_->root);
}

std::optional<FileIdentity> FilesBelow::look(std::string_view name) {
  Open& o = *open_;
  if (o.root < 0) return std::nullopt;
  const std::size_t slash = name.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (!is_plain_part(leaf)) return std::nullopt;
  // The open chain's parts this folder shares, then the rest opened one by one.
  std::size_t depth = 0;
  std::string_view rest = folder;
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!is_plain_part(part) || (end != std::string_view::npos && rest.empty())) return std::nullopt;
    if (depth < o.names.size() && o.names[depth] == part) {
      ++depth;
      continue;
    }
    o.close_to(depth);
    std::string part_text(part);
    // No link is followed: a link is no folder here.
    const int fd = ::openat(o.top(), part_text.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    o.folders.push_back(fd);
    o.names.push_back(std::move(part_text));
    ++depth;
  }
  o.close_to(depth);
  o.leaf.assign(leaf);
  struct stat st {};
  if (::fstatat(o.top(), o.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_of(st);
}

std::vector<std::optional<FileIdentity>> look_files_below(const std::filesystem::path& root,
                                                          const std::vector<std::string_view>& names) {
  std::vector<std::optional<FileIdentity>> seen(names.size());
  // A run long enough that a thread pays for itself; names of one folder mostly share a run.
  constexpr std::size_t kRun = 512;
  constexpr std::size_t kMostRuns = 4;
  // No more runs than processors this process may use: on one, a second thread only adds its
  // start and its memory to the same looks.
  std::size_t runs = std::clamp<std::size_t>(names.size() / kRun, 1, kMostRuns);
  if (runs > 1) runs = std::min<std::size_t>(runs, usable_processors());
  const std::size_t per_run = (names.size() + runs - 1) / runs;
  auto look_run = [&](std::size_t run) {
    FilesBelow below(root);
    const std::size_t end = std::min(names.size(), (run + 1) * per_run);
    for (std::size_t i = run * per_run; i < end; ++i) seen[i] = below.look(names[i]);
  };
  {
    std::vector<std::jthread> helpers;
    std::size_t run = 1;
    // A thread the system does not give leaves its runs to this one.
    try {
      for (; run < runs; ++run) helpers.push_back(guarded_thread<std::jthread>("a run of file identity looks", [&look_run, run] { look_run(run); }));
    } catch (const std::system_error&) {
    }
    for (std::size_t left = run; left < runs; ++left) look_run(left);
    look_run(0);
  }
  return seen;
}

std::int64_t file_clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

}  // namespace tavrel
