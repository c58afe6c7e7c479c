#pragma once
// A per-process start stamp, kept beside a process id in run and lock files: a later stamp that
// differs, or none, means the id no longer names that process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// This process's id.
std::uint32_t current_process_id();

/// The real user id this process runs as; none on Windows, which has no such number.
std::optional<std::uint32_t> current_user_id();

/// The process's creation stamp while it runs, as decimal text: on Windows its FILETIME
/// creation time; on Linux its start time in clock ticks after boot joined to the boot id. None
/// when the process has ended (a zombie counts as ended) or cannot be read.
std::optional<std::string> process_start_stamp(std::uint32_t pid);

/// The start time (field 22) of a /proc/<pid>/stat line; none for a zombie or a bad line.
std::optional<std::uint64_t> start_ticks_from_proc_stat(std::string_view stat_line);

}  // namespace tavrel
