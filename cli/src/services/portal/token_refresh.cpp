/*
 * Trades a stored refresh token for a new token set and works out when the new tokens end.
 * refresh_tokens first rules out sessions that cannot be renewed, then checks the endpoint, sends
 * the form, and judges the answer by transport, status and body in that order. Only a decoded
 * success reaches tokens_after_answer, with the clock read after the answer came.
 */
#include "cli/src/services/portal/token_refresh.hpp"

#include <limits>

#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/http/secret_destination.hpp"

namespace tavrel {

std::uint64_t add_lifetime(std::uint64_t now, std::uint64_t seconds) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Compares with the room left above `now`, because the sum itself could wrap to a small time
  // that reads as long past. With `now` 1000, a lifetime above kLast - 1000 gives kLast.
  return seconds > kLast - now ? kLast : now + seconds;
}

Tokens tokens_after_answer(Tokens base, const TokenResponse& answer, std::uint64_t now) {
  base.access_token = answer.access_token;
  if (answer.refresh_token) base.refresh_token = answer.refresh_token;
  base.expires_at = add_lifetime(now, answer.expires_in.value_or(300));
  // A 0 must not be stored as an end: it would equal `now`, and the next refresh_tokens would give
  // up without asking.
  if (answer.refresh_expires_in && *answer.refresh_expires_in > 0)
    base.refresh_expires_at = add_lifetime(now, *answer.refresh_expires_in);
  return base;
}

std::expected<std::optional<Tokens>, CommandError> refresh_tokens(HttpClient& http, Clock& clock,
                                                                  const Tokens& tokens, const SecretDestination&,
                                                                  std::optional<std::chrono::milliseconds> time_left) {
  if (!tokens.refresh_token) return std::optional<Tokens>();
  if (tokens.refresh_expires_at && *tokens.refresh_expires_at <= clock.unix_seconds())
    return std::optional<Tokens>();

  // The endpoint came from a file: the rule is asked again where the refresh token leaves.
  auto to = SecretDestination::check(tokens.token_endpoint);
  if (!to) return fail(with_next_hint(refused_keycloak_endpoint(std::move(to.error())), "tavrel login"));
  HttpRequest request = secret_request(
      "POST", *to,
      Credential::form({plain_member("grant_type", "refresh_token"), secret_member("refresh_token", *tokens.refresh_token),
                        plain_member("client_id", tokens.client_id)}));
  request.max_body_bytes = kMaxPortalJsonBytes;
  request.time_left = time_left;
  auto answer = http.send(request);
  if (!answer) return fail(portal_unreachable_error("Keycloak", tokens.token_endpoint, answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    std::optional<OauthError> error;
    // A refused answer whose body broke off is still reported by its status, just without a
    // decoded error.
    if (!answer->body_error) {
      if (auto decoded = decode_oauth_error(answer->body)) error = std::move(*decoded);
    }
    return fail(renewal_error(answer->status, error));
  }
  if (answer->body_error) return fail(exit_code::kUnavailable, "token response: " + *answer->body_error);
  auto fresh = decode_token_response(answer->body);
  if (!fresh) return fail(exit_code::kUnavailable, "token response: " + fresh.error());
  return std::optional<Tokens>(tokens_after_answer(tokens, *fresh, clock.unix_seconds()));
}

}  // namespace tavrel
