#pragma once
// When the VPN login of each of the person's devices ends, as the management server knows it
// through the portal (`GET /api/me/vpn`); this computer's figure is kept in the login record,
// and refreshed from there at most once an hour while the VPN is up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

class Output;

/// The portal's answer with "this_peer" (the first peer whose "ip" is this computer's Netbird
/// address, else null); writes this peer's figure into the login record. Fails as the portal
/// client and request do.
std::expected<nlohmann::json, CommandError> fetch_vpn_session(const Env& env,
                                                              const std::filesystem::path& config_dir,
                                                              SetupHost& host, PortalHost portal);

/// The hourly refresh of this peer's figure: only outside a workspace, with `setup.json` and a
/// connected Netbird, and not within an hour of the last try or success. Never fails.
void refresh_vpn_login(const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                       PortalHost portal);

/// {"last_login", "expires_at", "checked_at": now} from a peer of the answer.
nlohmann::json management_entry(const nlohmann::json& peer, std::uint64_t now);

/// The first peer object whose "ip" is `address`; none without an address or a peer list.
std::optional<nlohmann::json> find_peer_by_ip(const nlohmann::json& peers,
                                              const std::optional<std::string>& address);

/// One line per peer, or a line that says there is none.
std::string render_vpn_session(const nlohmann::json& result, std::uint64_t now);

/// "<name>[ (this machine)]: <when its login ends>\n".
std::string peer_line(std::uint64_t now, const std::optional<std::string>& this_peer_id,
                      const nlohmann::json& peer);

/// `tavrel vpn session`: the answer with the login-expiry view of this peer; answers inside a
/// workspace too.
Outcome run_vpn_session(Output& out, const Env& env, const std::filesystem::path& config_dir,
                        SetupHost& host, PortalHost portal);

}  // namespace tavrel
