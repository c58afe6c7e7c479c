#pragma once
// A folder opened for reading: what is listed and opened in it lies in the folder that was looked
// at, whatever takes its name or a name on its path meanwhile, and a folder below is entered
// through a link only where the caller says so. It stands on a held folder (held_folder.hpp),
// which the writers into such folders use too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_only_file.hpp"

namespace tavrel {

/// A folder opened for listing and for opening what lies in it.
class ReadOnlyFolder {
 public:
  /// One entry of the folder as it is itself (a link is a link, never what it names).
  struct Entry {
    std::string name;
    FileKind kind = FileKind::kOther;
    /// When it was last written, in Unix seconds; none before 1970 or when it cannot be read.
    std::optional<std::uint64_t> written_at;
  };

  /// Opens the folder `path` names, links on the way followed; none when it is no folder or
  /// cannot be opened.
  static std::optional<ReadOnlyFolder> open(const std::filesystem::path& path);

  /// The folder `name` in this one: none when `name` is not one plain name (empty, ".", ".." or
  /// holding a separator), when it is no folder, and when it is a link unless `follow_link`.
  std::optional<ReadOnlyFolder> folder(std::string_view name, bool follow_link) const;
  /// The regular file `name` in this one, opened without waiting and never through a link; none
  /// as `folder` refuses a name, and when it is anything but a regular file.
  std::optional<ReadOnlyFile> file(std::string_view name) const;
  /// The entries in name order; none of them when the folder cannot be listed.
  std::vector<Entry> entries() const;

  /// The path it was reached by, in words for messages (`HeldPlace`).
  const HeldPlace& path() const { return folder_.path(); }

 private:
  explicit ReadOnlyFolder(HeldFolder folder) : folder_(std::move(folder)) {}

  HeldFolder folder_;
};

}  // namespace tavrel
