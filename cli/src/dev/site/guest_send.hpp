#pragma once
// Files of a person's checkout sent into the VM's guest. A coding agent may change any folder of
// the checkout at any moment: a file or a folder on its way swapped for a link between the look
// that listed it and the packing would take what the link names (the person's keys, another
// checkout) into the guest. Each file is therefore read through the checkout's folders held, no
// link followed and nothing but a regular file taken, into a folder of this run's own, and the
// guest is sent that copy.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/hypervisor/guest_channel.hpp"

namespace tavrel::dev_site {

/// The largest file sent this way: far above any source file or library a build takes.
inline constexpr std::size_t kMaxSentFileBytes = std::size_t{256} << 20;

/// Sends `paths` ('/'-separated, relative to the folder `below` of `root`) into `guest_folder`,
/// kept relative there, as `GuestChannel::send_files` does. `root` is the caller's place (a
/// checkout, or the folder holding it); `below` and every folder of each path are real folders
/// inside it and each path a regular file, read once now: a link, a FIFO or a device there fails
/// the send before anything reaches the guest, naming the path. An empty list sends nothing.
std::expected<void, std::string> send_checkout_files(GuestChannel& channel, const std::filesystem::path& root,
                                                     const std::filesystem::path& below,
                                                     const std::vector<std::string>& paths,
                                                     std::string_view guest_folder);

}  // namespace tavrel::dev_site
