/*
 * Creates a randomly named folder under the system's temporary directory and removes its tree on
 * destruction. The path is stored only after creation succeeded, so the destructor never touches a
 * folder this object did not make.
 */
#include "cli/src/base/host/private_folder.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/ids.hpp"

namespace tavrel {
namespace fs = std::filesystem;

PrivateFolder::PrivateFolder(const char* prefix) {
  std::array<std::uint8_t, 12> bytes{};
  fill_os_random(bytes);
  std::string name = prefix;
  // Two digits per byte, high half first: 0xa7 adds "a7", and 12 bytes give 24 characters.
  for (const std::uint8_t byte : bytes) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) return;
  folder /= name;
  // Made here or not at all: a name that is there already is somebody else's.
  if (!fs::create_directory(folder, ec) || ec) return;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  path_ = std::move(folder);
}

PrivateFolder::~PrivateFolder() {
  std::error_code ec;
  if (!path_.empty()) remove_tree(path_, ec);
}

}  // namespace tavrel
