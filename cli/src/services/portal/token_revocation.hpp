#pragma once
// Ending a session's refresh token at the identity provider (RFC 7009).

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel {

/// POSTs the refresh token (form `token`, `token_type_hint`, `client_id`, no authorization) to
/// the tokens' revocation endpoint. True only for a 2xx answer; false without an endpoint or a
/// refresh token, or with an endpoint the secrets rule refuses (nothing is sent), for any other
/// status and when no answer comes. Never fails.
bool revoke_refresh_token(HttpClient& http, const Tokens& tokens);

}  // namespace tavrel
