#include "cli/src/services/portal/token_revocation.hpp"

#include "cli/src/base/http/secret_destination.hpp"

namespace tavrel {

bool revoke_refresh_token(HttpClient& http, const Tokens& tokens) {
  if (!tokens.revocation_endpoint || !tokens.refresh_token) return false;
  // The endpoint came from a file: one the secrets rule refuses is sent nothing.
  auto to = SecretDestination::check(*tokens.revocation_endpoint);
  if (!to) return false;
  auto answer = http.send(secret_request(
      "POST", *to,
      Credential::form({secret_member("token", *tokens.refresh_token), plain_member("token_type_hint", "refresh_token"),
                        plain_member("client_id", tokens.client_id)})));
  return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace tavrel
