#pragma once
// The program's Vault client: a JWT login, reads of a key/value (version 2) engine with a cache
// per caller, reads where a missing entry is no error, the per-environment override of the
// shared entries, and the token's revocation, all with the portal's `VaultConfig`. It knows
// nothing of what the secrets mean. Every message about Vault begins with "Vault"; no message
// ever holds a token or a secret value.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One logged-in Vault session. The client token is a secret: never print or store it.
struct VaultSession {
  std::string client_token;
  /// The lab environment a caller reads for; only `read_vault_secret_scoped` looks at it.
  std::optional<std::string> scope;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<const VaultConfig> config;
};

/// An entry's data: its members whose values are non-empty texts, by key.
using VaultEntryData = std::map<std::string, std::string>;

/// A caller's cache of read entries, by entry name; a cached name is never requested again.
using VaultSecretCache = std::map<std::string, VaultEntryData>;

/// An entry that exists: its version when Vault gives a whole number of 0 or more.
struct VaultEntryFound {
  std::optional<std::uint64_t> version;
  VaultEntryData data;
};
/// An entry Vault answered with 403 or 404.
struct VaultEntryAbsent {
  std::uint16_t status = 0;
};
/// What `read_vault_metadata` found.
using VaultEntry = std::variant<VaultEntryFound, VaultEntryAbsent>;

/// Logs in with `jwt` as the settings' role. Fails "Vault at <the secrets rule's refusal>" (exit 5)
/// for an address the rule refuses, with nothing sent, "Vault (<url>) is unreachable: ..."
/// (exit 7) without an answer, and "Vault refused the login for role <role> (<status>): <reason>"
/// (exit 6) when the answer is no 2xx with `auth.client_token`.
std::expected<VaultSession, CommandError> login_vault_with_jwt(std::string_view jwt,
                                                               std::shared_ptr<HttpClient> http,
                                                               std::shared_ptr<const VaultConfig> config);

/// The value of `key` in entry `name`, fetched once per cache. Fails with exit 7 without an
/// answer, with exit 6 for an answer outside 2xx ("Vault: <prefix>/<name>: <status>") or a key
/// the entry lacks ("Vault: <prefix>/<name> has no key <key>"), and with exit 2 for an entry name
/// with an empty, "." or ".." segment. A failure leaves the cache as it was.
std::expected<std::string, CommandError> read_vault_secret(const VaultSession& session,
                                                           VaultSecretCache& cache,
                                                           std::string_view name, std::string_view key);

/// Entry `name` with its version (never cached): absent for 403 and 404; fails with exit 7
/// without an answer or for another status outside 2xx, exit 2 for a bad entry name.
std::expected<VaultEntry, CommandError> read_vault_metadata(const VaultSession& session,
                                                            std::string_view name);

/// The override entry that a scoped session reads first for a shared entry: the scope,
/// "-shared_override" and what follows "shared" in `name`; none unless the scope is non-empty
/// lower-case ASCII letters and digits and `name` is "shared" or begins with "shared/".
std::optional<std::string> shared_override_key(const std::optional<std::string>& scope,
                                               std::string_view name);

/// `read_vault_secret`, after looking in the session's per-environment override of a shared
/// entry (read through the same cache; a missing override counts as empty).
std::expected<std::string, CommandError> read_vault_secret_scoped(const VaultSession& session,
                                                                  VaultSecretCache& cache,
                                                                  std::string_view name,
                                                                  std::string_view key);

/// Gives the session's token back to Vault. Fails with "no answer" or the status text; never a
/// `CommandError`: what a failure means is the caller's choice.
std::expected<void, std::string> revoke_vault_token(const VaultSession& session);

/// Revokes the token (a failure is ignored) and ends the session.
void close_vault_session(VaultSession&& session);

}  // namespace tavrel
