#pragma once
// The doctor's walk to the person's workspace (lines device_key, ssh_config, workspace, herdr):
// the way `tavrel connect` goes, told to make nothing and start nothing, with each step of it
// written as a check line. The connection steps themselves are connect's; the doctor reaches
// them through `WorkspaceWay`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/connect_ssh/connect_step.hpp"
#include "cli/src/services/machine_checks/check_context.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// One step of the way to a workspace, as connect reports it.
using WayStep = ConnectStep;

/// What the doctor asks of connect's code.
class WorkspaceWay {
 public:
  virtual ~WorkspaceWay() = default;
  /// The SSH preparation read-only (no device key is made): the device key and SSH configuration
  /// steps for these workspaces (the portal's list answer).
  virtual std::vector<WayStep> ssh_steps(PortalClient& client, const nlohmann::json& workspaces) = 0;
  /// The workspace a plain `connect` would choose (its record), or the step saying why none can
  /// be chosen.
  virtual std::variant<nlohmann::json, WayStep> select(const nlohmann::json& workspaces) = 0;
  /// Whether the chosen workspace runs and is ready, without starting it: the step, and the
  /// workspace's record when the portal gave one.
  virtual std::pair<WayStep, std::optional<nlohmann::json>> wait_ready(PortalClient& client,
                                                                       const nlohmann::json& workspace) = 0;
};

/// The way through connect's code for this run: its SSH pass without repairs, its choice of
/// workspace, and one look at that workspace (nothing started).
std::unique_ptr<WorkspaceWay> connect_workspace_way(Output& out, const Env& env,
                                                    const std::filesystem::path& config_dir, SetupHost& host,
                                                    Clock& clock);

/// The local VMs' folder: TAVREL_VM_DIR, else "devvm" in the program's cache folder; none when
/// neither can be named.
std::optional<std::filesystem::path> vm_root_dir(const Env& env);

/// The line state of a way step: skip → "skip", needs_you → "warn" when optional else "fail",
/// anything else "ok".
std::string_view way_line_state(const WayStep& step);

/// The herdr step: none when herdr is not on PATH or the record names no "herdr_version"; else
/// ok when the local `herdr --version` output contains the workspace's version, otherwise an
/// optional needs_you step with next "tavrel herdr".
std::optional<WayStep> herdr_step(SetupHost& host, const nlohmann::json& workspace_record);

/// The workspace part: lists the person's workspaces (no line when the client or the list
/// fails), skips with one line on a developers'-VM computer without workspaces, else writes one
/// line per step of the way, in order (none without a way).
void check_workspace_part(Output& out, const CheckContext& context, StepList& steps, PortalHost portal,
                          WorkspaceWay* way);

}  // namespace tavrel
