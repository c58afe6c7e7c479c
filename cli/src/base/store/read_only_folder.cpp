#include "cli/src/base/store/read_only_folder.hpp"

#include <utility>

namespace tavrel {

ReadOnlyFolder::ReadOnlyFolder(ReadOnlyFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

ReadOnlyFolder& ReadOnlyFolder::operator=(ReadOnlyFolder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadOnlyFolder::~ReadOnlyFolder() { close(); }

bool is_plain_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

}  // namespace tavrel
