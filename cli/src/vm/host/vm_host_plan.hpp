#pragma once
// The VM preparation's share of setup's plan: one reading of the Windows side (edition, Hyper-V,
// the Hyper-V Administrators group, other hypervisors, the host-only network) or of the Linux
// side (the virtualisation programs, how to install them, the host-only network), and the
// managed tools that are missing or too old. Windows Home editions are refused here, before
// setup asks anything.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/plumbing/admin_texts.hpp"
#include "cli/src/vm/host/hostonly_network.hpp"
#include "cli/src/vm/host/managed_tools.hpp"

namespace tavrel {

class Output;

/// One reading of the Windows side.
struct HypervState {
  std::string edition;
  std::string sid;
  /// Other hypervisors installed (the last folder name of each).
  std::vector<std::string> others;
  HostOnlyState network;
  /// Both Hyper-V optional features are installed.
  bool feature = false;
  /// Hyper-V runs (the vmms service and New-VM exist).
  bool ready = false;
  /// The account is in Hyper-V Administrators.
  bool member = false;
  /// This sign-in's token already carries that group.
  bool token = false;
  bool operator==(const HypervState&) const = default;
};

/// The Linux side.
struct LinuxHypervisorPart {
  /// Those of virsh, virt-install, qemu-img and certutil that are not found, in that order.
  std::vector<std::string> missing_programs;
  HostOnlyState network;
  /// How to install them, when some are missing and a known package manager is found.
  std::optional<PackageInstall> install;
};

/// What the planning hands to `prepare_vm_host`.
struct VmHostPlan {
  std::vector<const ManagedTool*> missing_tools;
  std::vector<std::pair<const ManagedTool*, ToolVersion>> outdated_tools;
  ToolSearch search;
  std::variant<HypervState, LinuxHypervisorPart> hypervisor;
};

/// The libvirt packages per package manager, first found wins.
const std::vector<PackageManagerRow>& libvirt_package_table();

/// The programs a local VM needs on Linux, in the order they are reported.
inline constexpr std::string_view kLinuxVmPrograms[] = {"virsh", "virt-install", "qemu-img",
                                                        "certutil"};

/// The value of the first "key=value" line, trimmed; empty when there is none.
std::string find_key_value(std::string_view text, std::string_view key);
/// Whether a trimmed line equals `wanted`.
bool has_exact_line(std::string_view text, std::string_view wanted);
/// "S-1-" followed by digits and dashes only.
bool looks_like_sid(std::string_view text);

/// The probe script of the Windows side (one key=value line per fact).
std::string hyperv_state_script();
/// Reads the probe's answer.
HypervState parse_hyperv_state(std::string_view output);
/// Runs the probe through PowerShell; none when it cannot run or fails.
std::optional<HypervState> read_hyperv_state(SetupHost& host);

/// The Hyper-V administrator commands still needed: the feature (unless enabled or running), the
/// group membership (unless a member), then the host-only fragments.
std::vector<std::string> hyperv_admin_commands(const HypervState& state);
/// "$ErrorActionPreference = 'Stop'" and the commands, one per line; none without commands.
std::optional<std::string> hyperv_admin_script(const HypervState& state);

/// The VM part of setup's plan: none when `vm` is false; the error that ends setup before its
/// confirmation (no answer from PowerShell, a Home edition with its "hyperv" step line, an
/// unreadable account SID).
std::expected<std::optional<VmHostPlan>, CommandError> check_hypervisors(
    Output& out, StepList& steps, SetupHost& host, InterfaceLister& lister, const Env& env,
    bool vm);

}  // namespace tavrel
