#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/host/file_identity.hpp"

#include <unistd.h>

#include <system_error>

namespace tavrel {

std::filesystem::path backup_binary_path(const std::filesystem::path& binary) {
  std::filesystem::path name = binary.filename();
  if (name.empty()) name = "tavrel";
  name.replace_extension("old");
  std::filesystem::path folder = binary.parent_path();
  return folder.empty() ? name : folder / name;
}

namespace {
bool is_stale_name(const std::string& entry, const std::string& base) {
  if (entry == base) return true;
  if (entry.size() <= base.size() + 1 || !entry.starts_with(base) || entry[base.size()] != '.')
    return false;
  for (std::size_t i = base.size() + 1; i < entry.size(); ++i)
    if (entry[i] < '0' || entry[i] > '9') return false;
  return true;
}
}  // namespace

void remove_stale_old_binaries(const std::filesystem::path& binary) {
  const std::filesystem::path backup = backup_binary_path(binary);
  const std::string base = backup.filename().string();
  // Every start comes here, and the program may sit in a large folder (/usr/local/bin): an update
  // takes "<stem>.old" first and ".old.1" only while that is still there, so the folder is listed
  // only when one of those two is present.
  std::error_code ec;
  const auto present = [&ec](const std::filesystem::path& p) {
    return link_status(p, ec).type() != std::filesystem::file_type::not_found;
  };
  if (!present(backup) && !present(std::filesystem::path(backup) += ".1")) return;
  std::filesystem::path folder = backup.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    if (is_stale_name(it->path().filename().string(), base)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace tavrel
