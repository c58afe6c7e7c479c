/*
 * Formats a status line stamped with the UTC time of day and writes it to the error stream.
 */
#include "cli/src/text/clock_line.hpp"

#include <fmt/format.h>

#include "cli/src/text/quoted.hpp"
#include "cli/src/text/time.hpp"

namespace tavrel {

std::string format_clock_line(std::uint64_t unix_seconds, std::string_view message) {
  // Drops whole days: 90061 leaves 3661, printed as 01:01:01.
  std::uint64_t of_day = unix_seconds % 86400;
  return fmt::format("==> {:02}:{:02}:{:02} {}\n", of_day / 3600, of_day % 3600 / 60, of_day % 60,
                     message);
}

void print_clock_line(Output& out, std::string_view message) {
  out.write_human(Output::Stream::err, format_clock_line(system_unix_time(), one_line(message)));
}

}  // namespace tavrel
