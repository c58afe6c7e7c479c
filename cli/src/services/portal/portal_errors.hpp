#pragma once
// Where the answers of the lab's services become exit codes: one mapping for every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel {

/// "404 Not Found"; a status without a standard phrase gives "499 <unknown status code>".
std::string status_text(std::uint16_t status);

/// A refused portal answer: 401 → 4 "the session expired"; 403 → 5 (role wording naming
/// `what`); 404 → 5 with the hint "tavrel env ls"; 501 and other statuses from 500 → 7; the rest → 5. The
/// message is the body's string `error` where the row keeps it, else "<what>: the portal
/// answered <status>"; the data is always the body value. `what` is the request's path or URL.
CommandError portal_error_from_response(std::uint16_t status, const nlohmann::json& body,
                                        std::string_view what);

/// No answer at all: "<what> (<url>) is unreachable: <error and its causes>", exit 7, with the
/// hint to check the network.
CommandError portal_unreachable_error(std::string_view what, std::string_view url,
                                      const TransportError& error);

/// Lets the portal's own words win: the body's `error` string becomes the message (else a
/// tavrel-devs refusal reads as a role refusal), the body's `next` string the hint.
CommandError refine_portal_failure(CommandError failure);

/// The token endpoint did not renew a session: 400/401 → 4 "the session expired (Keycloak:
/// <detail>)"; any other status → 7 and the session is kept.
CommandError renewal_error(std::uint16_t status, const std::optional<OauthError>& error);

/// An identity provider's endpoint the secrets rule refused (`why` its refusal): "Keycloak at
/// <why>", exit 5; nothing was sent there.
CommandError refused_keycloak_endpoint(std::string why);

/// SHA-256 over the DER bytes of every certificate of `pem`, in order, as 32 upper-case hex pairs
/// joined by ":". A text without certificates gives the digest of nothing.
std::string ca_fingerprint(std::string_view pem);

/// "<path>: unexpected answer (<reason>): is the CLI older than the portal?", exit 1.
CommandError unexpected_answer_error(std::string_view path, std::string_view reason);

/// How many characters of a body that is not JSON a message shows.
inline constexpr std::size_t kAnswerStartChars = 80;

/// A body that should have been JSON and is not (an HTML sign-in page of a proxy, a web
/// application's fallback page): `unexpected_answer_error` with the reader's `why` and the
/// start of what came, "<why>; it begins \"<start>\"", the start on one line, its secrets masked
/// and its invisible characters escaped.
CommandError unreadable_answer_error(std::string_view path, std::string_view why, std::string_view body);

}  // namespace tavrel
