/*
 * Hands the open handle from one ReadOnlyFile to another, leaving -1 behind so that the moved-from
 * object's destructor does not close it too.
 */
#include "cli/src/base/store/read_only_file.hpp"

#include <utility>

namespace tavrel {

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_), device_(other.device_), inode_(other.inode_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    // The old handle must go before it is overwritten.
    close();
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

}  // namespace tavrel
