#include "cli/src/services/portal/portal_request.hpp"

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/http/base_address.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/token_refresh.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {

namespace {

CommandError session_changed() {
  return with_next_hint(
      new_command_error(exit_code::kNotLoggedIn, "The session changed; retry the command"),
      "retry with the current session, or run tavrel login");
}

// The portal an address the secrets rule lets a person's token go to, or its refusal.
std::expected<SecretDestination, CommandError> checked_portal(std::string_view url) {
  auto to = SecretDestination::check(url);
  if (!to) return fail(exit_code::kRefused, "the portal at " + to.error());
  return std::move(*to);
}

// The token is bound to the address the request goes to: a machine identity's only below the
// portal it was asked for, a person's only where the secrets rule lets a token go, which is asked
// before the token is renewed, so a refused address never costs a renewal either.
std::expected<void, CommandError> add_credential(PortalClient& client, HttpRequest& request, bool force_refresh) {
  if (client.machine_token) {
    const SecretDestination& portal = client.machine_token->portal;
    const std::string_view base = trim_trailing_slashes(portal.url());
    if (!std::string_view(request.url).starts_with(base))
      return fail(exit_code::kRefused, request.url + " is not on the machine identity's portal " + std::string(base));
    attach_credential(request, portal.joined(std::string_view(request.url).substr(base.size())),
                      Credential::bearer(client.machine_token->token));
  } else if (client.workspace_token || client.session.tokens) {
    auto to = TAVREL_TRY(checked_portal(request.url));
    if (auto token = TAVREL_TRY(refresh_session(client, force_refresh))) attach_credential(request, to, Credential::bearer(*token));
  }
  if (client.agent) request.headers.push_back({"x-tavrel-agent", *client.agent});
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, CommandError> refresh_session(PortalClient& client,
                                                                        bool force_refresh) {
  if (client.workspace_token) return client.workspace_token;
  if (client.machine_token) return client.machine_token->token;
  if (!client.session.tokens) return std::optional<std::string>();
  const std::uint64_t now = client.clock->unix_seconds();
  if (!force_refresh && client.session.tokens->expires_at > now + kTokenValidityMarginSeconds) {
    return client.session.tokens->access_token;
  }

  // The renewed token goes to the portal: none is asked for one the secrets rule refuses.
  const SecretDestination portal = TAVREL_TRY(checked_portal(client.session.portal));
  auto lock = TAVREL_TRY(wait_session_lock(client.config_dir));
  auto stored = TAVREL_TRY(load_session(client.config_dir));
  // Another run renewed or replaced the session while this one waited: this run does not take the
  // other's tokens over (the command started as the session it read); run again, it uses them.
  if (!stored || *stored != client.session) return fail(session_changed());

  auto renewed = TAVREL_TRY(refresh_tokens(*client.http, *client.clock, *client.session.tokens, portal));
  if (!renewed) {
    return fail(with_next_hint(new_command_error(exit_code::kNotLoggedIn, "the session expired"), "tavrel login"));
  }
  client.session.tokens = std::move(*renewed);
  if (auto saved = save_session(client.config_dir, client.session); !saved) return fail(std::move(saved.error()));
  return client.session.tokens->access_token;
}

std::expected<void, CommandError> check_portal_base(std::string_view url) {
  if (auto why = portal_base_refusal(url))
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, url_user_info_masked(url) + " is not a portal address: " + *why),
        "tavrel login --portal https://<portal>"));
  return {};
}

std::expected<std::string, CommandError> portal_address(std::string_view base, std::string_view path) {
  base = trim_trailing_slashes(base);
  TAVREL_TRY_VOID(check_portal_base(base));
  auto url = join_base_address(base, path);
  if (!url) return fail(exit_code::kUsage, std::move(url.error()));
  return std::move(*url);
}

std::expected<std::string, CommandError> portal_url(const PortalClient& client, std::string_view path) {
  return portal_address(client.session.portal, path);
}

std::expected<PortalAnswer, CommandError> send_portal_request_once(
    PortalClient& client, PortalMethod method, std::string_view path,
    const std::optional<nlohmann::json>& body, bool force_refresh) {
  HttpRequest request;
  request.method = std::string(method.text());
  request.url = TAVREL_TRY(portal_url(client, path));
  TAVREL_TRY_VOID(add_credential(client, request, force_refresh));
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  request.max_body_bytes = kMaxPortalJsonBytes;
  auto answer = client.http->send(request);
  if (!answer) return fail(portal_unreachable_error("the portal", request.url, answer.error()));
  // A success whose body did not arrive whole (past the cap, cut off) is no answer at all.
  if (answer->status >= 200 && answer->status <= 299 && answer->body_error) {
    return fail(exit_code::kUnavailable, std::string(path) + ": " + *answer->body_error);
  }
  auto value = answer_json(*answer);
  // A success whose body is not JSON (a sign-in page, a proxy's page) is no success either: only
  // a 204 or an empty body is "done" without a value, for every caller alike.
  if (!value && answer->status >= 200 && answer->status <= 299)
    return fail(client.unreadable_wording ? client.unreadable_wording(path, value.error(), answer->body)
                                          : unreadable_answer_error(path, value.error(), answer->body));
  PortalAnswer read{answer->status, value ? std::move(*value) : nlohmann::json(nullptr), std::nullopt,
                    answer->body.empty(), answer->body};
  if (!value) read.unreadable = std::move(value.error());
  return read;
}

std::expected<nlohmann::json, CommandError> send_portal_request(PortalClient& client, PortalMethod method,
                                                                std::string_view path,
                                                                const std::optional<nlohmann::json>& body) {
  return portal_json_body(TAVREL_TRY(send_portal_request_answer(client, method, path, body)), path);
}

std::expected<nlohmann::json, CommandError> portal_json_body(PortalAnswer answer, std::string_view path) {
  if (answer.unreadable && !trim_ascii_space(answer.text).empty())
    return fail(unreadable_answer_error(path, *answer.unreadable, answer.text));
  return std::move(answer.body);
}

std::expected<PortalAnswer, CommandError> send_portal_request_any(PortalClient& client, PortalMethod method,
                                                                  std::string_view path,
                                                                  const std::optional<nlohmann::json>& body) {
  auto answer = TAVREL_TRY(send_portal_request_once(client, method, path, body, false));
  // Only a session that holds tokens is retried, with a forced renewal: a session without tokens
  // has nothing to renew, and the fixed credentials of a workspace or a machine identity are not
  // renewed here.
  if (answer.status == 401 && client.session.tokens && !client.workspace && !client.workspace_token &&
      !client.machine_token) {
    answer = TAVREL_TRY(send_portal_request_once(client, method, path, body, true));
  }
  return answer;
}

std::expected<PortalAnswer, CommandError> send_portal_request_answer(PortalClient& client, PortalMethod method,
                                                                     std::string_view path,
                                                                     const std::optional<nlohmann::json>& body) {
  auto answer = TAVREL_TRY(send_portal_request_any(client, method, path, body));
  if (answer.status >= 200 && answer.status <= 299) return answer;
  return fail(portal_refusal_error(client, path, answer));
}

CommandError portal_refusal_error(const PortalClient& client, std::string_view path, const PortalAnswer& answer) {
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

std::expected<HttpRequest, CommandError> authorize_portal_request(PortalClient& client, HttpRequest request,
                                                                  PortalAuthorization) {
  TAVREL_TRY_VOID(add_credential(client, request, false));
  return request;
}

std::expected<void, CommandError> open_portal_event_stream(PortalClient& client, std::string_view path,
                                                           const RefusalAdjuster& adjust_refusal,
                                                           const HttpClient::ChunkSink& on_chunk) {
  const std::string url = TAVREL_TRY(portal_url(client, path));
  auto pem = read_pinned_ca(client.config_dir);
  auto made = build_stream_http_client(*client.http_factory,
                                       pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!made) return fail(exit_code::kUnexpected, made.error().text());
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"accept", "text/event-stream"});
  request = TAVREL_TRY(authorize_portal_request(client, std::move(request), PortalAuthorization()));

  // A refusal's body is read whole (capped) to map it like any other portal refusal.
  constexpr std::size_t kRefusalCap = 1024 * 1024;
  std::uint16_t status = 0;
  std::string refusal;
  bool refusal_cut = false;
  auto head = (*made)->stream(
      request, [&](const HttpResponseHead& h) { status = h.status; return true; },
      [&](std::string_view piece) {
        if (status >= 200 && status <= 299) return on_chunk(piece);
        if (refusal.size() + piece.size() > kRefusalCap) {
          refusal_cut = true;
          return false;
        }
        refusal.append(piece);
        return true;
      });
  if (!head) return fail(portal_unreachable_error("the portal", url, head.error()));
  if (head->status >= 200 && head->status <= 299) return {};
  nlohmann::json body = refusal_cut ? nlohmann::json(nullptr) : json_or_null(refusal);
  CommandError error = portal_error_from_response(head->status, body, url);
  return fail(adjust_refusal ? adjust_refusal(std::move(error)) : std::move(error));
}

std::expected<std::string, CommandError> portal_path_segment(std::string_view value, std::string_view what) {
  if (what.starts_with("the ")) what.remove_prefix(4);
  return checked_path_segment(value, what);
}

std::expected<nlohmann::json, CommandError> send_portal_read(PortalClient& client, const PortalRead& read,
                                                             const RefusalAdjuster& adjust_refusal) {
  auto answer = send_portal_read_answer(client, read);
  if (!answer) return std::unexpected(adjust_refusal ? adjust_refusal(std::move(answer.error())) : std::move(answer.error()));
  return portal_json_body(std::move(*answer), read.path_);
}

std::expected<PortalAnswer, CommandError> send_portal_read_answer(PortalClient& client, const PortalRead& read) {
  auto answer = TAVREL_TRY(send_portal_request_answer(client, read.method_, read.path_, read.body_));
  // The portal's error object in a 2xx answer is its refusal: read as a list or a record, it would
  // show "none" and end as done.
  if (auto refused = read_error_refusal(answer.body, read.path_)) return std::unexpected(std::move(*refused));
  return answer;
}

}  // namespace tavrel
