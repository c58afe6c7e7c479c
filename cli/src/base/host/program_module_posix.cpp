#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/src/base/host/plain_sha256.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/host/program_module_place.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Owned by this user or root, and written by nobody else.
bool kept_by_owner(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes the file unless the module was opened from it.
struct Closer {
  int fd;
  bool keep = false;
  ~Closer() {
    if (!keep) ::close(fd);
  }
};

enum class Found { kMissing, kRefused, kOpened };

// Opens the module at `path` when it is there and sound, `entry` set; kRefused with `error`
// when it is there but may not be opened.
Found open_at(const ProgramModule& module, const fs::path& path, const char* symbol, ModuleBinding binding,
              void*& entry, std::string& error) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return Found::kMissing;
  const std::string shown = path.string();
  if (S_ISLNK(link.st_mode)) {
    error = module_refusal(module, shown + " is a link, not a file of this program");
    return Found::kRefused;
  }
  if (!S_ISREG(link.st_mode)) {
    error = module_refusal(module, shown + " is not a regular file");
    return Found::kRefused;
  }
  struct stat folder {};
  if (::stat(path.parent_path().c_str(), &folder) != 0 || !kept_by_owner(folder)) {
    error = module_refusal(module, shown + " is in a folder that other users may change");
    return Found::kRefused;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = module_refusal(module, shown + " cannot be read (" + std::strerror(errno) + ")");
    return Found::kRefused;
  }
  Closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = module_refusal(module, shown + " is not a regular file");
    return Found::kRefused;
  }
  if (!kept_by_owner(st)) {
    error = module_refusal(module, shown + " may be changed by other users");
    return Found::kRefused;
  }
  // The bytes hashed are the bytes opened: the open file itself is handed to the loader.
  PlainSha256 sha;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = module_refusal(module, shown + " cannot be read (" + std::strerror(errno) + ")");
      return Found::kRefused;
    }
    if (n == 0) break;
    sha.update(buffer, static_cast<std::size_t>(n));
  }
  if (!module_digest_matches(path.filename().string(), sha.hex())) {
    error = module_mismatch(module);
    return Found::kRefused;
  }
  // The loader knows a module by the name it was opened with: the file stays open, so that no
  // later module is opened under the same name and taken for this one.
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  const int when = binding == ModuleBinding::kAllAtOpen ? RTLD_NOW : RTLD_LAZY;
  void* handle = ::dlopen(opened.c_str(), when | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    error = "the " + std::string(module.name) + " module " + shown + " could not be loaded: " +
            (text != nullptr ? text : "unknown reason");
    return Found::kRefused;
  }
  closer.keep = true;
  entry = ::dlsym(handle, symbol);
  if (entry == nullptr) {
    error = module_mismatch(module);
    return Found::kRefused;
  }
  return Found::kOpened;
}

}  // namespace

std::string program_module_file(std::string_view stem) {
  return "lib" + std::string(stem) + ".so";
}

void hold_program_module_set() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const fs::path set = exe.parent_path() / program_module_set_folder(program_module_digests());
  const int fd = ::open(set.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // An update removing the set just now holds it exclusively: the set is going, and the program
  // finds its modules beside it or says which one is missing.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) ::close(fd);
  // Otherwise the descriptor stays open, and the lock held, until the process ends; no child
  // inherits it.
}

void* open_program_module(const ProgramModule& module, const char* symbol, std::string& error, ModuleBinding binding) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return open_program_module_from(ec ? fs::path() : exe.parent_path(), module, symbol, error, binding);
}

void* open_program_module_from(const fs::path& folder, const ProgramModule& module, const char* symbol,
                               std::string& error, ModuleBinding binding) {
  error.clear();
  const std::string file = program_module_file(module.stem);
  for (const fs::path& place : program_module_places(folder)) {
    void* entry = nullptr;
    switch (open_at(module, place / file, symbol, binding, entry, error)) {
      case Found::kMissing:
        continue;
      case Found::kRefused:
        return nullptr;
      case Found::kOpened:
        return entry;
    }
  }
  const fs::path beside = folder.empty() ? fs::path(file) : folder / file;
  error = module_refusal(module, "is missing: " + beside.string() + " is not there");
  return nullptr;
}

}  // namespace tavrel
