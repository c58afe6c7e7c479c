/*
 * Compares the machine's IPv4 interface addresses and routes with ranges given as text, and turns
 * the first overlap into a message and the hints that clear it. Addresses are held as one 32-bit
 * number with the first octet highest, so a comparison is a mask and an equality test.
 * lab_network_overlap runs find_network_overlap for the lab networks and then for the VPN range;
 * that function reads the ranges, walks the interfaces before the routes and asks
 * overlap_fix_hints for the remedy. No state is kept between calls.
 */
#include "cli/src/base/plumbing/network_overlap.hpp"

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

// `text` keeps the caller's spelling, outer blanks included, for the message; the two numbers are
// what gets compared.
struct Range {
  std::string text;
  std::uint32_t address = 0;
  std::uint8_t prefix = 0;
};

std::uint32_t mask_of(std::uint8_t prefix) {
  // Shifting a 32-bit value by 32 is undefined in C++, so /0 needs its own case. The prefix must
  // not exceed 32; /24 gives 0xffffff00.
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

bool blocks_intersect(std::uint32_t a, std::uint8_t a_prefix, std::uint32_t b,
                      std::uint8_t b_prefix) {
  // Two aligned blocks intersect exactly when they agree on the shorter prefix.
  const auto mask = mask_of(std::min(a_prefix, b_prefix));
  return (a & mask) == (b & mask);
}

std::vector<Range> read_ranges(const std::vector<std::string>& texts) {
  std::vector<Range> ranges;
  for (const auto& text : texts) {
    const auto trimmed = trim_ascii_space(text);
    const auto slash = trimmed.find('/');
    if (slash == std::string_view::npos || slash > 15) continue;
    auto parsed = parse_ipv4_prefix(trimmed);
    if (!parsed) continue;
    ranges.push_back({text, parsed->first, parsed->second});
  }
  return ranges;
}

bool netbird_name(std::string_view name) {
  const auto lower = ascii_lower(name);
  // The name is lowered first, so "NetBird Tunnel" matches as well as "wt0".
  return lower.starts_with("wt") || lower.find("netbird") != std::string::npos;
}

std::uint8_t first_octet(std::uint32_t address) { return static_cast<std::uint8_t>(address >> 24); }

// Linux lets an interface be named with ";", "$", a backtick, "|", "&" or "'": in a command the
// person pastes, a name is one plain word only when it is made of letters, digits, ".", "_" and
// "-", and quoted for the shell otherwise.
bool plain_interface_name(std::string_view name) {
  // An empty name goes to the quoting branch, because as a bare word it would vanish from the
  // command and shift the arguments after it.
  if (name.empty()) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string shell_word(std::string_view name) { return plain_interface_name(name) ? std::string(name) : shell_quote(name); }

std::string network_text(std::uint32_t address, std::uint8_t prefix) {
  return ipv4_text(address) + "/" + std::to_string(prefix);
}

}  // namespace

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

std::vector<std::string> overlap_fix_hints(bool windows, std::string_view interface,
                                           std::string_view network) {
  // Tailscale is looked for anywhere in the name and in any letter case, and is tested before the
  // bridges; the bridge prefixes below must match exactly, at the start of the name.
  const bool tailscale = ascii_lower(interface).find("tailscale") != std::string::npos;
  const std::string name(interface);
  if (windows) {
    if (tailscale) {
      return {fmt::format("Remove-NetRoute -DestinationPrefix {} -InterfaceAlias {} (in a "
                          "PowerShell as administrator)",
                          network, powershell_literal(name)),
              "or turn off \"Use Tailscale subnets\" in the Tailscale menu"};
    }
    // The bridge hints are for Linux, so on Windows even a name such as lxdbr0 gets this
    // instruction. It is prose and not a command, which is why the name is not quoted.
    return {"disable the adapter " + name};
  }
  if (tailscale) {
    return {fmt::format("sudo ip route del {} dev {}", network, shell_word(name)),
            "or stop accepting that subnet in Tailscale: tailscale set --accept-routes=false (or "
            "stop advertising it from the node that does)"};
  }
  // The two tools take the same subcommands, so one template serves both and only the bridge
  // prefix differs: incusbr0 leads to incus, lxdbr0 to lxc.
  for (std::string_view tool : {"incus", "lxc"}) {
    const std::string_view prefix = tool == "incus" ? "incusbr" : "lxdbr";
    if (!interface.starts_with(prefix)) continue;
    return {fmt::format("{} network set {} ipv4.address 10.254.254.1/24", tool, shell_word(name)),
            fmt::format("or, if nothing needs it: sudo systemctl stop {} (or {} network delete {})",
                        tool, tool, shell_word(name))};
  }
  return {"change that interface's subnet or turn it off"};
}

std::optional<NetworkConflict> find_network_overlap(bool windows,
                                                    const std::vector<Ipv4Network>& interfaces,
                                                    const std::vector<Ipv4Network>& routes,
                                                    std::optional<std::uint32_t> netbird_address,
                                                    std::string_view label,
                                                    const std::vector<std::string>& ranges,
                                                    std::string_view consequence) {
  // Texts that do not read are gone after this; with no range left, neither loop can report
  // anything.
  const auto wanted = read_ranges(ranges);
  for (const auto& entry : interfaces) {
    // A /0 entry has an empty mask and would intersect every range.
    if (first_octet(entry.address) == 127 || entry.prefix_length == 0) continue;
    if (netbird_name(entry.interface)) continue;
    // This catches the VPN's own address on an interface whose name does not give it away. The
    // whole address must be equal; another address in the same network is still checked.
    if (netbird_address && entry.address == *netbird_address) continue;
    for (const auto& range : wanted) {
      if (!blocks_intersect(entry.address, entry.prefix_length, range.address, range.prefix))
        continue;
      // The message keeps the interface's own address; the fix names its network.
      return NetworkConflict{
          fmt::format("the interface {} has {}, which overlaps {} {}: {}", entry.interface,
                      network_text(entry.address, entry.prefix_length), label, range.text,
                      consequence),
          overlap_fix_hints(windows, entry.interface,
                            network_text(entry.address & mask_of(entry.prefix_length),
                                         entry.prefix_length))};
    }
  }
  // Reached only when no interface overlaps, so an interface conflict hides a route conflict
  // whatever the order of the ranges.
  for (const auto& route : routes) {
    if (ascii_lower(route.interface) == "lo" || netbird_name(route.interface)) continue;
    if (route.prefix_length == 0 || first_octet(route.address) == 127) continue;
    if ((route.address >> 16) == ((169u << 8) | 254u)) continue;
    for (const auto& range : wanted) {
      // A route broader than the range (a summary route) is not this range's problem.
      if (range.prefix > route.prefix_length) continue;
      if (!blocks_intersect(route.address, route.prefix_length, range.address, range.prefix))
        continue;
      const auto destination = network_text(route.address, route.prefix_length);
      return NetworkConflict{fmt::format("the route {} on {} overlaps {} {}: {}", destination,
                                         route.interface, label, range.text, consequence),
                             overlap_fix_hints(windows, route.interface, destination)};
    }
  }
  return std::nullopt;
}

LabNetworkOverlap lab_network_overlap(bool windows, const std::vector<Ipv4Network>& interfaces,
                                      const std::vector<Ipv4Network>& routes,
                                      std::optional<std::uint32_t> netbird_address,
                                      const std::optional<std::vector<std::string>>& lab_networks,
                                      const std::optional<std::string>& netbird_range) {
  constexpr std::string_view kConsequence = "traffic to the lab stays local";
  const std::vector<std::string> no_ranges;
  // A missing list is checked as an empty one and finds nothing; the difference between missing
  // and empty matters only at the end.
  if (auto conflict = find_network_overlap(windows, interfaces, routes, netbird_address,
                                           "the lab network", lab_networks.value_or(no_ranges),
                                           kConsequence)) {
    return {LabNetworkOverlap::Kind::kConflict, std::move(*conflict), {}};
  }
  const std::vector<std::string> vpn{netbird_range.value_or(std::string(kDefaultVpnRange))};
  if (auto conflict = find_network_overlap(windows, interfaces, routes, netbird_address,
                                           "the Tavrel VPN range", vpn, kConsequence)) {
    return {LabNetworkOverlap::Kind::kConflict, std::move(*conflict), {}};
  }
  // Tested last, so that a VPN conflict is reported even when the lab networks are unknown. A list
  // that is present but empty falls through to kClear.
  if (!lab_networks) {
    return {LabNetworkOverlap::Kind::kNoLabNetworks, {}, "setup.json has no lab_networks"};
  }
  return {};
}

// lab_network_overlap takes such a listing as an argument and uses it for both of its checks, so
// the two answers rest on the same view of the machine.
std::vector<Ipv4Network> list_ipv4_interfaces(InterfaceLister& lister) {
  return interface_ipv4_networks(lister.interface_addresses());
}

std::vector<Ipv4Network> list_ipv4_routes(CommandRunner& runner) {
  return route_networks(runner.ipv4_routes());
}

}  // namespace tavrel
