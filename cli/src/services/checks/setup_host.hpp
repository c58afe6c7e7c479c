#pragma once
// What the host-dependent steps of setup, doctor, the VPN commands, connect, support and
// components are given: one per command, made by the command group's dispatcher.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/registry_value.hpp"

namespace tavrel {

/// The run's host system (every outside program starts through it; its `prepend_to_path` makes
/// a freshly installed program visible to later lookups of the same run), the running program's
/// path, whether this computer runs Windows, and how a registry key's "Path" value is read
/// (tests answer it in place of the registry).
struct SetupHost {
  CommandRunner& runner;
  std::filesystem::path self_path = "tavrel";
  bool windows = kHostIsWindows;
  std::function<std::optional<std::string>(RegistryHive, std::string_view)> registry_path = read_registry_path_value;
};

/// The setup host of this run: the program's path as the system reports it, else the bare
/// command word "tavrel". Never fails.
SetupHost make_setup_host(CommandRunner& runner);

}  // namespace tavrel
