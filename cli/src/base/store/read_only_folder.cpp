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

}  // namespace tavrel
