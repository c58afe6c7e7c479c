#pragma once
// The clock line: a time-stamped line that monitors and long-running commands write to standard
// error for each event they report, in human and JSON mode alike.

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// "==> HH:MM:SS <message>\n" with the UTC time of day of `unix_seconds`.
std::string format_clock_line(std::uint64_t unix_seconds, std::string_view message);

/// Writes the clock line for the system clock's "now" to the Output's standard error, in one
/// write; a failed write is dropped.
void print_clock_line(Output& out, std::string_view message);

}  // namespace tavrel
