/*
 * Holds the texts of the administrator steps, converts IPv4 addresses and routes into one network
 * form, and builds winget commands. The step functions look up a single table by the step's
 * numeric value. The route functions differ in where their routes come from, but all pass through
 * network_of, which turns four octets into one 32-bit number.
 */
#include "cli/src/base/plumbing/setup_shared.hpp"

#include <array>
#include <bit>

#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

struct StepText {
  AdminStep step;
  std::string_view id;
  std::string_view reason;
};

// Entries must follow the order of the AdminStep values counted from 0, because step_text picks by
// position and does not compare `step`. A new step needs its entry at the matching position and a
// larger array size. An entry out of place would give one step the id and reason of another.
constexpr std::array<StepText, 12> kSteps = {{
    {AdminStep::kNetbird, "netbird",
     "install Netbird, the lab's VPN: its daemon runs as a system service"},
    {AdminStep::kLabCa, "lab_ca",
     "trust the lab CA in the system's certificate store, so browsers and git accept the lab's "
     "sites"},
    {AdminStep::kGit, "git",
     "install git, which the lab's repositories and tavrel's credential helper need"},
    {AdminStep::kVcRuntime, "vc_runtime",
     "install the Microsoft Visual C++ runtime DBDelve needs"},
    {AdminStep::kOdbc, "odbc", "install ODBC Driver 18 for the local SQL development site"},
    {AdminStep::kLongPaths, "long_paths",
     "enable Windows long paths: Python and npm dependency trees exceed the 260-character limit"},
    {AdminStep::kDefenderDev, "defender_dev",
     "speed up dependency installs: exclude tavrel's dependency caches and your project folder "
     "~/src from Microsoft Defender scanning"},
    {AdminStep::kHypervisor, "hypervisor",
     "install the hypervisor tavrel vm runs on (libvirt and QEMU, or Hyper-V)"},
    {AdminStep::kHostonlyNetwork, "hostonly_network",
     "create the host-only network the local site is reached on"},
    {AdminStep::kDevForward, "dev_forward",
     "allow the local site VM to reach tavrel's dev runs on this PC (a firewall rule from the "
     "VM's address only)"},
    {AdminStep::kPackage, "package",
     "update the tavrel-desktop package (dnf or apt), which ships tavrel too"},
    {AdminStep::kSupport, "support",
     "open or close remote support: the SSH server, a firewall rule for the administrators' VPN "
     "addresses and the task that ends it on time"},
}};

// There is no range check, so the step's value must be below the table's size.
const StepText& step_text(AdminStep step) { return kSteps[static_cast<std::size_t>(step)]; }

std::uint32_t address_number(const std::array<std::uint8_t, 4>& octets) {
  std::uint32_t address = 0;
  for (const std::uint8_t octet : octets) address = (address << 8) | octet;
  return address;
}

// The route reader lives with the host's route table; setup keeps addresses as one number.
Ipv4Network network_of(Ipv4Route route) {
  return {std::move(route.interface_alias), address_number(route.network), route.prefix_length};
}

std::vector<Ipv4Network> networks_of(std::vector<Ipv4Route> routes) {
  std::vector<Ipv4Network> networks;
  networks.reserve(routes.size());
  for (auto& route : routes) networks.push_back(network_of(std::move(route)));
  return networks;
}

}  // namespace

std::string_view admin_step_id(AdminStep step) { return step_text(step).id; }

std::string_view admin_step_reason(AdminStep step) { return step_text(step).reason; }

nlohmann::json admin_steps_json(const AdminSteps& steps) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [step, done] : steps) {
    // Each inner pair starts with a string, so nlohmann builds an object with the keys "done",
    // "id" and "reason". The array keeps the order of `steps`.
    list.push_back({{"done", done}, {"id", admin_step_id(step)}, {"reason", admin_step_reason(step)}});
  }
  return list;
}

std::vector<InterfaceAddress> SystemInterfaceLister::interface_addresses() { return list_interface_addresses(); }

std::vector<Ipv4Network> interface_ipv4_networks(const std::vector<InterfaceAddress>& addresses) {
  std::vector<Ipv4Network> networks;
  for (const InterfaceAddress& address : addresses) {
    // Other address kinds are left out, since the result holds a 32-bit address and an IPv4 prefix
    // length.
    if (!address.ipv4) continue;
    networks.push_back({address.interface, address.address,
                        static_cast<std::uint8_t>(std::popcount(address.netmask))});
  }
  return networks;
}

std::optional<std::pair<std::uint32_t, std::uint8_t>> parse_ipv4_prefix(std::string_view text) {
  // The same rules as the runner's route listing; only the address comes back as one number.
  const auto parsed = parse_ipv4_cidr(text);
  if (!parsed) return std::nullopt;
  return std::pair{address_number(parsed->first), parsed->second};
}

std::optional<Ipv4Network> route_entry(const nlohmann::json& value) {
  auto route = route_from_json(value);
  if (!route) return std::nullopt;
  return network_of(std::move(*route));
}

// Takes PowerShell's JSON as text that was already captured, whereas capture_ipv4_routes gets its
// routes through the runner.
std::vector<Ipv4Network> parse_route_list(std::string_view text) {
  return networks_of(routes_from_powershell_json(text));
}

std::vector<Ipv4Network> route_networks(std::vector<Ipv4Route> routes) {
  return networks_of(std::move(routes));
}

std::vector<Ipv4Network> capture_ipv4_routes(CommandRunner& runner) {
  return networks_of(powershell_ipv4_routes(runner));
}

// `-e` asks for an exact id match, and the last three flags keep winget from stopping at a
// question or an agreement. Each element is one argument, so the package id needs no quoting here.
std::vector<std::string> winget_install_args(std::string_view package, bool upgrade) {
  return {upgrade ? "upgrade" : "install", "--id", std::string(package), "-e", "--source", "winget",
          "--disable-interactivity", "--accept-source-agreements", "--accept-package-agreements"};
}

// Built from the same argument list, so the text cannot drift from the command. The parts are
// joined by spaces without quoting, which suits ids that contain no spaces.
std::string winget_command_text(std::string_view package) {
  return "winget " + join_texts(winget_install_args(package), " ");
}

}  // namespace tavrel
