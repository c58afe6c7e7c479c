// The Windows form: a folder is held by its path and each step looked at as it is taken, a link
// or junction refused where it must not be followed (no handle-relative opens here).

#include "cli/src/base/store/read_only_folder.hpp"

#include "cli/src/base/store/held_folder.hpp"

#include "cli/src/base/store/read_file.hpp"

#include <algorithm>
#include <system_error>

namespace tavrel {

std::optional<ReadOnlyFolder> ReadOnlyFolder::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  return ReadOnlyFolder(0, path);
}

void ReadOnlyFolder::close() { handle_ = -1; }

std::optional<ReadOnlyFolder> ReadOnlyFolder::folder(std::string_view name, bool follow_link) const {
  if (handle_ < 0 || !is_plain_entry_name(name)) return std::nullopt;
  const std::filesystem::path next = path_ / std::string(name);
  if (!follow_link && is_link_or_junction(next)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(next, ec)) return std::nullopt;
  return ReadOnlyFolder(0, next);
}

std::optional<ReadOnlyFile> ReadOnlyFolder::file(std::string_view name) const {
  if (handle_ < 0 || !is_plain_entry_name(name)) return std::nullopt;
  return ReadOnlyFile::open(path_ / std::string(name), false);
}

std::vector<ReadOnlyFolder::Entry> ReadOnlyFolder::entries() const {
  std::vector<Entry> found;
  if (handle_ < 0) return found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    Entry seen{it->path().filename().string(), FileKind::kOther, std::nullopt};
    if (const auto identity = file_identity(it->path())) seen.kind = identity->kind;
    seen.written_at = file_written_at(it->path());
    found.push_back(std::move(seen));
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return found;
}

}  // namespace tavrel
