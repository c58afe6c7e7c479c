/*
 * Copies the listed files through a held source folder into a staging folder, then has the channel
 * send that copy under the same relative paths. Any failure before the send returns its text and
 * leaves the channel unused.
 */
#include "cli/src/dev/site/guest_send.hpp"

#include <string>

#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/staged_copy.hpp"

namespace tavrel::dev_site {
namespace fs = std::filesystem;

std::expected<void, std::string> send_checkout_files(GuestChannel& channel, const fs::path& root, const fs::path& below,
                                                     const std::vector<std::string>& paths,
                                                     std::string_view guest_folder) {
  // Succeeds before the source folder is opened, so an empty list passes even where `below` does
  // not exist.
  if (paths.empty()) return {};
  auto source = hold_folder_below(root, below);
  if (!source) return std::unexpected((root / below).string() + ": " + held_failure_text(source.error()));
  StagedCopy copy("tavrel-guest-send-");
  if (auto copied = copy.add(*source, paths, kMaxSentFileBytes); !copied) {
    const StagedCopyFailure& failure = copied.error();
    // Without a path the reason stands alone.
    return std::unexpected(failure.path.empty() ? failure.why : failure.path + " was not sent: " + failure.why);
  }
  // The copy is this run's own: what tar reads there by path is what was read above.
  return channel.send_files(paths, *copy.path(), guest_folder);
}

}  // namespace tavrel::dev_site
