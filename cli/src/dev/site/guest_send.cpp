#include "cli/src/dev/site/guest_send.hpp"

#include <optional>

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
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    const std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    auto refused = [&](std::error_code error) {
      return std::unexpected(path + " was not sent: " + held_failure_text(error));
    };
    auto from = parent.empty() ? source->folder_below(".") : source->folder_below(fs::path(std::string(parent)));
    if (!from) return refused(from.error());
    auto bytes = from->read_file(name, kMaxSentFileBytes);
    if (!bytes) return refused(bytes.error());
    auto into = copy_folder_of(*staged, parent);
    if (!into) return refused(into.error());
    if (const std::error_code failed = into->create_file(name, *bytes, HeldMode::owner_only())) return refused(failed);
  }
  // The copy is this run's own, owner-only: what tar reads there by path is what was read above.
  return channel.send_files(paths, staged->own_path(OwnFolder::kRunsPrivate), guest_folder);
}

}  // namespace tavrel::dev_site
