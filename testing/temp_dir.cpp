#include "testing/temp_dir.hpp"

#include "testing/build_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(std::string_view what, const fs::path& path, int error) {
  throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// A folder of the kit's own under `parent`, made when missing; its name holds a space, so that
// every run proves that the program and the tests quote the paths they hand on.
fs::path spaced_folder(const fs::path& parent, const std::string& name) {
  const fs::path folder = name == "." ? parent : parent / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  return folder;
}

// $TMPDIR lets CI move test files to a fast or roomy disk; otherwise they stay inside the
// build tree, where a failed run leaves them for inspection and a clean build removes them.
// Either way the root's path holds a space: a $TMPDIR that has none gets a folder that has one
// (of the same length as the build tree's, so that socket paths stay as short as they were).
fs::path base_folder() {
  const char* tmpdir = std::getenv("TMPDIR");  // test process, not the program under test
  if (tmpdir != nullptr && *tmpdir != '\0') {
    const fs::path given(tmpdir);
    return given.string().find(' ') != std::string::npos ? spaced_folder(given, ".") : spaced_folder(given, "test tmp");
  }
  return spaced_folder(fs::path(binary_dir()), "test tmp");
}

// Whether a user other than the owner may search `folder` and every folder above it.
bool others_may_enter(const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  for (fs::path at = real;; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path() || !at.has_relative_path()) return true;
  }
}

// The fallbacks are a folder of this user's own, with a space in its name, under the system's
// shared temporary folders; one another user made, or a link, is passed over.
std::optional<fs::path> shared_fallback(const fs::path& system) {
  const fs::path folder = system / ("tavrel tests-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return std::nullopt;
  if ((info.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0) return std::nullopt;
  return folder;
}

fs::path base_open_to_others() {
  const fs::path base = base_folder();
  if (others_may_enter(base)) return base;
  for (const char* system : {"/var/tmp", "/tmp"})
    if (auto folder = shared_fallback(system); folder && others_may_enter(*folder)) return *folder;
  throw std::runtime_error("no folder that other users may enter: " + base.string() +
                           ", /var/tmp and /tmp are shut to them");
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(base_folder(), prefix) {}

TempDir TempDir::open_to_others(std::string_view prefix) {
  TempDir made(base_open_to_others(), prefix);
  if (::chmod(made.path_.c_str(), 0755) != 0) throw_errno("cannot chmod", made.path_, errno);
  return made;
}

TempDir::TempDir(const fs::path& base, std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw_errno("cannot create", pattern, errno);
  path_ = fs::path(buffer.data());
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // A test may have taken write or search rights away from a folder to provoke a failure;
  // give them back and try again so nothing is left behind.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::file(std::string_view relative) const { return path_ / fs::path(relative); }

fs::path TempDir::mkdir(std::string_view relative) const {
  fs::path target = file(relative);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw std::runtime_error("cannot create " + target.string() + ": " + ec.message());
  return target;
}

fs::path TempDir::write(std::string_view relative, std::string_view content, unsigned mode) const {
  fs::path target = file(relative);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + target.parent_path().string() + ": " +
                                     ec.message());
  }
  {
    std::ofstream stream(target, std::ios::binary | std::ios::trunc);
    if (!stream) throw_errno("cannot open", target, errno);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    stream.close();
    if (!stream) throw_errno("cannot write", target, errno);
  }
  set_mode(relative, mode);
  return target;
}

std::string TempDir::read(std::string_view relative) const {
  fs::path target = file(relative);
  std::ifstream stream(target, std::ios::binary);
  if (!stream) throw_errno("cannot open", target, errno);
  std::ostringstream content;
  content << stream.rdbuf();
  if (stream.bad()) throw_errno("cannot read", target, errno);
  return content.str();
}

bool TempDir::exists(std::string_view relative) const {
  struct stat info {};
  return ::lstat(file(relative).c_str(), &info) == 0;
}

unsigned TempDir::mode(std::string_view relative) const {
  fs::path target = file(relative);
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) throw_errno("cannot stat", target, errno);
  return static_cast<unsigned>(info.st_mode) & 07777U;
}

void TempDir::set_mode(std::string_view relative, unsigned mode) const {
  fs::path target = file(relative);
  if (::chmod(target.c_str(), static_cast<mode_t>(mode)) != 0) throw_errno("cannot chmod", target, errno);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tavrel::testing
