#pragma once
// Keeping a session alive: the tokens built from a token endpoint's answer, and the refresh
// token grant (RFC 6749 section 6). The one place where token sets are made.

#include <cstdint>
#include <chrono>
#include <expected>
#include <optional>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel {

/// `now` plus a lifetime that another service gave; a sum past the largest time stays there.
std::uint64_t add_lifetime(std::uint64_t now, std::uint64_t seconds);

/// `base` after a token endpoint's success answer at `now`: the answer's access token; its
/// refresh token, else the base's; expiry `now` + `expires_in` (300 without one); the refresh
/// end `now` + `refresh_expires_in` when present and not 0, else the base's. Endpoints and
/// client id stay the base's. A sign-in starts from a base without refresh token or end.
Tokens tokens_after_answer(Tokens base, const TokenResponse& answer, std::uint64_t now);

/// Renews `tokens` with the refresh token grant (form `grant_type`, `refresh_token`,
/// `client_id`) at their token endpoint, for a token that goes to `portal`: only a portal the
/// secrets rule let through gets a renewal. None ("cannot refresh", no request made) without a
/// refresh token or once its end has come. Fails "Keycloak at <the rule's refusal>" (exit 5, next
/// "tavrel login", nothing sent) for a token endpoint the rule refuses, "Keycloak (<endpoint>) is
/// unreachable: ..." (exit 7), "token response: <reason>" (exit 7), and for refusals as
/// `renewal_error` does. Takes no lock and stores nothing: the caller holds the session lock and
/// saves the tokens. `time_left`, when given, is the caller's remaining deadline, which bounds
/// the request.
std::expected<std::optional<Tokens>, CommandError> refresh_tokens(
    HttpClient& http, Clock& clock, const Tokens& tokens, const SecretDestination& portal,
    std::optional<std::chrono::milliseconds> time_left = std::nullopt);

}  // namespace tavrel
