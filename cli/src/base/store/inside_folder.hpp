#pragma once
// Where a path inside a folder the program does not own, such as a checkout, leads: the step
// that leads out is named in a refusal. What is written there goes through a held folder
// (`hold_folder_below`), which follows no link at all.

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

}  // namespace tavrel
