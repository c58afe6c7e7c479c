#include "cli/src/base/store/staged_copy.hpp"

#include <optional>
#include <string_view>
#include <unordered_set>

namespace tavrel {
namespace {

// The folder that holds a file of `parent` below `top`, each missing one made in the copy.
std::expected<HeldFolder, std::error_code> copy_folder_of(const HeldFolder& top, std::string_view parent) {
  std::optional<HeldFolder> at;
  std::string_view rest = parent;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    auto next = (at ? *at : top).make_folder(name, HeldMode::owner_only(), IfThere::kOpen);
    if (!next) return std::unexpected(next.error());
    at.emplace(std::move(*next));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (at) return std::move(*at);
  return top.folder_below(".");
}

}  // namespace

std::expected<void, StagedCopyFailure> StagedCopy::add(const HeldFolder& source, const std::vector<std::string>& paths,
                                                 std::size_t max_bytes) {
  const HeldFolder* staged = copy_.folder();
  if (!staged) return std::unexpected(StagedCopyFailure{"", "no folder of this run's own could be made for the files"});
  // The folders of the last file's parent, held for the next file of the same folder: a listing
  // names a folder's files together, so each folder is walked once rather than once a file.
  std::optional<std::string> held_parent;
  std::optional<HeldFolder> from, into;
  std::unordered_set<std::string> staged_paths;
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    const std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    auto refused = [&](std::error_code error) {
      return std::unexpected(StagedCopyFailure{path, held_failure_text(error)});
    };
    if (!held_parent || *held_parent != parent) {
      held_parent.reset();
      from.reset();
      into.reset();
      auto source_folder = parent.empty() ? source.folder_below(".") : source.folder_below(std::filesystem::path(std::string(parent)));
      if (!source_folder) return refused(source_folder.error());
      auto copy_folder = copy_folder_of(*staged, parent);
      if (!copy_folder) return refused(copy_folder.error());
      from.emplace(std::move(*source_folder));
      into.emplace(std::move(*copy_folder));
      held_parent.emplace(parent);
    }
    // A path the list names twice is copied once.
    if (!staged_paths.insert(path).second) continue;
    // Piece by piece, so that a large file is never held whole, with the file's permissions and
    // time as the packer would have found them in the source. The copy is read once by the
    // packer and then removed: each file is written without a flush, which would cost the first
    // mirror of a large tree seconds.
    if (const std::error_code failed = from->copy_file_into(name, max_bytes, *into)) return refused(failed);
  }
  return {};
}

std::optional<std::filesystem::path> StagedCopy::path() const {
  const HeldFolder* staged = copy_.folder();
  if (!staged) return std::nullopt;
  // The copy is this run's own, owner-only: what is read there by path is what was read above.
  return staged->own_path(OwnFolder::kRunsPrivate);
}

}  // namespace tavrel
