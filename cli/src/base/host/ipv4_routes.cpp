/*
 * Turns two textual forms of the route table, PowerShell's JSON and Linux's hexadecimal table,
 * into the same Ipv4Route records. Both readers drop a row they cannot parse and keep the rest, so
 * an empty result can mean no routes, unreadable text or a command that failed. Addresses are held
 * as four octets with the first one first, whichever form they came from.
 */
#include "cli/src/base/host/ipv4_routes.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

// Guards std::from_chars, which would stop at the first non-digit and still report success for
// "12x". Empty text is refused too.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view s) {
  if (s.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> octets{};
  for (int i = 0; i < 4; ++i) {
    const size_t dot = s.find('.');
    // The first three parts end at the next dot and the fourth takes all that is left, so in
    // "1.2.3.4.5" the last part is "4.5" and fails the digit check. Leading zeros are read as
    // decimal: "010" gives 10.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (!all_digits(part) || part.size() > 3) return std::nullopt;
    unsigned value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    octets[static_cast<size_t>(i)] = static_cast<std::uint8_t>(value);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return octets;
}

std::optional<std::uint32_t> parse_hex32(std::string_view s) {
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  // The whole field must be consumed, so "12G" is refused, as is a value that does not fit in 32
  // bits.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_address(std::string_view text) {
  return parse_dotted_ipv4(text);
}

std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint8_t>> parse_ipv4_cidr(
    std::string_view text) {
  text = trim_unicode_space(text);
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view prefix = text.substr(slash + 1);
  if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
  if (!all_digits(prefix)) return std::nullopt;
  unsigned length = 0;
  auto [ptr, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), length);
  // The digit count is not limited here as it is for octets, so a very long number is caught by
  // the range error in ec, not by the comparison with 32.
  if (ec != std::errc() || length > 32) return std::nullopt;
  auto address = parse_dotted_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  return std::pair{*address, static_cast<std::uint8_t>(length)};
}

// The types are checked before the strings are taken, because get_ref throws on a value of another
// type.
std::optional<Ipv4Route> route_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto alias = value.find("InterfaceAlias");
  auto prefix = value.find("DestinationPrefix");
  if (alias == value.end() || !alias->is_string() || prefix == value.end() || !prefix->is_string())
    return std::nullopt;
  auto cidr = parse_ipv4_cidr(prefix->get_ref<const std::string&>());
  if (!cidr) return std::nullopt;
  return Ipv4Route{alias->get<std::string>(), cidr->first, cidr->second};
}

std::vector<Ipv4Route> routes_from_powershell_json(std::string_view json_text) {
  // PowerShell's answer is outside input like any other: the one strict reader, duplicate keys
  // keeping their last value as a generic decoder would.
  const auto doc = records::parse_json_value(json_text);
  std::vector<Ipv4Route> routes;
  if (!doc) return routes;
  const auto take = [&](const nlohmann::json& candidate) {
    if (auto route = route_from_json(candidate)) routes.push_back(std::move(*route));
  };
  if (doc->is_array()) {
    for (const auto& item : *doc) take(item);
  } else if (doc->is_object()) {
    // ConvertTo-Json writes a lone row as a bare object instead of an array of one.
    take(*doc);
  }
  return routes;
}

std::vector<Ipv4Route> routes_from_proc_net_route(std::string_view table) {
  std::vector<Ipv4Route> routes;
  bool header = true;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A last line without a newline is still read: the view is then emptied, which ends the loop.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // The first line is dropped by position, whatever it holds.
    if (header) {
      header = false;
      continue;
    }
    const std::vector<std::string_view> fields = split_blank_fields(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (fields.size() < 8) continue;
    auto dest = parse_hex32(fields[1]);
    auto mask = parse_hex32(fields[7]);
    if (!dest || !mask) continue;
    // The kernel prints the words in host order, which on Linux's little-endian machines puts
    // the first octet in the lowest byte.
    Ipv4Route route;
    route.interface_alias = std::string(fields[0]);
    // Field "0000080A" is 0x0000080A; taken from the lowest byte up it gives 10, 8, 0, 0, that is
    // 10.8.0.0.
    for (int k = 0; k < 4; ++k) route.network[static_cast<size_t>(k)] = (*dest >> (8 * k)) & 0xFF;
    // The count of set bits does not depend on byte order: mask "0000FFFF" gives 16.
    route.prefix_length = static_cast<std::uint8_t>(__builtin_popcount(*mask));
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<Ipv4Route> powershell_ipv4_routes(CommandRunner& runner) {
  auto run = runner.run_with_timeout(
      "powershell",
      {"-NoProfile", "-Command",
       "Get-NetRoute -AddressFamily IPv4 | Select-Object DestinationPrefix,InterfaceAlias | "
       "ConvertTo-Json -Compress"},
      kRunProgramLimit);
  if (!run || !run->success) return {};
  return routes_from_powershell_json(run->stdout_text);
}

}  // namespace tavrel
