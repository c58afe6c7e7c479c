#pragma once
// Whether another local network already uses a range this program needs (the lab networks, the
// VPN range, the host-only network of local VMs), and the commands that clear it. Callers turn
// the answer into a step or a check line; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"

namespace tavrel {

/// One sentence for the person and what clears it: commands, or an instruction where no single
/// command helps; never empty; the first is the one to offer, the others begin with "or".
struct NetworkConflict {
  std::string message;
  std::vector<std::string> commands;
  bool operator==(const NetworkConflict&) const = default;
};

/// The VPN range assumed when the lab's facts name none.
inline constexpr std::string_view kDefaultVpnRange = "10.229.0.0/16";

/// The answer of the lab check.
struct LabNetworkOverlap {
  enum class Kind { kConflict, kClear, kNoLabNetworks };
  Kind kind = Kind::kClear;
  /// Set for kConflict.
  NetworkConflict conflict;
  /// "setup.json has no lab_networks" for kNoLabNetworks, else empty.
  std::string note;
};

/// The dotted text of an address held as one number (first octet highest).
std::string ipv4_text(std::uint32_t address);

/// What clears an overlap on `interface` for `network` ("a.b.c.d/n"), by system and interface
/// kind (Tailscale, Incus and LXD bridges, anything else). In a command the name stays bare only
/// when made of letters, digits, ".", "_" and "-"; otherwise it is quoted for the shell (for
/// PowerShell on Windows, always), so that pasting the command runs nothing the name holds.
std::vector<std::string> overlap_fix_hints(bool windows, std::string_view interface,
                                           std::string_view network);

/// The first interface, else the first route, that overlaps one of `ranges` (range texts that do
/// not read are ignored). Loopback, /0, Netbird's own interfaces (names beginning "wt" or holding
/// "netbird") and the Netbird address are never reported; routes broader than a range, default,
/// loopback and link-local routes neither. The message ends with `label`, the range and
/// `consequence`.
std::optional<NetworkConflict> find_network_overlap(bool windows,
                                                    const std::vector<Ipv4Network>& interfaces,
                                                    const std::vector<Ipv4Network>& routes,
                                                    std::optional<std::uint32_t> netbird_address,
                                                    std::string_view label,
                                                    const std::vector<std::string>& ranges,
                                                    std::string_view consequence);

/// The lab check over one listing: the lab networks first ("the lab network"), then the VPN range
/// (`netbird_range`, else the default; "the Tavrel VPN range"); nothing overlapping is
/// kNoLabNetworks when the facts name no lab networks at all, else kClear.
LabNetworkOverlap lab_network_overlap(bool windows, const std::vector<Ipv4Network>& interfaces,
                                      const std::vector<Ipv4Network>& routes,
                                      std::optional<std::uint32_t> netbird_address,
                                      const std::optional<std::vector<std::string>>& lab_networks,
                                      const std::optional<std::string>& netbird_range);

/// The machine's IPv4 interface networks (one per address, prefix from its netmask).
std::vector<Ipv4Network> list_ipv4_interfaces(InterfaceLister& lister);

/// The runner's IPv4 routes as networks.
std::vector<Ipv4Network> list_ipv4_routes(CommandRunner& runner);

}  // namespace tavrel
