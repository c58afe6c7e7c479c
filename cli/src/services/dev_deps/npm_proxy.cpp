// The lab's npm proxy: its address from the portal, checked to answer before anything installs.

#include "cli/src/base/host/agent.hpp"
#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/npm.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel::dev_deps {

namespace {

// https://, a final "/", and only letters, digits and -./:_ between: no user part, query,
// fragment or escapes.
bool acceptable_registry(std::string_view address) {
  if (!address.starts_with("https://") || !address.ends_with('/') || address.size() <= 9) return false;
  for (char c : address.substr(8, address.size() - 9))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_')
      return false;
  return true;
}

}  // namespace

std::expected<std::optional<NpmProxy>, CommandError> fetch_npm_proxy_config(
    const std::vector<devkit::Dependency>& dependencies, const Env& env, const std::filesystem::path& config_dir,
    Clock& clock, HttpClientFactory& http, Output& out) {
  if (std::none_of(dependencies.begin(), dependencies.end(), [](const auto& d) { return d.npm_proxy; }))
    return std::optional<NpmProxy>{};
  // Only a missing session gets the proxy's own words; a session or pin that cannot be used
  // fails as the portal client says (an unusable pin: exit 9 and its --accept-new-ca hint).
  if (!TAVREL_TRY(load_session(config_dir)))
    return std::unexpected(incomplete("installing npm dependencies needs the lab's npm proxy: log in first (tavrel login)"));
  auto client = TAVREL_TRY(require_session(config_dir, detect_calling_agent(env), PortalHost{clock, http}));
  const CliConfig config = TAVREL_TRY(get_portal_json(client, "/api/dev/cli", read_cli_config));
  if (!config.npm_registry || !acceptable_registry(*config.npm_registry))
    return std::unexpected(incomplete("this portal names no npm proxy (PORTAL_DEV_NPM_REGISTRY): ask corvexa"));
  const std::string& registry = *config.npm_registry;
  HttpRequest ping;
  ping.url = registry + "-/ping";
  auto answer = client.http->send(ping);
  if (!answer || answer->status < 200 || answer->status > 299)
    return std::unexpected(with_next_hint(
        incomplete("the lab's npm proxy (" + registry + ") does not answer; nothing was installed"),
        "connect to the lab VPN (Netbird) and repeat the command; if it still fails, ask corvexa"));
  return NpmProxy{registry, find_pinned_ca_file(config_dir, out)};
}

}  // namespace tavrel::dev_deps
