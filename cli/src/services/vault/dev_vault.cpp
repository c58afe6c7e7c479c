/*
 * Chains three remote steps into one secret read: the portal's configuration gives the Vault
 * settings, the portal session gives the access token, and the Vault session opened with both
 * reads one entry and is then closed.
 */
#include "cli/src/services/vault/dev_vault.hpp"

#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

std::expected<VaultEntry, CommandError> connect_dev_vault(PortalClient& client, std::string_view prefix,
                                                          std::string_view name, std::string_view purpose) {
  auto config = TAVREL_TRY(get_portal_json(client, "/api/dev/cli", read_cli_config));
  if (!config.vault)
    return fail(with_next_hint(new_command_error(exit_code::kUnavailable, "this portal names no Vault"),
                               "ask corvexa (PORTAL_DEV_VAULT_ADDR)"));
  // A copy, so that the caller's prefix can replace the portal's; the Vault session takes over the
  // pointer.
  auto settings = std::make_shared<VaultConfig>(*config.vault);
  settings->prefix = std::string(prefix);

  auto token = TAVREL_TRY(refresh_session(client, false));
  if (!token)
    return fail(exit_code::kIncomplete,
                std::string(purpose) + " need a Keycloak login, and this portal has a development identity");

  auto session = TAVREL_TRY(login_vault_with_jwt(*token, client.http, std::move(settings)));
  // Held without TAVREL_TRY: an early return here would skip the give-back below.
  auto entry = read_vault_metadata(session, name);
  // The token is given back on every road that obtained one, whatever the read gave.
  close_vault_session(std::move(session));
  return entry;
}

}  // namespace tavrel
