#pragma once
// Which workspace `connect`, `herdr` and doctor's workspace checks mean when the person names
// none, and getting that workspace running and ready (or, for doctor, only looking once).

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/services/connect_ssh/connect_step.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

class Output;

/// The choice: the text it was asked for by (or the chosen element's label) and the element of
/// the listing's "workspaces" array, which refers into the caller's listing.
struct SelectedWorkspace {
  std::string name;
  const nlohmann::json* workspace = nullptr;
};

/// Chooses from the argument, TAVREL_DEFAULT_WORKSPACE, `default_workspace` of config.json, or
/// the listing itself (the only workspace, or the only running one); when it cannot, the
/// `workspace` needs_you step saying why. Reads only what it is given and config.json.
std::variant<SelectedWorkspace, ConnectStep> select_workspace(const Env& env, const std::filesystem::path& config_dir,
                                                              const std::optional<std::string>& argument,
                                                              const nlohmann::json& listing);

/// What the start and the wait found.
struct ReadyWorkspace {
  ConnectStep step;
  nlohmann::json record;
  /// True when this call started the workspace, or it was being created and `may_fix` is set.
  bool changed = false;
};

/// TAVREL_CONNECT_TIMEOUT in whole seconds ("+" and digits only, at most 64 bits), 900 when
/// absent or not such a number; held to the longest wait the program makes.
std::uint64_t connect_timeout_secs(const Env& env);

/// Starts a stopped workspace and waits up to the connect time-out for it (`may_fix`), or
/// looks once and starts nothing; every failure becomes a needs_you `workspace` step.
ReadyWorkspace wait_workspace_ready(Output& out, const Env& env, Clock& clock, PortalClient& client,
                                    const std::string& name, const nlohmann::json& selected, bool may_fix);

}  // namespace tavrel
