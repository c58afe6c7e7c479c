#include "cli/src/services/vpn_state/vpn_session.hpp"

#include <variant>

#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The management server is asked at most this often by the refresh.
constexpr std::uint64_t kRefreshSecs = 3600;

json member_or_null(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

json management_entry(const json& peer, std::uint64_t now) {
  return json{{"last_login", member_or_null(peer, "last_login")},
              {"expires_at", member_or_null(peer, "expires_at")},
              {"checked_at", now}};
}

std::optional<json> find_peer_by_ip(const json& peers, const std::optional<std::string>& address) {
  if (!address || !peers.is_array()) return std::nullopt;
  for (const auto& peer : peers) {
    json ip = member_or_null(peer, "ip");
    if (ip.is_string() && ip.get_ref<const std::string&>() == *address) return peer;
  }
  return std::nullopt;
}

std::expected<json, CommandError> fetch_vpn_session(const Env& env, const std::filesystem::path& config_dir,
                                                    SetupHost& host, PortalHost portal) {
  auto client = portal_client(config_dir, env, portal);
  if (!client) return std::unexpected(std::move(client.error()));
  auto answer = send_portal_read(*client, PortalRead::get("/api/me/vpn"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->is_object()) *answer = json::object();
  auto self = find_peer_by_ip(member_or_null(*answer, "peers"), netbird_ip(host.runner));
  if (self) set_login_record_key(login_record_dir(env), "management", management_entry(*self, now_unix(env)));
  (*answer)["this_peer"] = self ? *self : json(nullptr);
  return std::move(*answer);
}

void refresh_vpn_login(const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                       PortalHost portal) {
  const std::uint64_t now = now_unix(env);
  const std::filesystem::path state = login_record_dir(env);
  if (auto last = last_management_check(state)) {
    const std::uint64_t since = now > *last ? now - *last : 0;
    if (since < kRefreshSecs) return;
  }
  if (workspace_environment(env)) return;
  auto facts = read_setup_facts(config_dir).value_or(std::nullopt);
  if (!facts) return;
  if (!std::holds_alternative<netbird::Connected>(probe_netbird(host.runner, facts->netbird_management_url)))
    return;
  // Marked before asking, so that a portal that does not answer is not asked again this hour.
  set_login_record_key(state, "management_tried_at", now);
  (void)fetch_vpn_session(env, config_dir, host, portal);
}

std::string peer_line(std::uint64_t now, const std::optional<std::string>& this_peer_id, const json& peer) {
  json name = member_or_null(peer, "name");
  json id = member_or_null(peer, "id");
  std::string line = name.is_string() ? one_line(name.get_ref<const std::string&>()) : "?";
  if (this_peer_id && id.is_string() && id.get_ref<const std::string&>() == *this_peer_id)
    line += " (this machine)";
  line += ": ";
  auto expires = non_negative(member_or_null(peer, "expires_at"));
  if (!expires) {
    line += "its login does not expire";
  } else if (now < *expires) {
    line += "login ends in " + std::to_string((*expires - now + 3599) / 3600) + " h";
  } else {
    line += "its login has ended: tavrel vpn up";
  }
  return line + "\n";
}

std::string render_vpn_session(const json& result, std::uint64_t now) {
  json peers = member_or_null(result, "peers");
  if (!peers.is_array() || peers.empty()) return "no VPN device of yours is known to the management server\n";
  json self_id = member_or_null(member_or_null(result, "this_peer"), "id");
  std::optional<std::string> id;
  if (self_id.is_string()) id = self_id.get<std::string>();
  std::string text;
  for (const auto& peer : peers) text += peer_line(now, id, peer);
  return text;
}

Outcome run_vpn_session(Output& out, const Env& env, const std::filesystem::path& config_dir,
                        SetupHost& host, PortalHost portal) {
  auto answer = fetch_vpn_session(env, config_dir, host, portal);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::uint64_t now = now_unix(env);
  std::optional<LoginEnd> end;
  if (auto at = non_negative(member_or_null((*answer)["this_peer"], "expires_at")))
    end = LoginEnd{"management", *at};
  merge_json_object(*answer, login_expiry_view(env, end));
  return out.emit_result(*answer, render_vpn_session(*answer, now));
}

}  // namespace tavrel
