#pragma once
// Pieces that machine setup and its checks share: the steps that need an administrator, the
// local IPv4 networks (from the interfaces or from Windows' route table). The short reason of a
// failed tool run is `summarize_command_failure` in cli/src/base/git/tool_failure.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/process.hpp"

namespace tavrel {

/// The parts of joining a computer to the lab that need elevation, in their fixed order.
enum class AdminStep {
  kNetbird,
  kLabCa,
  kGit,
  kVcRuntime,
  kOdbc,
  kLongPaths,
  kDefenderDev,
  kHypervisor,
  kHostonlyNetwork,
  kDevForward,
  kPackage,
  kSupport,
};

/// The step's stable id, such as "lab_ca".
std::string_view admin_step_id(AdminStep step);
/// The reason shown to the person.
std::string_view admin_step_reason(AdminStep step);

/// A set of administrator steps with their done flags, in the fixed order.
using AdminSteps = std::map<AdminStep, bool>;

/// [{"done","id","reason"}, ...] in the fixed order.
nlohmann::json admin_steps_json(const AdminSteps& steps);

/// A local IPv4 network: interface name, address (host order) and prefix length 0..32.
struct Ipv4Network {
  std::string interface;
  std::uint32_t address = 0;
  std::uint8_t prefix_length = 0;
  bool operator==(const Ipv4Network&) const = default;
};

/// Lists the machine's interface addresses; abstract so that tests can give fixed ones.
class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  /// The addresses in the system's order; empty when they cannot be read.
  virtual std::vector<InterfaceAddress> interface_addresses() = 0;
};

/// The lister over the operating system's own list (`list_interface_addresses`).
class SystemInterfaceLister final : public InterfaceLister {
 public:
  std::vector<InterfaceAddress> interface_addresses() override;
};

/// One network per IPv4 address, its prefix length the one bits of its netmask; order kept.
std::vector<Ipv4Network> interface_ipv4_networks(const std::vector<InterfaceAddress>& addresses);

/// An IPv4 address, "/" and a prefix length 0..32 (optional "+"), white space around allowed:
/// `parse_ipv4_cidr` with the address as one number (first octet highest).
std::optional<std::pair<std::uint32_t, std::uint8_t>> parse_ipv4_prefix(std::string_view text);

/// A route object with string members "InterfaceAlias" and "DestinationPrefix"; none otherwise.
std::optional<Ipv4Network> route_entry(const nlohmann::json& value);

/// The networks of the route query's JSON (an array, or one object); empty for anything else.
std::vector<Ipv4Network> parse_route_list(std::string_view text);

/// The routes as networks, order kept.
std::vector<Ipv4Network> route_networks(std::vector<Ipv4Route> routes);

/// Runs the PowerShell route query (20 seconds) and parses it; empty when it fails.
std::vector<Ipv4Network> capture_ipv4_routes(CommandRunner& runner);

/// The nine arguments of a winget install (or upgrade) of `package`.
std::vector<std::string> winget_install_args(std::string_view package, bool upgrade = false);
/// "winget " and the arguments.
std::string winget_command_text(std::string_view package);

}  // namespace tavrel
