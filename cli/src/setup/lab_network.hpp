#pragma once
// Whether the lab is reachable from this computer: nothing local claims the lab's ranges, this
// peer's Netbird address and routes are the lab's, the portal's name resolves and answers, and
// Tailscale is told apart. Every check reads; nothing here changes the machine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/plumbing/network_overlap.hpp"

namespace tavrel {

/// The Netbird range of the facts, or the lab's default.
inline constexpr std::string_view kDefaultNetbirdRange = "10.229.0.0/16";

/// An IPv4 range read leniently as the overlap rule reads it: "address/prefix", host bits kept.
struct Ipv4Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint8_t prefix = 0;
};
std::optional<Ipv4Range> read_ipv4_range(std::string_view text);

/// The lab check over this computer's interfaces and routes: conflict, clear, or no lab networks
/// in the facts (the rule is `lab_network_overlap`).
LabNetworkOverlap check_lab_network_overlap(SetupHost& host, const Facts& facts);

/// Tailscale runs (its status, else an interface named like it).
bool detect_tailscale(SetupHost& host);

/// Why the portal's name does not resolve although Netbird is connected, and what fixes it.
struct DnsDiagnosis {
  std::string message;
  std::vector<std::string> commands;
};
std::optional<DnsDiagnosis> diagnose_lab_dns(SetupHost& host, std::string_view url);

/// What is wrong on the lab's path through Netbird.
struct LabReachability {
  std::optional<DnsDiagnosis> dns;
  std::optional<std::string> address_problem;
  std::optional<std::string> route_problem;
};
LabReachability check_lab_reachability(SetupHost& host, const Facts& facts);
/// The address, route and name problems, in that order.
std::vector<std::string> lab_reachability_problems(const LabReachability& reach);
/// The commands that may fix them.
std::vector<std::string> lab_reachability_remedies(const LabReachability& reach, bool windows,
                                                   std::string_view management_url);

/// A TCP connection to the URL's host and port opens (5 s to resolve, 3 s to connect).
bool portal_reachable(std::string_view url);

/// TAVREL_DNS_WAIT_SECS (30 s) and its poll, a quarter of it within 10 ms and 2 s.
struct DnsWait {
  std::chrono::nanoseconds wait;
  std::chrono::nanoseconds poll;
};
DnsWait dns_wait(const Env& env);

/// Attempts again, a `wait.poll` pause before each, while the time since `first` (taken before
/// the first attempt, which the caller made) is below `wait.wait`: true once an attempt succeeds.
/// A first attempt that ran into its own limits counts against the wait.
bool attempt_again_since(Clock& clock, std::chrono::steady_clock::time_point first, const DnsWait& wait,
                         const std::function<bool()>& attempt);


}  // namespace tavrel
