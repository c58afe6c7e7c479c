#pragma once
// How full the file system under a path is, from the portable `df` format.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// The used share in percent from `df -P -k` output: the fifth field of the line after the
/// header, trailing "%" removed; none when there is no such line or number.
std::optional<std::uint64_t> disk_usage_from_df(std::string_view df_output);

/// Runs `df -P -k <path>` (a path that starts with "-" is passed as "./-..." so df cannot take
/// it for an option) and reads its answer; none when df cannot run or fails.
std::optional<std::uint64_t> read_disk_usage(CommandRunner& runner, std::string_view path);

}  // namespace tavrel
