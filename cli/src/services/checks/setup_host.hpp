#pragma once
// What the host-dependent steps of setup, doctor, the VPN commands, connect, support and
// components are given: one per command, made by the command group's dispatcher.

#include <filesystem>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/program_search.hpp"

namespace tavrel {

/// The run's host system (every outside program starts through it; its `prepend_to_path` makes
/// a freshly installed program visible to later lookups of the same run), the running program's
/// path and whether this computer runs Windows.
struct SetupHost {
  CommandRunner& runner;
  std::filesystem::path self_path = "tavrel";
  bool windows = kHostIsWindows;
};

/// The setup host of this run: the program's path as the system reports it, else the bare
/// command word "tavrel". Never fails.
SetupHost make_setup_host(CommandRunner& runner);

}  // namespace tavrel
