#pragma once
// The files a person owns (their settings, a file of their checkout), replaced for them.

#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// Replaces a file a person owns (their settings, a file of their checkout) with `bytes`, as
/// `write_state_file` does, keeping the file's mode. A symbolic link at `target` is followed to
/// the regular file it names, which is replaced, so the link stays a link. Fails with exit code 1
/// and "<path>: <why>" when the link leads nowhere or to something that is not a regular file,
/// and as `write_state_file` does otherwise; the file is then unchanged.
std::expected<void, CommandError> replace_person_file(const std::filesystem::path& target,
                                                      std::string_view bytes);

}  // namespace tavrel
