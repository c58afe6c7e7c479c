#pragma once
// Files the program writes into a folder it does not own, such as a checkout: the path is
// resolved first, and a link on the way that leaves the folder stops the write before anything
// is made.

#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// The path `relative` names under `root`, every link on the way (the last step included)
/// followed: a step that does not exist yet ends the following, since nothing below it can be a
/// link. Fails with exit code 6 and "<relative> is not written: <step> leads outside <root>"
/// when a link points outside `root` (or nowhere), or `relative` is absolute or climbs with
/// "..", and with exit code 1 when `root` or a step cannot be looked at.
std::expected<std::filesystem::path, CommandError> resolve_inside(const std::filesystem::path& root,
                                                                  const std::filesystem::path& relative);

/// True when every existing folder between `root` and the parent of `relative` is a real folder
/// (no link or junction on the way).
bool ancestors_are_real_directories(const std::filesystem::path& root, const std::filesystem::path& relative);

/// `write_state_file` at the path `resolve_inside` gives, its failures naming `root` joined with
/// `relative`; nothing is written or created when it refuses.
std::expected<void, CommandError> write_file_inside(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative, std::string_view bytes,
                                                    StateFileMode mode = StateFileMode::kDefault);

}  // namespace tavrel
