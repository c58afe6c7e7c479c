#include "cli/src/plumbing/setup_shared.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <bit>

#include "cli/src/host/ipv4_routes.hpp"

namespace tavrel {
namespace {

struct StepText {
  AdminStep step;
  std::string_view id;
  std::string_view reason;
};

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

const StepText& step_text(AdminStep step) { return kSteps[static_cast<std::size_t>(step)]; }

}  // namespace

std::string_view admin_step_id(AdminStep step) { return step_text(step).id; }

std::string_view admin_step_reason(AdminStep step) { return step_text(step).reason; }

nlohmann::json admin_steps_json(const AdminSteps& steps) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [step, done] : steps) {
    list.push_back({{"done", done}, {"id", admin_step_id(step)}, {"reason", admin_step_reason(step)}});
  }
  return list;
}

std::vector<InterfaceAddress> SystemInterfaceLister::interface_addresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    address.interface = entry->ifa_name ? entry->ifa_name : "";
    if (entry->ifa_addr->sa_family == AF_INET) {
      address.ipv4 = true;
      address.address =
          ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      if (entry->ifa_netmask != nullptr) {
        address.netmask =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      }
    }
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<Ipv4Network> interface_ipv4_networks(const std::vector<InterfaceAddress>& addresses) {
  std::vector<Ipv4Network> networks;
  for (const InterfaceAddress& address : addresses) {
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
  std::uint32_t address = 0;
  for (const std::uint8_t octet : parsed->first) address = (address << 8) | octet;
  return std::pair{address, parsed->second};
}

std::optional<Ipv4Network> route_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto alias = value.find("InterfaceAlias");
  const auto prefix = value.find("DestinationPrefix");
  if (alias == value.end() || !alias->is_string() || prefix == value.end() ||
      !prefix->is_string()) {
    return std::nullopt;
  }
  const auto parsed = parse_ipv4_prefix(prefix->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return Ipv4Network{alias->get<std::string>(), parsed->first, parsed->second};
}

std::vector<Ipv4Network> parse_route_list(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<Ipv4Network> networks;
  const auto take = [&](const nlohmann::json& entry) {
    if (auto network = route_entry(entry)) networks.push_back(std::move(*network));
  };
  if (value.is_array()) {
    for (const auto& entry : value) take(entry);
  } else if (value.is_object()) {
    take(value);
  }
  return networks;
}

std::vector<Ipv4Network> capture_ipv4_routes(CommandRunner& runner) {
  const auto output = runner.run_with_timeout(
      "powershell",
      {"-NoProfile", "-Command",
       "Get-NetRoute -AddressFamily IPv4 | Select-Object DestinationPrefix,InterfaceAlias | "
       "ConvertTo-Json -Compress"},
      std::chrono::seconds(20));
  if (!output || !output->success) return {};
  return parse_route_list(output->stdout_text);
}

}  // namespace tavrel
