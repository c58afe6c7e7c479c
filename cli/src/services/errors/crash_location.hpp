#pragma once
// Finding the source line of a crash from inside the terminate handler.

#include <optional>

#include "cli/src/services/errors/error_reports.hpp"

namespace tavrel {

/// The innermost frame of the current stack that lies in the program's own sources (outside
/// this folder), from the build's debug information; none when there is no such information.
/// Called from the terminate handler, where an uncaught exception's throw site is still on the
/// stack. Not for signal handlers: it allocates.
std::optional<CrashLocation> find_crash_location();

}  // namespace tavrel
