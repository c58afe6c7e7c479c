#include "cli/src/dev/site/guest_send.hpp"

#include <optional>
#include <string>
#include <unordered_set>

#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/private_folder.hpp"

namespace tavrel::dev_site {
namespace fs = std::filesystem;

namespace {

// The folder that holds `path`'s file below `top`, each missing one made in the copy.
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

std::expected<void, std::string> send_checkout_files(GuestChannel& channel, const fs::path& root, const fs::path& below,
                                                     const std::vector<std::string>& paths,
                                                     std::string_view guest_folder) {
  if (paths.empty()) return {};
  auto source = hold_folder_below(root, below);
  if (!source) return std::unexpected((root / below).string() + ": " + held_failure_text(source.error()));
  const PrivateFolder copy("tavrel-guest-send-");
  const HeldFolder* staged = copy.folder();
  if (!staged) return std::unexpected(std::string("no folder of this run's own could be made for the files"));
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
      return std::unexpected(path + " was not sent: " + held_failure_text(error));
    };
    if (!held_parent || *held_parent != parent) {
      held_parent.reset();
      from.reset();
      into.reset();
      auto source_folder = parent.empty() ? source->folder_below(".") : source->folder_below(fs::path(std::string(parent)));
      if (!source_folder) return refused(source_folder.error());
      auto copy_folder = copy_folder_of(*staged, parent);
      if (!copy_folder) return refused(copy_folder.error());
      from.emplace(std::move(*source_folder));
      into.emplace(std::move(*copy_folder));
      held_parent.emplace(parent);
    }
    // A path the list names twice is copied once.
    if (!staged_paths.insert(path).second) continue;
    auto bytes = from->read_file(name, kMaxSentFileBytes);
    if (!bytes) return refused(bytes.error());
    // The copy is read once by tar and then removed: each file is written without a flush, which
    // would cost the first mirror of a large tree seconds.
    if (const std::error_code failed = into->append_file(name, *bytes, HeldMode::owner_only())) return refused(failed);
  }
  // The copy is this run's own, owner-only: what tar reads there by path is what was read above.
  return channel.send_files(paths, staged->own_path(OwnFolder::kRunsPrivate), guest_folder);
}

}  // namespace tavrel::dev_site
