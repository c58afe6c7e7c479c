#include "cli/src/base/store/private_folder.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "cli/src/base/host/ids.hpp"

namespace tavrel {
namespace fs = std::filesystem;

PrivateFolder::PrivateFolder(const char* prefix) {
  std::array<std::uint8_t, 12> bytes{};
  fill_os_random(bytes);
  std::string name = prefix;
  for (const std::uint8_t byte : bytes) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  std::error_code ec;
  const fs::path temporary = fs::temp_directory_path(ec);
  if (ec) return;
  auto parent = hold_folder(temporary);
  if (!parent) return;
  // Made here, owner-only from its first moment, or not at all: a name that is there already is
  // somebody else's.
  auto made = parent->make_folder(name, HeldMode::owner_only(), IfThere::kRefuse);
  if (!made) return;
  parent_.emplace(std::move(*parent));
  name_ = std::move(name);
  folder_.emplace(std::move(*made));
}

PrivateFolder::~PrivateFolder() {
  // Let go first: Windows removes no folder still held open.
  folder_.reset();
  if (parent_) (void)parent_->remove_entry(name_);
}

}  // namespace tavrel
