#pragma once
// A copy of some files of a folder another party may change at any moment (a checkout a coding
// agent works in), for a program that packs by path (tar). A file or a folder on its way swapped
// for a link between the look that listed it and the packing would have the program take what
// the link names (the person's keys, the program's own session) along. Each file is therefore
// read through the folder's folders held, no link followed and nothing but a regular file taken,
// into a folder of this run's own, and the program is handed that copy.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/private_folder.hpp"

namespace tavrel {

/// Why a copy was not made whole: the path it stopped at (empty when the copy's folder could not
/// be made) and why, in words.
struct StagedCopyFailure {
  std::string path;
  std::string why;
};

class StagedCopy {
 public:
  /// `prefix` begins the name of the folder of the copy, made at once in the temporary folder.
  explicit StagedCopy(const char* prefix) : copy_(prefix) {}

  /// Copies each of `paths` ('/'-separated, relative to `source`), kept relative in the copy:
  /// every folder of each path a real folder inside `source` and the path a regular file of at
  /// most `max_bytes`, read once now. Each keeps its permission bits (not its set-id or sticky
  /// bits) and its time of last change, as a packer of the source would have found them. A link,
  /// a FIFO, a device or a larger file there fails the copy at that path; so does a copy whose
  /// folder could not be made.
  std::expected<void, StagedCopyFailure> add(const HeldFolder& source, const std::vector<std::string>& paths,
                                       std::size_t max_bytes);

  /// The folder of the copy, for the program that packs it, which no other party changes: owner
  /// only, under a name nobody can guess. None when it could not be made.
  std::optional<std::filesystem::path> path() const;

 private:
  PrivateFolder copy_;
};

}  // namespace tavrel
