#pragma once
// The private host-only network between this computer (172.31.250.1) and its local site VM
// (172.31.250.10): its state on Linux (libvirt's network "tavrel" on qemu:///system and the QEMU
// bridge helper), the range check against other local networks, the administrator commands that
// make it on Windows (a Hyper-V switch) and Linux, and setup's step "vm_network".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/plumbing/network_overlap.hpp"

namespace tavrel {

class Output;

/// The network, this computer's and the VM's addresses.
inline constexpr std::string_view kHostonlyCidr = "172.31.250.0/24";
inline constexpr std::string_view kHostonlyHostAddress = "172.31.250.1";
inline constexpr std::string_view kHostonlyVmAddress = "172.31.250.10";
/// The interface that carries it on Windows and on Linux.
inline constexpr std::string_view kHostonlyWindowsInterface = "vEthernet (Tavrel)";
inline constexpr std::string_view kHostonlyLinuxInterface = "virbr-tavrel";

/// One reading of the network.
struct HostOnlyState {
  /// Linux: the root commands still needed, in order; empty on Windows.
  std::vector<std::string> commands;
  std::optional<NetworkConflict> conflict;
  bool ready = false;
  bool old_hosts_block = false;
  /// Linux: neither bridge-helper path answers.
  bool bridge_helper_missing = false;
  bool operator==(const HostOnlyState&) const = default;
};

/// The Linux reading: /etc/hosts, libvirt's network, autostart and activity of "tavrel" and
/// "default", the bridge helper's access file and its set-user-ID bit.
HostOnlyState probe_libvirt_hostonly(SetupHost& host);

/// Adds the range check (only to a state that is neither ready nor in conflict): the first other
/// interface or route in 172.31.250.0/24 is the conflict.
HostOnlyState add_hostonly_overlap(HostOnlyState state, SetupHost& host, InterfaceLister& lister);

/// `after` with `before`'s conflict (whatever conflict `after` had is dropped).
HostOnlyState carry_hostonly_conflict(HostOnlyState after, const HostOnlyState& before);

/// The Windows administrator fragments: the removal of the older hosts mechanism (when present),
/// then the creation (when Hyper-V runs and the network is neither ready nor in conflict).
std::vector<std::string> windows_hostonly_scripts(const HostOnlyState& state, bool hyperv_running);

/// The Linux root commands: the state's commands unless in conflict, then the hosts-file clean-up
/// when the older block is there.
std::vector<std::string> linux_hostonly_commands(const HostOnlyState& state);

/// The root command that adds the line allowing `bridge` to the bridge helper's access file `file`.
std::string bridge_allow_command(std::string_view file, std::string_view bridge);

/// The root command that takes the older mechanism's blocks out of the hosts file `file`.
std::string hosts_block_removal_command(std::string_view file);

/// Why the Linux network cannot be used when it is not there.
std::string bridge_helper_reason(const HostOnlyState& state);

/// Records step "vm_network" from the readings before and after the administrator batch; a
/// conflict also warns and adds its first command to `commands` (the person's list).
void report_hostonly_network(Output& out, StepList& steps, std::vector<std::string>& commands,
                             const HostOnlyState& before, const HostOnlyState& after,
                             bool hyperv_running, const std::optional<std::string>& next);

}  // namespace tavrel
