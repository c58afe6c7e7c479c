#include "cli/src/people_hooks/people_hooks_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"

namespace tavrel::people_hooks {

namespace {

constexpr std::string_view kSchema = "tavrel.people.revocation/v1";
constexpr std::string_view kEvent = "person.offboard";

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

HooksReply error_answer(int status, std::string_view message) { return json_answer(status, {{"error", message}}); }

char32_t sanitize_character(char32_t c) { return c < 32 || (c >= 127 && c <= 159) ? U'?' : c; }

}  // namespace

std::optional<HooksRoute> classify_hooks_route(std::string_view path, ListenerRole role) {
  std::optional<HooksRoute> route;
  if (path == "/events/gitlab") route = HooksRoute{HooksRoute::Kind::kSystemHook, {}};
  else if (path == "/check/gitlab-labs") route = HooksRoute{HooksRoute::Kind::kLabsCheck, {}};
  else if (path == "/check/gitlab-grants") route = HooksRoute{HooksRoute::Kind::kGrantsCheck, {}};
  else
    for (std::string_view hook : {"gitlab", "vault", "netbird", "ruriva"})
      if (path == fmt::format("/hooks/{}", hook)) route = HooksRoute{HooksRoute::Kind::kHook, std::string(hook)};
  if (!route) return std::nullopt;
  bool system = route->kind == HooksRoute::Kind::kSystemHook;
  if ((role == ListenerRole::kNoSystemHook && system) || (role == ListenerRole::kSystemHookOnly && !system)) return std::nullopt;
  return route;
}

std::optional<RevocationRequest> parse_revocation_request(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text(value, "schema") != kSchema || text(value, "event") != kEvent) return std::nullopt;
  auto person = value.find("person");
  if (person == value.end() || !person->is_object()) return std::nullopt;
  auto username = text(*person, "username");
  if (!username || username->empty()) return std::nullopt;
  RevocationRequest request{*username, text(*person, "email")};
  if (request.email && request.email->empty()) request.email.reset();
  return request;
}

std::string sanitize_log_text(std::string_view text, std::size_t count) {
  return map_characters(first_utf8_chars(text, count), sanitize_character);
}

std::expected<SealedToken, CommandError> SealedToken::seal(std::string_view token) {
  if (token.empty()) return std::unexpected(new_command_error(exit_code::kIncomplete, "the hooks' bearer token is empty"));
  auto key = random_bytes(32);
  if (!key) return std::unexpected(new_command_error(exit_code::kIncomplete, "no random key for the hooks' bearer token"));
  auto tag = hmac_sha256(*key, token);
  if (!tag) return std::unexpected(new_command_error(exit_code::kIncomplete, "no random key for the hooks' bearer token"));
  SealedToken sealed;
  sealed.key_ = std::move(*key);
  sealed.tag_ = *tag;
  return sealed;
}

bool SealedToken::matches(std::string_view presented) const {
  auto tag = hmac_sha256(key_, presented);
  return tag && digests_equal(*tag, tag_);
}

bool bearer_accepted(const SealedToken& token, std::optional<std::string_view> authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization || authorization->empty() || !visible_ascii(*authorization) || !authorization->starts_with(kPrefix))
    return false;
  return token.matches(authorization->substr(kPrefix.size()));
}

std::optional<ServiceHolds::Hold> ServiceHolds::acquire() {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  ++count_;
  return Hold(nullptr, [this](void*) {
    std::lock_guard inner(mutex_);
    if (--count_ == 0) released_.notify_all();
  });
}

void ServiceHolds::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool ServiceHolds::wait_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return released_.wait_for(lock, limit, [this] { return count_ == 0; });
}

HooksReply json_answer(int status, const nlohmann::json& value) {
  return HooksReply{status >= 100 && status <= 999 ? status : 200, value.dump()};
}

HooksReply handle_hooks_request(const HooksRequest& request, ListenerRole role, const SealedToken& token,
                                ServiceHolds& holds, const HooksWork& work) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  if (path.empty()) path = "/";
  auto route = classify_hooks_route(path, role);
  if (!route) return error_answer(404, "unknown hook");
  bool check = route->kind == HooksRoute::Kind::kLabsCheck || route->kind == HooksRoute::Kind::kGrantsCheck;
  if (request.method != (check ? "GET" : "POST")) return error_answer(405, check ? "GET only" : "POST only");
  if (route->kind == HooksRoute::Kind::kSystemHook) return work.system_hook(request);
  if (!bearer_accepted(token, find_header(request.headers, "authorization"))) return error_answer(401, "unauthorized");
  if (check) {
    auto hold = holds.acquire();
    if (!hold) return error_answer(503, "stopping");
    if (route->kind == HooksRoute::Kind::kLabsCheck) return json_answer(200, work.labs_check());
    return json_answer(200, work.grants_check(query));
  }
  std::string expected = fmt::format("expected {} {}", kSchema, kEvent);
  if (request.body_too_large) return error_answer(413, "body too large");
  if (request.body_error) return error_answer(400, expected);
  auto person = parse_revocation_request(request.body);
  if (!person) return error_answer(400, expected);
  auto hold = holds.acquire();
  if (!hold) return error_answer(503, "stopping");
  std::string key;
  if (auto header = find_header(request.headers, "idempotency-key"); header && visible_ascii(*header))
    key = sanitize_log_text(*header, 80);
  auto outcome = work.revoke(route->hook, *person);
  std::string user = sanitize_log_text(person->username, 80);
  if (outcome) work.log(fmt::format("hook {} for {}: {} ({})\n", route->hook, user, outcome->status, key));
  else work.log(fmt::format("hook {} for {} failed: {}\n", route->hook, user, sanitize_log_text(outcome.error(), 400)));
  hold->reset();
  if (!outcome) return error_answer(502, outcome.error());
  return json_answer(200, {{"detail", outcome->detail}, {"status", outcome->status}});
}

HookOutcome offboard_ruriva() {
  return {"nothing_to_revoke", {{"ruriva", "access follows the Keycloak login (OIDC refresh), disabled by the portal"}}};
}

std::expected<HookOutcome, std::string> offboard_vault(HooksState& state, const HooksSecrets& secrets,
                                                       const RevocationRequest& person) {
  const HooksClient& client = *state.client;
  HttpHeaders headers{{"x-vault-token", secrets.vault_token}};
  std::vector<std::string> disabled;
  for (const auto& accessor : state.config.vault_accessors) {
    auto found = client.send("POST", state.config.vault_addr + "/v1/identity/lookup/entity", headers,
                             nlohmann::json{{"alias_mount_accessor", accessor}, {"alias_name", person.username}});
    if (found.error) return std::unexpected(*found.error);
    if (!found.value || !found.value->is_object()) continue;
    auto data = found.value->find("data");
    if (data == found.value->end() || !data->is_object()) continue;
    auto id = data->find("id");
    if (id == data->end() || !id->is_string()) return std::unexpected(std::string("a Vault entity without id"));
    if (data->value("disabled", nlohmann::json()) == true) continue;
    auto update = client.send("POST", state.config.vault_addr + "/v1/identity/entity/id/" + percent_encode(id->get<std::string>()),
                              headers, nlohmann::json{{"disabled", true}});
    if (update.error) return std::unexpected(*update.error);
    disabled.push_back(id->get<std::string>());
  }
  std::string status = disabled.empty() ? "nothing_to_revoke" : "revoked";
  return HookOutcome{status, {{"entities_disabled", disabled}}};
}

}  // namespace tavrel::people_hooks
