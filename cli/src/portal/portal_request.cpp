/*
 * Sends requests to the portal with the right credential and renews the login session when it runs
 * out. Ordinary calls go through layers: one attempt, a retry after a 401 with a forced renewal,
 * then the mapping of refusals to errors. Renewal works under the session lock and compares the
 * stored session with the one in memory, so parallel runs share new tokens instead of spending the
 * same refresh token twice. Event streams take their credential from the same place but use an
 * HTTP client of their own and get no 401 retry.
 */
#include "cli/src/portal/portal_request.hpp"

#include "cli/src/http/http_build.hpp"
#include "cli/src/records/json_parse.hpp"
#include "cli/src/text/percent.hpp"

namespace tavrel {

namespace {

// Answers are read as a generic value: a key sent twice keeps its last value.
nlohmann::json body_value(const std::string& body, const std::optional<std::string>& body_error) {
  // A body that failed to arrive, is empty or is not JSON becomes null, the same as a literal
  // null. An HTML error page therefore leads to the default message built from the status.
  if (body_error || body.empty()) return nullptr;
  auto value = records::parse_json_value(body);
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // The separator is added once something has been written, so it stands between pairs: {a, b}
    // and {c, d} give "a=b&c=d".
    if (!out.empty()) out += '&';
    out += percent_encode_segment(key);
    out += '=';
    out += percent_encode_segment(value);
  }
  return out;
}

// Reported when the stored session no longer matches the one in memory and its tokens cannot be
// taken over.
CommandError session_changed() {
  return with_next_hint(
      new_command_error(exit_code::kNotLoggedIn, "The session changed; retry the command"),
      "retry with the current session, or run tavrel login");
}

// Without a token the request goes out with no Authorization header; the agent header does not
// depend on the token.
void add_credential(const PortalClient& client, const std::optional<std::string>& token, HttpRequest& request) {
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  if (client.agent) request.headers.push_back({"x-tavrel-agent", *client.agent});
}

}  // namespace

// Gives the bearer token to use, or an empty optional when there is no login at all, which is not
// an error here. May replace client.session, so references into it do not survive a call.
std::expected<std::optional<std::string>, CommandError> refresh_session(PortalClient& client,
                                                                        bool force_refresh) {
  // A workspace token comes before the session and is returned as it is, even when a refresh is
  // forced.
  if (client.workspace_token) return client.workspace_token;
  if (!client.session.tokens) return std::optional<std::string>();
  const std::uint64_t now = client.clock->unix_seconds();
  // The token must outlast the margin: one that expires exactly at now plus the margin is already
  // renewed. This path takes no lock and reads no file.
  if (!force_refresh && client.session.tokens->expires_at > now + kTokenValidityMarginSeconds) {
    return client.session.tokens->access_token;
  }

  // The lock is held until the function returns, covering the reload, the exchange with Keycloak
  // and the save. Released earlier, it would let a second run load the old refresh token and spend
  // it again.
  auto lock = TAVREL_TRY(wait_session_lock(client.config_dir));
  // The wait for the lock may have taken seconds: the expiry checks below use the time after it.
  const std::uint64_t later = client.clock->unix_seconds();
  auto stored = TAVREL_TRY(load_session(client.config_dir));
  if (!stored || *stored != client.session) {
    // Another run of the same person on the same portal renewed the tokens while this one
    // waited for the lock: its tokens are as good as ours would be, and spending the old
    // refresh token again would only fail.
    if (stored && portal_origin(stored->portal) == portal_origin(client.session.portal) &&
        stored->username == client.session.username &&
        stored->tokens && stored->tokens->access_token != client.session.tokens->access_token &&
        stored->tokens->expires_at > later + kTokenValidityMarginSeconds) {
      client.session = std::move(*stored);
      return client.session.tokens->access_token;
    }
    return fail(session_changed());
  }

  // A reference into client.session.tokens, valid until the renewed tokens are assigned below;
  // nothing may use it after that.
  const Tokens& old = *client.session.tokens;
  // A refresh token without a known expiry is tried; one that expires at this very second counts
  // as expired.
  if (!old.refresh_token || (old.refresh_expires_at && *old.refresh_expires_at <= later)) {
    return fail(with_next_hint(new_command_error(exit_code::kNotLoggedIn, "the session expired"), "tavrel login"));
  }

  HttpRequest request;
  request.method = "POST";
  request.url = old.token_endpoint;
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = form_encode({{"grant_type", "refresh_token"},
                              {"refresh_token", *old.refresh_token},
                              {"client_id", old.client_id}});
  request.max_body_bytes = kMaxPortalJsonBytes;
  auto answer = client.http->send(request);
  if (!answer) return fail(portal_unreachable_error("Keycloak", old.token_endpoint, answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    std::optional<OauthError> error;
    if (!answer->body_error) {
      // An error body that cannot be decoded leaves error empty, and renewal_error then names just
      // the HTTP status.
      if (auto decoded = decode_oauth_error(answer->body)) error = std::move(*decoded);
    }
    return fail(renewal_error(answer->status, error));
  }
  if (answer->body_error) return fail(exit_code::kUnavailable, "token response: " + *answer->body_error);
  auto fresh = decode_token_response(answer->body);
  if (!fresh) return fail(exit_code::kUnavailable, "token response: " + fresh.error());

  // The clock is read again because the answer's lifetimes are relative and the request took time.
  const std::uint64_t issued = client.clock->unix_seconds();
  // Starts from a copy, so the endpoint, the client id and whatever the answer leaves out carry
  // over, including the refresh token when no new one was sent.
  Tokens renewed = old;
  renewed.access_token = fresh->access_token;
  if (fresh->refresh_token) renewed.refresh_token = fresh->refresh_token;
  // Without a stated lifetime 300 seconds are assumed: issued at 1000, the token expires at 1300.
  renewed.expires_at = issued + fresh->expires_in.value_or(300);
  // A missing or zero lifetime leaves the earlier refresh expiry as it was; adding zero would mark
  // the refresh token as expired at once.
  if (fresh->refresh_expires_in && *fresh->refresh_expires_in > 0) {
    renewed.refresh_expires_at = issued + *fresh->refresh_expires_in;
  }
  client.session.tokens = std::move(renewed);
  // Saved while the lock is still held, so a run waiting for it finds the new tokens when it loads
  // the session.
  if (auto saved = save_session(client.config_dir, client.session); !saved) return fail(std::move(saved.error()));
  return client.session.tokens->access_token;
}

std::string portal_url(const PortalClient& client, std::string_view path) {
  // Trailing slashes are removed because path brings its own: a base ending in "//" and "/api/x"
  // meet with a single slash.
  std::string_view base = client.session.portal;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// Makes one attempt. A refusal status is a normal result here, with its body attached; errors are
// kept for a failed renewal, a transport failure and a success cut short.
std::expected<PortalAnswer, CommandError> send_portal_request_once(
    PortalClient& client, std::string_view method, std::string_view path,
    const std::optional<nlohmann::json>& body, bool force_refresh) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = portal_url(client, path);
  auto token = TAVREL_TRY(refresh_session(client, force_refresh));
  add_credential(client, token, request);
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    // The replace handler writes U+FFFD for invalid UTF-8 in a string, where the default handler
    // would throw.
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  request.max_body_bytes = kMaxPortalJsonBytes;
  auto answer = client.http->send(request);
  if (!answer) return fail(portal_unreachable_error("the portal", request.url, answer.error()));
  // A success whose body did not arrive whole (past the cap, cut off) is no answer at all.
  if (answer->status >= 200 && answer->status <= 299 && answer->body_error) {
    return fail(exit_code::kUnavailable, std::string(path) + ": " + *answer->body_error);
  }
  return PortalAnswer{answer->status, body_value(answer->body, answer->body_error)};
}

std::expected<nlohmann::json, CommandError> send_portal_request(PortalClient& client, std::string_view method,
                                                                std::string_view path,
                                                                const std::optional<nlohmann::json>& body) {
  auto answer = TAVREL_TRY(send_portal_request_answer(client, method, path, body));
  return std::move(answer.body);
}

std::expected<PortalAnswer, CommandError> send_portal_request_any(PortalClient& client, std::string_view method,
                                                                  std::string_view path,
                                                                  const std::optional<nlohmann::json>& body) {
  auto answer = TAVREL_TRY(send_portal_request_once(client, method, path, body, false));
  // Retries once, and only with a session that can be renewed; a workspace token would be sent
  // unchanged. The second answer stands even if it is another 401.
  if (answer.status == 401 && client.session.tokens && !client.workspace_token) {
    answer = TAVREL_TRY(send_portal_request_once(client, method, path, body, true));
  }
  return answer;
}

// Narrows the result to 2xx answers and turns any other status into an error. Callers that need to
// look at a refusal themselves use send_portal_request_any.
std::expected<PortalAnswer, CommandError> send_portal_request_answer(PortalClient& client, std::string_view method,
                                                                     std::string_view path,
                                                                     const std::optional<nlohmann::json>& body) {
  auto answer = TAVREL_TRY(send_portal_request_any(client, method, path, body));
  if (answer.status >= 200 && answer.status <= 299) return answer;
  return fail(portal_refusal_error(client, path, answer));
}

CommandError portal_refusal_error(const PortalClient& client, std::string_view path, const PortalAnswer& answer) {
  // In a workspace a 401 or 403 gets its own text, since the generic hints about groups and roles
  // do not fit a credential that only reads.
  if (client.workspace && (answer.status == 401 || answer.status == 403)) {
    return with_next_hint(
        new_command_error(exit_code::kNotLoggedIn,
                          std::string(path) +
                              ": the workspace credential reads only (whoami, db, env ls, this workspace) and the "
                              "portal refused it (" +
                              status_text(answer.status) + ")"),
        "tavrel login --portal <URL>");
  }
  return portal_error_from_response(answer.status, answer.body, path);
}

std::expected<HttpRequest, CommandError> authorize_portal_request(PortalClient& client, HttpRequest request) {
  auto token = TAVREL_TRY(refresh_session(client, false));
  add_credential(client, token, request);
  return request;
}

// Blocks while events arrive and passes each piece of a 2xx body to on_chunk. Other statuses have
// their body collected and come back as an error, which adjust_refusal may rewrite when one is
// given.
std::expected<void, CommandError> open_portal_event_stream(PortalClient& client, std::string_view path,
                                                           const RefusalAdjuster& adjust_refusal,
                                                           const HttpClient::ChunkSink& on_chunk) {
  const std::string url = portal_url(client, path);
  // The PEM text is kept in a local because the client builder receives just a view of it.
  auto pem = read_pinned_ca(client.config_dir);
  auto made = build_stream_http_client(*client.http_factory,
                                       pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!made) return fail(exit_code::kUnexpected, made.error().text());
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"accept", "text/event-stream"});
  request = TAVREL_TRY(authorize_portal_request(client, std::move(request)));

  // A refusal's body is read whole (capped) to map it like any other portal refusal.
  constexpr std::size_t kRefusalCap = 1024 * 1024;
  std::uint16_t status = 0;
  std::string refusal;
  bool refusal_cut = false;
  // The head callback stores the status first; the body callback relies on it to tell events from
  // the text of a refusal.
  auto head = (*made)->stream(
      request, [&](const HttpResponseHead& h) { status = h.status; return true; },
      [&](std::string_view piece) {
        if (status >= 200 && status <= 299) return on_chunk(piece);
        // Checked before appending, so the buffer never grows past the cap; returning false ends
        // the stream.
        if (refusal.size() + piece.size() > kRefusalCap) {
          refusal_cut = true;
          return false;
        }
        refusal.append(piece);
        return true;
      });
  if (!head) return fail(portal_unreachable_error("the portal", url, head.error()));
  if (head->status >= 200 && head->status <= 299) return {};
  // A cut body would be broken JSON, so it is not parsed and the error falls back to the status
  // text.
  nlohmann::json body = refusal_cut ? nlohmann::json(nullptr) : body_value(refusal, std::nullopt);
  CommandError error = portal_error_from_response(head->status, body, url);
  return fail(adjust_refusal ? adjust_refusal(std::move(error)) : std::move(error));
}

std::expected<std::string, CommandError> portal_path_segment(std::string_view value, std::string_view what) {
  // Encoding cannot disarm these values: dots are unreserved characters, and URL handling resolves
  // "." and ".." as path steps, so the request would reach another route. An empty value would
  // leave the segment out.
  if (value.empty() || value == "." || value == "..") {
    return fail(exit_code::kUsage, std::string(what) + " must not be empty, \".\" or \"..\"");
  }
  return percent_encode_segment(value);
}

}  // namespace tavrel
