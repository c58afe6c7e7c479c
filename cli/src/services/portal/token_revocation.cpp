#include "cli/src/services/portal/token_revocation.hpp"

#include "cli/src/base/text/percent.hpp"

namespace tavrel {

bool revoke_refresh_token(HttpClient& http, const Tokens& tokens) {
  if (!tokens.revocation_endpoint || !tokens.refresh_token) return false;
  HttpRequest request;
  request.method = "POST";
  request.url = *tokens.revocation_endpoint;
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = form_encode({{"token", *tokens.refresh_token},
                              {"token_type_hint", "refresh_token"},
                              {"client_id", tokens.client_id}});
  auto answer = http.send(request);
  return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace tavrel
