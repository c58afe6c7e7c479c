#pragma once
// The doctor's lines about this computer itself: setup.json, the operating system, Windows long
// paths and Defender, the dev-forward rule, a pending restart, Tailscale, the lab network's
// addresses, the lab CA, and the program's own copies and agents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/machine_checks/check_context.hpp"

namespace tavrel {

class Hypervisor;
class Output;

/// What a pending restart of this PC means for the local VMs.
struct RebootReport {
  /// "ok", "warn" or "skip".
  std::string state;
  std::string message;
  /// The reason codes as the hypervisor gave them.
  std::vector<std::string> reasons;
  /// A VM that runs but has not booted, the likely victim of the pending restart.
  std::optional<std::string> vm;
};

/// Asks Hyper-V whether a restart is pending and, when one is, looks among the VMs recorded
/// under `vm_root` (in name order) for the first that runs but has lost contact (status 13)
/// or never made it (status 12 after at least five minutes up).
RebootReport describe_reboot_pending(Hypervisor& hyperv, const std::optional<std::filesystem::path>& vm_root);

/// "setup.json keeps the old portal URL <portal>; the apex is <apex>".
std::string old_portal_message(std::string_view portal, std::string_view apex);
/// `tailscale` on PATH, or an interface named tailscale0 (any case).
bool tailscale_installed(SetupHost& host);
/// On Windows, the per-user copy of the program that hides the desktop application's own copy
/// (both must exist as files); none elsewhere.
std::optional<std::filesystem::path> desktop_cli_shadow_copy(const Env& env, bool windows);

/// Another copy of this program that differs from the running one.
struct CliCopy {
  std::filesystem::path path;
  /// It comes before the running program in the search order.
  bool first_on_path = false;
};
/// The copies of the program in the folders of `path_value` (split by the platform's rules),
/// then in `<home>/.local/bin`, that differ from `running` by digest (a copy whose digest and
/// the running program's are both unknown counts as the same); each canonical file once, the
/// running program itself never.
std::vector<CliCopy> find_cli_copies(std::string_view path_value, const std::optional<std::filesystem::path>& home,
                                     const std::filesystem::path& running, bool windows);

/// What the agents line says about the agents' status (its "agents" list): the state ("skip",
/// "ok" or "warn"), the message and the next command.
struct AgentsLine {
  std::string state;
  std::string message;
  std::optional<std::string> next;
};
AgentsLine describe_agents(const nlohmann::json& status);

/// Each appends its lines (or none where it does not apply) and never fails.
void check_setup_state(Output& out, const CheckContext& context, StepList& steps);
void check_os(Output& out, const CheckContext& context, StepList& steps);
void check_long_paths(Output& out, const CheckContext& context, StepList& steps);
void check_defender(Output& out, const CheckContext& context, StepList& steps);
void check_dev_forward(Output& out, const CheckContext& context, StepList& steps);
/// Windows only, outside a workspace: the Hyper-V host to ask (none: no line).
void check_reboot_pending(Output& out, const CheckContext& context, StepList& steps, Hypervisor* hyperv);
void check_tailscale(Output& out, const CheckContext& context, StepList& steps);
void check_lab_network(Output& out, const CheckContext& context, StepList& steps);
void check_lab_ca(Output& out, const CheckContext& context, StepList& steps);
void check_cli_copies(Output& out, const CheckContext& context, StepList& steps);
void check_cli_pinned(Output& out, const CheckContext& context, StepList& steps);
void check_agents(Output& out, const CheckContext& context, StepList& steps);

}  // namespace tavrel
