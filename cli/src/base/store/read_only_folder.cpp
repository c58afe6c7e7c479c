// The read-only folder on a held folder: its refusals are the held folder's, its answers the
// readers' (none for a refusal, entries in name order, times in Unix seconds).

#include "cli/src/base/store/read_only_folder.hpp"

#include <algorithm>
#include <utility>

namespace tavrel {

namespace {

// An absent entry and one of another kind both come out as kOther. There is no default case, so a
// compiler that warns of unhandled enumerators points here when HeldKind grows.
FileKind file_kind_of(HeldKind kind) {
  switch (kind) {
    case HeldKind::kFile:
      return FileKind::kRegular;
    case HeldKind::kFolder:
      return FileKind::kDirectory;
    case HeldKind::kLink:
      return FileKind::kLink;
    case HeldKind::kAbsent:
    case HeldKind::kOther:
      break;
  }
  return FileKind::kOther;
}

}  // namespace

std::optional<ReadOnlyFolder> ReadOnlyFolder::open(const std::filesystem::path& path) {
  auto held = hold_folder(path);
  if (!held) return std::nullopt;
  // The held folder is moved in, so the returned object owns it and does not depend on this call.
  return ReadOnlyFolder(std::move(*held));
}

std::optional<ReadOnlyFolder> ReadOnlyFolder::folder(std::string_view name, bool follow_link) const {
  // The two calls differ only in whether a link at `name` itself may be entered.
  auto held = follow_link ? folder_.folder_following_link(name) : folder_.folder(name);
  if (!held) return std::nullopt;
  return ReadOnlyFolder(std::move(*held));
}

std::optional<ReadOnlyFile> ReadOnlyFolder::file(std::string_view name) const {
  auto opened = folder_.open_file(name);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::vector<ReadOnlyFolder::Entry> ReadOnlyFolder::entries() const {
  std::vector<Entry> found;
  for (const HeldEntry& entry : folder_.entries()) {
    Entry seen{entry.name, file_kind_of(entry.kind), std::nullopt};
    // The fraction is cut off: 1'999'999'999 ns gives 1 second. A negative time must not reach the
    // cast, where it would wrap to a huge unsigned number.
    if (entry.modified_ns >= 0) seen.written_at = static_cast<std::uint64_t>(entry.modified_ns / 1'000'000'000);
    found.push_back(std::move(seen));
  }
  // Names compare byte by byte, so "B" comes before "a".
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return found;
}

}  // namespace tavrel
