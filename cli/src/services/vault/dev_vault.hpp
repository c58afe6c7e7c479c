#pragma once
// One shared development secret read from the lab's Vault under the person's own identity:
// where Vault is comes from the portal, the login presents the person's access token, and the
// Vault token is given back as soon as the one read is done.

#include <expected>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/vault/vault_client.hpp"

namespace tavrel {

/// Reads entry `name` in folder `prefix` (in place of the portal's own prefix). Fails "this
/// portal names no Vault" (exit 7) when the lab configuration has no Vault, "<purpose> need a
/// Keycloak login, and this portal has a development identity" (exit 6) when the session holds
/// no tokens, and as reading the configuration, renewing the token, the login or the read do.
/// A 403 or 404 answer is the absent entry, not a failure.
std::expected<VaultEntry, CommandError> connect_dev_vault(PortalClient& client, std::string_view prefix,
                                                          std::string_view name, std::string_view purpose);

}  // namespace tavrel
