#pragma once
// Reading the machine's IPv4 route table: PowerShell's JSON on Windows, /proc on Linux.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// A dotted IPv4 address such as "10.8.0.1" (four decimal octets 0..255, nothing around them);
/// none for anything else.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_address(std::string_view text);

/// An IPv4 prefix such as "10.8.0.0/16" (trimmed; host bits kept): the address and the prefix
/// length; none for anything else.
std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint8_t>> parse_ipv4_cidr(
    std::string_view text);

/// One route object of the PowerShell query: a string "InterfaceAlias" and a string
/// "DestinationPrefix" that `parse_ipv4_cidr` accepts; none for anything else.
std::optional<Ipv4Route> route_from_json(const nlohmann::json& value);

/// The rows of `Get-NetRoute ... | ConvertTo-Json -Compress` output (an array or one object);
/// candidates without a string InterfaceAlias or a valid DestinationPrefix are skipped.
std::vector<Ipv4Route> routes_from_powershell_json(std::string_view json_text);

/// The rows of Linux's /proc/net/route table (interface, destination and mask in hexadecimal).
std::vector<Ipv4Route> routes_from_proc_net_route(std::string_view table);

/// Runs PowerShell's Get-NetRoute through the runner (20 seconds); empty when it cannot run,
/// fails or runs too long.
std::vector<Ipv4Route> powershell_ipv4_routes(CommandRunner& runner);

}  // namespace tavrel
