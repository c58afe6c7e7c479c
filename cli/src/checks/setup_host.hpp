#pragma once
// What the host-dependent steps of setup, doctor, the VPN commands, connect, support and
// components are given: one per command, made by the command group's dispatcher.

#include <string>

#include "cli/src/host/command_runner.hpp"
#include "cli/src/host/program_search.hpp"

namespace tavrel {

/// The running program's path, the run's host system (every outside program starts through it;
/// its `prepend_to_path` makes a freshly installed program visible to later lookups of the same
/// run) and whether this computer runs Windows.
struct SetupHost {
  std::string program_path;
  CommandRunner& system;
  bool is_windows = kHostIsWindows;
};

/// The setup host of this run: the program's path as the system reports it, else the bare
/// command word "tavrel". Never fails.
SetupHost make_setup_host(CommandRunner& system);

}  // namespace tavrel
