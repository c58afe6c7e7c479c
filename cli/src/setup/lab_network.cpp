#include "cli/src/setup/lab_network.hpp"

#include <charconv>

#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/base/host/tcp_probe.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/services/netbird/netbird_sign_in.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

std::uint32_t as_number(const std::array<std::uint8_t, 4>& a) {
  return (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
}

std::uint32_t mask_of(std::uint8_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }

Ipv4Range range_of(std::uint32_t address, std::uint8_t prefix) {
  const std::uint32_t mask = mask_of(prefix);
  return {address & mask, (address & mask) | ~mask, prefix};
}

bool overlaps(const Ipv4Range& a, const Ipv4Range& b) { return a.last >= b.first && b.last >= a.first; }

bool is_netbird_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.starts_with("wt") || lower.find("netbird") != std::string::npos;
}

std::optional<std::uint32_t> address_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_ipv4_address(*text);
  if (!parsed) return std::nullopt;
  return as_number(*parsed);
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts{ascii_lower(url.substr(0, sep)), {}, std::nullopt};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = std::string(host);
  if (!port.empty()) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    parts.port = value;
  }
  return parts;
}

bool is_ip_address(std::string_view host) {
  return parse_ipv4_address(host).has_value() || host.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<Ipv4Range> read_ipv4_range(std::string_view text) {
  text = trim_ascii_space(text);
  auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view address_text = text.substr(0, slash);
  std::string_view prefix_text = text.substr(slash + 1);
  if (address_text.size() > 15) return std::nullopt;
  auto address = parse_ipv4_address(address_text);
  if (!address) return std::nullopt;
  if (prefix_text.starts_with('+')) prefix_text.remove_prefix(1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  if (prefix_text.empty() || ec != std::errc() || end != prefix_text.data() + prefix_text.size() || prefix > 32)
    return std::nullopt;
  return range_of(as_number(*address), static_cast<std::uint8_t>(prefix));
}

LabNetworkOverlap check_lab_network_overlap(SetupHost& host, const Facts& facts) {
  SystemInterfaceLister lister;
  return lab_network_overlap(host.windows, list_ipv4_interfaces(lister), list_ipv4_routes(host.runner),
                             address_number(netbird_ip(host.runner)), facts.lab_networks, facts.netbird_range);
}

bool detect_tailscale(SetupHost& host) {
  if (host.runner.has_program("tailscale")) {
    auto run = host.runner.run_program("tailscale", {"status", "--json"});
    if (!run) return false;
    auto status = records::parse_json_value(run->stdout_text);
    return status && status->is_object() && status->value("BackendState", nlohmann::json()) == "Running";
  }
  for (const auto& iface : host.runner.network_interfaces()) {
    const std::string name = ascii_lower(iface.name);
    if (name == "tailscale0" || (host.windows && name.find("tailscale") != std::string::npos)) return true;
  }
  return false;
}

std::optional<DnsDiagnosis> diagnose_lab_dns(SetupHost& host, std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || is_ip_address(parts->host)) return std::nullopt;
  const std::string& name = parts->host;
  const auto dot = name.find('.');
  const std::string domain = dot == std::string::npos ? name : name.substr(dot + 1);
  if (host.windows) {
    auto run = host.runner.run_program(
        "powershell", {"-NoProfile", "-Command", "Resolve-DnsName " + powershell::quote_powershell(name) + " -ErrorAction Stop | Out-Null"});
    if (!run || run->success) return std::nullopt;
    return DnsDiagnosis{"Windows does not resolve " + name + ": Netbird's DNS rule for ." + domain +
                            " is missing or not applied",
                        {"netbird down; netbird up",
                         "or restart the service (PowerShell as administrator): Restart-Service netbird",
                         "to inspect the DNS rules: Get-DnsClientNrptRule"}};
  }
  auto lookup = host.runner.run_program("getent", {"hosts", name});
  if (!lookup) return std::nullopt;
  if (lookup->success && !trim_ascii_space(lookup->stdout_text).empty()) return std::nullopt;
  if (!host.runner.has_program("resolvectl")) return std::nullopt;
  auto domains = host.runner.run_program("resolvectl", {"domain", "wt0"});
  if (!domains) return std::nullopt;
  if (domains->stdout_text.find("~" + domain) != std::string::npos)
    return DnsDiagnosis{name + " does not resolve although wt0 routes ~" + domain +
                            " to Netbird's DNS: Netbird's resolver is not answering",
                        {"sudo systemctl restart netbird"}};
  return DnsDiagnosis{name + " does not resolve: the Netbird link (wt0) has no routing domain ~" + domain +
                          " in systemd-resolved (Tailscale's MagicDNS can stay on)",
                      {"sudo resolvectl domain wt0 '~" + domain + "'"}};
}

LabReachability check_lab_reachability(SetupHost& host, const Facts& facts) {
  LabReachability reach;
  const std::string range_text = facts.netbird_range.value_or(std::string(kDefaultNetbirdRange));
  const auto address = netbird_ip(host.runner);
  const auto range = parse_ipv4_cidr(range_text);
  if (!address) {
    reach.address_problem = "Netbird's address cannot be read";
  } else if (range) {
    const Ipv4Range block = range_of(as_number(range->first), range->second);
    const auto number = address_number(address);
    if (!number || *number < block.first || *number > block.last)
      reach.address_problem = "this peer's address " + *address + " is outside the lab's Netbird range " + range_text +
                              ": it keeps the old range until it reconnects";
  } else {
    reach.address_problem = "the lab's Netbird range " + range_text + " cannot be read";
  }
  // Facts without lab networks leave nothing to route to: that is no fault of Netbird's, and
  // counting it as one would reconnect a healthy Netbird on every run and then stop setup.
  if (facts.lab_networks && !facts.lab_networks->empty()) {
    std::vector<Ipv4Range> lab;
    for (const auto& text : *facts.lab_networks)
      if (auto parsed = parse_ipv4_cidr(text)) lab.push_back(range_of(as_number(parsed->first), parsed->second));
    const auto routes = host.runner.ipv4_routes();
    bool reached = false;
    for (const auto& route : routes) {
      if (!is_netbird_name(route.interface_alias)) continue;
      const Ipv4Range block = range_of(as_number(route.network), route.prefix_length);
      for (const auto& network : lab) reached = reached || overlaps(block, network);
    }
    if (routes.empty()) reach.route_problem = "the routes cannot be read";
    else if (!reached)
      reach.route_problem = "no route to the lab's networks (" + join_texts(*facts.lab_networks, ", ") +
                            ") goes through Netbird";
  }
  reach.dns = diagnose_lab_dns(host, facts.portal);
  return reach;
}

std::vector<std::string> lab_reachability_problems(const LabReachability& reach) {
  std::vector<std::string> problems;
  if (reach.address_problem) problems.push_back(*reach.address_problem);
  if (reach.route_problem) problems.push_back(*reach.route_problem);
  if (reach.dns) problems.push_back(reach.dns->message);
  return problems;
}

std::vector<std::string> lab_reachability_remedies(const LabReachability& reach, bool windows,
                                                   std::string_view management_url) {
  const bool composed_address = reach.address_problem && reach.address_problem->starts_with("this peer's address ");
  const bool composed_route = reach.route_problem && reach.route_problem->starts_with("no route to the lab's networks ");
  if (reach.dns && !composed_address && !composed_route) return reach.dns->commands;
  const std::string up = netbird_up_command(management_url);
  if (windows) return {"netbird down; " + up, "or restart the service (PowerShell as administrator): Restart-Service netbird"};
  return {"netbird down && " + up, "or: sudo systemctl restart netbird"};
}

bool portal_reachable(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  std::uint16_t port = 0;
  if (parts->port) port = *parts->port;
  else if (parts->scheme == "http" || parts->scheme == "ws") port = 80;
  else if (parts->scheme == "https" || parts->scheme == "wss") port = 443;
  else if (parts->scheme == "ftp") port = 21;
  else return false;
  return tcp_connects(parts->host, port, 5s, 3s);
}

bool attempt_again_since(Clock& clock, std::chrono::steady_clock::time_point first, const DnsWait& wait,
                         const std::function<bool()>& attempt) {
  while (clock.steady_now() - first < wait.wait) {
    clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait.poll));
    if (attempt()) return true;
  }
  return false;
}

DnsWait dns_wait(const Env& env) {
  const auto wait = seconds_setting(env, "TAVREL_DNS_WAIT_SECS", 30s);
  return {wait, std::clamp<std::chrono::nanoseconds>(wait / 4, 10ms, 2s)};
}

}  // namespace tavrel
