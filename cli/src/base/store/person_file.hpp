#pragma once
// The files a person owns (their settings, a file of their checkout), replaced for them.

#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/read_only_file.hpp"

namespace tavrel {

/// Opens a file a person named for reading (a backup to upload, a data file to hash): a regular
/// file only, a link to one included, opened without waiting, its size known before anything is
/// read. A FIFO, a device, a socket or a folder in its place is refused before it is read, naming
/// the kind: "<path>: a FIFO, not a regular file" (exit 2, next hint "name a regular file"); a
/// missing or unreadable file is "<path>: <system error>" (exit 2, next hint "check the path").
std::expected<ReadOnlyFile, CommandError> open_person_file(const std::filesystem::path& path);

/// Replaces a file a person owns (their settings, a file of their checkout) with `bytes`, as
/// `write_state_file` does, keeping the file's mode. A symbolic link at `target` is followed to
/// the regular file it names, which is replaced, so the link stays a link. Fails with exit code 1
/// and "<path>: <why>" when the link leads nowhere or to something that is not a regular file,
/// and as `write_state_file` does otherwise; the file is then unchanged.
std::expected<void, CommandError> replace_person_file(const std::filesystem::path& target,
                                                      std::string_view bytes);

}  // namespace tavrel
