/*
 * Runs `netbird status --json` through the caller's CommandRunner and turns the answer into one
 * probe value: not installed, needs login, a problem with its message, or connected. probe_netbird
 * does the running, while parse_netbird_status judges the text alone and starts no program.
 * Outside Windows, a connected answer is then checked against the addresses that `ip` lists.
 * netbird_problem reduces the probe to a code and a message, or to nothing when connected. No
 * state is kept between calls.
 */
#include "cli/src/login/netbird_check.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/host/ipv4_routes.hpp"
#include "cli/src/records/json_parse.hpp"
#include "cli/src/text/ascii.hpp"

namespace tavrel {
namespace {

// Netbird's and ip's own output: read as any other service's answer, through the one reader.
std::optional<nlohmann::json> parse_any(std::string_view text) {
  auto value = records::parse_json_value(text);
  // The reader's error is dropped here, so callers learn only that the text was not accepted as
  // JSON.
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_ipv4(std::string_view text) { return parse_ipv4_address(text).has_value(); }

// Expects the array printed by `ip -j address show`; entries of another shape are skipped, so one
// odd interface does not end the search. Addresses are compared as text.
bool address_on_interfaces(const nlohmann::json& interfaces, std::string_view address) {
  for (const auto& iface : interfaces) {
    if (!iface.is_object()) continue;
    auto info = iface.find("addr_info");
    if (info == iface.end() || !info->is_array()) continue;
    for (const auto& entry : *info) {
      if (!entry.is_object()) continue;
      auto local = entry.find("local");
      if (local == entry.end() || !local->is_string()) continue;
      const auto& text = local->get_ref<const std::string&>();
      if (is_ipv4(text) && text == address) return true;
    }
  }
  return false;
}

// True only when `ip` gave a readable listing and the address is absent from it. Every failure on
// the way returns false, so a missing `ip` or an unreadable answer leaves the connected result
// standing.
bool netbird_address_lost(CommandRunner& runner, std::string_view output) {
#ifdef _WIN32
  (void)runner;
  (void)output;
  return false;
#else
  auto status = parse_any(output);
  if (!status || !status->is_object()) return false;
  auto ip = status->find("netbirdIp");
  if (ip == status->end() || !ip->is_string()) return false;
  std::string_view text = ip->get_ref<const std::string&>();
  std::string_view address = text.substr(0, text.find('/'));
  if (!is_ipv4(address)) return false;
  auto listing = runner.run_program("ip", {"-j", "address", "show"});
  if (!listing || !listing->success) return false;
  auto interfaces = parse_any(listing->stdout_text);
  if (!interfaces || !interfaces->is_array()) return false;
  return !address_on_interfaces(*interfaces, address);
#endif
}

}  // namespace

std::string normalize_management_url(std::string_view url) {
  std::string text = ascii_lower(trim_ascii_space(url));
  if (auto pos = text.find("://"); pos != std::string::npos) text = text.substr(pos + 3);
  text.resize(trim_trailing_slashes(text).size());
  if (text.ends_with(":443")) text.resize(text.size() - 4);
  else if (text.ends_with(":80")) text.resize(text.size() - 3);
  return text;
}

NetbirdProbe parse_netbird_status(std::string_view output, std::string_view expected_management) {
  auto status = parse_any(output);
  const bool is_object = status && status->is_object();
  std::optional<std::string> daemon;
  if (is_object) {
    auto d = status->find("daemonStatus");
    if (d != status->end() && d->is_string()) daemon = d->get<std::string>();
  } else if (!status) {
    // Text that is not JSON is searched line by line for the daemon status. JSON of another type
    // than object skips this and ends as not connected.
    std::string_view rest = output;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = trim_ascii_space(rest.substr(0, end));
      // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
      // loop would read the same text forever.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.starts_with("Daemon status:")) {
        // 14 is the length of "Daemon status:", so "Daemon status: NeedsLogin" leaves
        // "NeedsLogin".
        daemon = std::string(trim_ascii_space(line.substr(14)));
        break;
      }
    }
  }
  // Must come before the !status test: a login state found in plain text would otherwise be
  // reported as a daemon that does not answer.
  if (daemon && (*daemon == "NeedsLogin" || *daemon == "LoginFailed" || *daemon == "SessionExpired"))
    return netbird::NeedsLogin{*daemon};
  if (!status) return netbird::Problem{"the Netbird daemon does not answer"};
  const nlohmann::json* management = nullptr;
  if (is_object) {
    auto m = status->find("management");
    if (m != status->end() && m->is_object()) management = &*m;
  }
  bool connected = false;
  if (management) {
    auto c = management->find("connected");
    connected = c != management->end() && c->is_boolean() && c->get<bool>();
  }
  // Past this line management is not null, since connected can become true only inside the block
  // above.
  if (!connected) return netbird::Problem{"Netbird is not connected"};
  std::string url;
  auto u = management->find("url");
  if (u != management->end() && u->is_string()) url = u->get<std::string>();
  // With either URL missing there is nothing to compare, and the connection is accepted as it is.
  if (expected_management.empty() || url.empty()) return netbird::Connected{};
  if (normalize_management_url(url) != normalize_management_url(expected_management)) {
    return netbird::Problem{"Netbird is connected to " + url + ", not " + std::string(expected_management)};
  }
  return netbird::Connected{};
}

NetbirdProbe probe_netbird(CommandRunner& runner, std::string_view expected_management) {
  if (!runner.has_program("netbird")) return netbird::NotInstalled{};
  auto status = runner.run_program("netbird", {"status", "--json"});
  if (!status) return netbird::Problem{"netbird did not run"};
  if (status->output_over_cap) return netbird::Problem{"netbird status cannot be read: " + status->stderr_text};
  NetbirdProbe probe = parse_netbird_status(status->stdout_text, expected_management);
  // The address is checked only for a connected probe; other results keep their own message and
  // `ip` is not run.
  if (std::holds_alternative<netbird::Connected>(probe) && netbird_address_lost(runner, status->stdout_text))
    return netbird::Problem{"the VPN interface has lost its address"};
  return probe;
}

std::optional<NetbirdProblem> netbird_problem(CommandRunner& runner, std::string_view expected_management) {
  NetbirdProbe probe = probe_netbird(runner, expected_management);
  if (std::holds_alternative<netbird::NotInstalled>(probe)) return NetbirdProblem{"not_installed", "Netbird is not installed"};
  if (auto* p = std::get_if<netbird::Problem>(&probe)) return NetbirdProblem{"down", p->message};
  if (auto* n = std::get_if<netbird::NeedsLogin>(&probe))
    return NetbirdProblem{"needs_login", "Netbird needs a login (" + n->status + ")"};
  return std::nullopt;
}

}  // namespace tavrel
