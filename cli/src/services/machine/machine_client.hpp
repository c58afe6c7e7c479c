#pragma once
// Machine identities as portal callers: a token from the client-credentials grant, and a portal
// client that carries it for the rest of the run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// A machine identity's access token and its lifetime in seconds.
struct MachineToken {
  std::string access_token;
  std::uint64_t lifetime_seconds = 0;
};

/// Lifetime assumed when the token answer gives none that is a whole non-negative number.
inline constexpr std::uint64_t kDefaultMachineTokenLifetime = 300;

/// POSTs the client-credentials grant to the credentials' token URL, authenticated with HTTP
/// Basic (client id and secret). Fails "Keycloak (<url>) is unreachable: ..." (exit 7) without
/// an answer, and "Keycloak refused the client credentials of <client_id> (<status>): <reason>"
/// (exit 4) when the answer is no 2xx object with a text `access_token`. The secret is never
/// part of a message: the endpoint's reason is shown with every sent form of it masked
/// (`client_credentials_sent`).
std::expected<MachineToken, CommandError> fetch_machine_token(HttpClient& http,
                                                              const MachineCredentials& credentials);

/// A portal client that sends the access token of `credentials` (never refreshed, no retry after
/// 401, no workspace wording), with `agent` as its agent header. Fails as resolving the portal,
/// building the HTTP client or fetching the token do.
std::expected<PortalClient, CommandError> portal_client_for_machine(const Env& env,
                                                                    const std::filesystem::path& config_dir,
                                                                    const MachineCredentials& credentials,
                                                                    std::optional<std::string> agent,
                                                                    PortalHost host);

/// The machine identity named by the credentials file in `variable`: none when the variable is
/// unset or empty; else a portal client that sends the identity's token (never refreshed, no
/// retry after 401, no workspace wording). Fails as loading the credentials, resolving the
/// portal, building the HTTP client or fetching the token do. A credentials file others may read
/// gives its warning on `out` when given.
std::expected<std::optional<PortalClient>, CommandError> machine_portal_client(
    const Env& env, const std::filesystem::path& config_dir, std::string_view variable,
    std::string_view label, PortalHost host, Output* out = nullptr);

}  // namespace tavrel
