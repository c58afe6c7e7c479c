#pragma once
// What the process is given at start: its arguments, as UTF-8 on every system.

#include <string>
#include <vector>

namespace tavrel {

/// The process's arguments in order, the program path first. On Windows they are read as the
/// system holds them (UTF-16) rather than through the narrow code page, which loses every
/// character outside it; `argc` and `argv` are used elsewhere.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace tavrel
