#pragma once
// What every machine, network and site check of a doctor run (and of the VPN state) is given:
// built once per run and lent read-only.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/src/checks/setup_host.hpp"
#include "cli/src/facts/facts.hpp"
#include "cli/src/host/env.hpp"

namespace tavrel {

/// The run's facts and host. `facts` is `setup.json`; `effective_facts` is the same, or inside
/// a workspace without it the facts of the workspace's environment file.
struct CheckContext {
  std::string setup_next;
  std::optional<Facts> facts;
  std::optional<Facts> effective_facts;
  const Env& env;
  std::filesystem::path config_dir;
  SetupHost& host;
  bool in_workspace = false;
};

/// The context of one run; never fails.
CheckContext build_check_context(const Env& env, const std::filesystem::path& config_dir, SetupHost& host);

}  // namespace tavrel
