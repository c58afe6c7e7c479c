#include "cli/src/base/store/state_file.hpp"

#include <utility>

namespace tavrel {
namespace fs = std::filesystem;

std::string state_file_write_cause(const CommandError& error) {
  std::string cause = error.message;
  if (const auto colon = cause.rfind(": "); colon != std::string::npos) cause.erase(0, colon + 2);
  return cause;
}

std::string state_file_write_failure(const fs::path& target, const CommandError& error) {
  return "cannot write " + target.string() + ": " + state_file_write_cause(error);
}

fs::path temporary_path_for(const fs::path& target, std::string_view unique) {
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / (stem + "." + std::string(unique) + ".tmp-tavrel");
}

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() { close_fd(); }

void LockFile::release() {
  release_lock_file(fd_);
  close_fd();
}

}  // namespace tavrel
