#pragma once
// The OpenID Connect device authorization grant with PKCE (RFC 8628, RFC 7636), as a public
// client: discovery against the expected issuer, the device code, and polling the token endpoint.
// Nothing here touches files or output records; failures carry their exit code and next hint.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/base/records/record_reader.hpp"

namespace tavrel::oidc {

/// A started device sign-in: everything the polling step needs, so that the two steps can run in
/// different processes. `device_code` and `verifier` are credentials.
struct DeviceStart {
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::string client_id;
  std::string device_code;
  std::string verifier;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 5;
  std::uint64_t deadline = 0;
  bool operator==(const DeviceStart&) const = default;
};

/// The PKCE verifier (43 base64url characters of 32 random bytes) and its S256 challenge.
struct PkcePair {
  std::string verifier;
  std::string challenge;
};

/// A fresh pair from the operating system's random source.
PkcePair new_pkce_pair();
/// The S256 challenge of a verifier: base64url (no padding) of SHA-256 of its ASCII text.
std::string pkce_challenge(std::string_view verifier);

/// The person has not confirmed yet and the caller's waiting time is over.
struct StillPending {};
/// What polling ends with when it does not fail.
using PollResult = std::variant<Tokens, StillPending>;

/// Whether the provider at `issuer` may be asked anything: its discovery, read in clear off this
/// computer, could name endpoints of anyone's choosing, so the issuer passes the secrets rule as
/// every endpoint does. Refused with "Keycloak at <the rule's refusal>" (exit 5).
std::expected<void, CommandError> judge_issuer(std::string_view issuer);

/// Judges the issuer (`judge_issuer`), discovers the provider at `issuer` (trailing "/" ignored;
/// the document must name the same issuer), then asks for a device code for `client_id` with the scope "openid offline_access"
/// and an S256 challenge. Fails with exit 7 for an unreachable, refusing or unreadable provider,
/// and "Keycloak at <the rule's refusal>" (exit 5) before the device request when the document
/// names a device, token or revocation endpoint the secrets rule refuses.
std::expected<DeviceStart, CommandError> start_device_login(HttpClient& client, Clock& clock,
                                                            std::string_view issuer,
                                                            std::string_view client_id);

/// Asks the token endpoint a whole interval after the last request on this sign-in
/// (`last_request`, Unix seconds: an earlier run's, or none for now, the device code just asked),
/// at once when that has passed, and again an interval after each (a second at least), until it
/// answers tokens or a refusal: "authorization_pending" and "slow_down" (which adds 5 s to every
/// later wait) go on; when `until` comes before the next request is due, the wait ends at `until`
/// with `StillPending` and no further request. "access_denied", "expired_token" and any other
/// error fail with exit 4; past `start.deadline` it fails "the code expired before it was
/// confirmed" (exit 4); an unreachable provider or an unreadable token answer is exit 7, and a
/// token endpoint the secrets rule refuses exit 5 with nothing sent. `requested` is told the time
/// of each request, for the next run on the sign-in to keep the interval.
std::expected<PollResult, CommandError> poll_device_login(
    HttpClient& client, Clock& clock, const DeviceStart& start, std::uint64_t until,
    std::optional<std::uint64_t> last_request = std::nullopt,
    const std::function<void(std::uint64_t)>& requested = {});

/// The session's tokens from a token answer received at `now` (Unix seconds): 300 s without
/// `expires_in`; no refresh end when `refresh_expires_in` is missing or 0.
Tokens tokens_from_response(const DeviceStart& start, const TokenResponse& answer,
                            std::uint64_t now);

/// The unverified claims of a signed token: its second "."-separated part, base64url without
/// padding, as JSON; none when any of that fails.
std::optional<nlohmann::json> jwt_claims(std::string_view token);

/// True when the claims are an object whose `aud` is `audience` or an array holding it.
bool token_has_audience(const std::optional<nlohmann::json>& claims, std::string_view audience);

/// The action data of a started sign-in: {expires_in, kind:"device_code", user_code,
/// verification_uri, verification_uri_complete (null when absent)}.
nlohmann::json device_code_data(const DeviceStart& start);

/// The page to show: `verification_uri_complete` when present, else `verification_uri`.
const std::string& device_page(const DeviceStart& start);

/// The JSON form kept in the pending sign-in record: all eleven keys in their fixed order,
/// absent optional texts as null.
nlohmann::ordered_json encode_device_start(const DeviceStart& start);
/// Reads that form back: the two optional texts may be null or missing, every other key is
/// required; unknown keys are ignored.
std::optional<DeviceStart> read_device_start(const records::Node& node);

}  // namespace tavrel::oidc
