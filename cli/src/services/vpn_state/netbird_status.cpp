#include "cli/src/services/vpn_state/netbird_status.hpp"

#include <variant>

#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/time.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

std::optional<json> parse_document(std::string_view text) {
  auto value = records::parse_json_value(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const json* object_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::optional<json> read_netbird_status(CommandRunner& runner, std::chrono::nanoseconds limit) {
  if (!runner.has_program("netbird")) return std::nullopt;
  // The usual limit goes through `run_program`, where a run's one reading of the status is kept.
  auto status = limit == kRunProgramLimit ? runner.run_program("netbird", {"status", "--json"})
                                          : runner.run_with_timeout("netbird", {"status", "--json"}, limit);
  if (!status) return std::nullopt;
  return parse_document(status->stdout_text);
}

std::optional<std::string> netbird_ip(CommandRunner& runner, std::chrono::nanoseconds limit) {
  auto status = read_netbird_status(runner, limit);
  if (!status) return std::nullopt;
  const json* ip = object_member(*status, "netbirdIp");
  if (!ip || !ip->is_string()) return std::nullopt;
  std::string_view text = ip->get_ref<const std::string&>();
  std::string address(text.substr(0, text.find('/')));
  if (address.empty() || address.size() > 15 || !parse_ipv4_cidr(address + "/32")) return std::nullopt;
  return address;
}

std::optional<std::uint64_t> parse_time_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (auto seconds = parse_rfc3339_seconds(text); seconds && *seconds != 0) return seconds;
  return parse_decimal_seconds(text);
}

std::optional<std::uint64_t> netbird_status_login_end(std::string_view status_output) {
  auto status = parse_document(status_output);
  if (!status) return std::nullopt;
  const json* candidates[] = {&*status, object_member(*status, "management"),
                              object_member(*status, "localPeer")};
  for (const json* candidate : candidates) {
    if (!candidate) continue;
    for (std::string_view key : {"loginExpiresAt", "sessionExpiresAt", "loginExpiration"}) {
      const json* value = object_member(*candidate, key);
      if (!value) continue;
      if (auto seconds = parse_time_value(*value)) return seconds;
    }
  }
  return std::nullopt;
}

DeviceVpn read_netbird_state(SetupHost& host, const std::optional<std::string>& expected_management,
                             bool in_workspace, std::uint64_t now) {
  if (in_workspace) return DeviceVpn{std::nullopt, std::nullopt, std::nullopt, "not_applicable"};
  CommandRunner& system = host.runner;
  if (!system.has_program("netbird")) {
    // A Netbird installed after this terminal opened is not on its PATH yet.
    auto file = system.find_program("netbird");
    if (!file) return DeviceVpn{false, false, std::nullopt, "unknown"};
    system.prepend_to_path(file->parent_path());
  }
  auto run = system.run_with_minimal_env("netbird", {"status", "--json"});
  std::optional<json> status = run ? parse_document(run->stdout_text) : std::nullopt;
  if (!status) return DeviceVpn{true, std::nullopt, std::nullopt, "unknown"};

  DeviceVpn vpn{true, std::nullopt, std::nullopt, "unknown"};
  const std::string expected = expected_management.value_or("");
  if (run->success) {
    const json* management = object_member(*status, "management");
    const json* connected = management ? object_member(*management, "connected") : nullptr;
    if (connected && connected->is_boolean()) vpn.connected = connected->get<bool>();
    const json* url = management ? object_member(*management, "url") : nullptr;
    if (!expected.empty() && url && url->is_string() && !url->get_ref<const std::string&>().empty())
      vpn.expected_management = normalize_management_url(url->get_ref<const std::string&>()) ==
                                normalize_management_url(expected);
  }
  NetbirdProbe probe = parse_netbird_status(run->stdout_text, expected);
  if (std::holds_alternative<netbird::Connected>(probe)) {
    if (vpn.connected == true && now > 0) {
      auto end = netbird_status_login_end(run->stdout_text);
      vpn.login = end && *end <= now ? "expired" : "valid";
    }
  } else if (auto* login = std::get_if<netbird::NeedsLogin>(&probe)) {
    vpn.login = login->status == "SessionExpired" ? "expired" : "needs_login";
  }
  return vpn;
}

}  // namespace tavrel
