/*
 * Decides what each request to the hooks service gets, and carries out the revocations behind it.
 * A request is routed and its credentials checked from the head alone; the step that follows then
 * answers at once, asks for the body, or hands over a function that answers later. Work that the
 * stop must wait for takes a hold from `ServiceHolds`, which refuses new ones once closed. Check
 * reads and the system hook's token are cached here, each behind its own mutex, and those locks
 * are not held while the outside read runs. The steps keep references to the holds and the work
 * table, so both must outlive every step.
 */
#include "cli/src/people_hooks/people_hooks_service.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"

namespace tavrel::people_hooks {

// Failures come back as the bare message, the error type that the offboard functions return, so
// they can pass it on unchanged.
std::expected<std::string, std::string> hooks_path(std::string_view pattern, std::initializer_list<PathValue> values) {
  auto path = request_path(pattern, values);
  if (!path) return std::unexpected(path.error().message);
  return std::move(*path);
}

namespace {

// A revocation body must carry both values exactly, and the 400 answer quotes them to the caller.
constexpr std::string_view kSchema = "tavrel.people.revocation/v1";
constexpr std::string_view kEvent = "person.offboard";

// Tab and bytes 32 to 126 pass, so DEL (127) and each byte of a non-ASCII character fail. An empty
// text passes too; callers that need content test for it themselves.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

HooksReply error_answer(int status, std::string_view message) { return json_answer(status, {{"error", message}}); }

// Replaces the control ranges 0 to 31 and 127 to 159, so a line feed (10) in a caller's text
// becomes "?" and cannot begin a second log line.
char32_t sanitize_character(char32_t c) { return c < 32 || (c >= 127 && c <= 159) ? U'?' : c; }

// The route of a head and its query, or the refusal of an unknown route or a wrong method.
struct Routed {
  // Empty after a 404, but set together with `refusal` after a 405, so callers must look at
  // `refusal` before they use the route.
  std::optional<HooksRoute> route;
  // A view into the head's target: it is good only as long as that request lives, and a step that
  // runs later needs a copy.
  std::string_view query;
  std::optional<HooksReply> refusal;
  bool check = false;
};

Routed route_and_method(const HooksRequest& head, ListenerRole role) {
  std::string_view target = head.target;
  std::string_view path = target.substr(0, target.find('?'));
  Routed routed;
  // For "/check/gitlab-grants?a=1" the path ends at the question mark and the query is "a=1". A
  // target that ends in "?" gives an empty query, the same as one without it.
  routed.query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  if (path.empty()) path = "/";
  routed.route = classify_hooks_route(path, role);
  if (!routed.route) {
    routed.refusal = error_answer(404, "unknown hook");
    return routed;
  }
  routed.check = routed.route->kind == HooksRoute::Kind::kLabsCheck || routed.route->kind == HooksRoute::Kind::kGrantsCheck;
  if (head.method != (routed.check ? "GET" : "POST"))
    routed.refusal = error_answer(405, routed.check ? "GET only" : "POST only");
  return routed;
}

std::optional<std::string_view> presented_system_hook_token(const HooksRequest& head) {
  auto presented = find_header(head.headers, "x-gitlab-token");
  if (!presented || presented->empty() || !visible_ascii(*presented)) return std::nullopt;
  return presented;
}

}  // namespace

// Paths match whole, so "/hooks/vault/" with its last slash is no route. A route that the
// listener's role leaves out gives the same empty result as an unknown path, and the caller hears
// the same 404 for both.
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
  auto parsed = records::parse_json_value(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing key or a value that is not a string gives an empty optional, which differs from any
  // text, so this one comparison refuses those cases too.
  if (text(value, "schema") != kSchema || text(value, "event") != kEvent) return std::nullopt;
  auto person = value.find("person");
  if (person == value.end() || !person->is_object()) return std::nullopt;
  auto username = text(*person, "username");
  if (!username || username->empty()) return std::nullopt;
  RevocationRequest request{*username, text(*person, "email")};
  // An empty email counts as none. Kept, it would equal the empty email of a Netbird user in
  // `offboard_netbird` and block someone else.
  if (request.email && request.email->empty()) request.email.reset();
  return request;
}

std::string sanitize_log_text(std::string_view text, std::size_t count) {
  // Each control character becomes "?"; then, as in every line of the program's own, the
  // direction controls too, so that a caller's text cannot reorder what its line shows.
  return one_line(map_characters(first_utf8_chars(text, count), sanitize_character));
}

// Keeps an HMAC tag of the token under a fresh random key, not the token itself. `matches` tags
// the presented text with the same key and compares the two digests, which have one length
// whatever was presented. An empty token is refused here, so a service cannot start with one.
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

// Compares two texts that have nothing to do with the sealed token, borrowing only its key; the
// system hook's token is checked this way. A failed HMAC on either side counts as unequal.
bool SealedToken::equal(std::string_view presented, std::string_view expected) const {
  auto want = hmac_sha256(key_, expected);
  auto got = hmac_sha256(key_, presented);
  return want && got && digests_equal(*want, *got);
}

// The scheme is matched with its case and one space: "bearer abc" is refused, and a second space
// after "Bearer" becomes part of the token that is compared.
bool bearer_accepted(const SealedToken& token, std::optional<std::string_view> authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization || authorization->empty() || !visible_ascii(*authorization) || !authorization->starts_with(kPrefix))
    return false;
  return token.matches(authorization->substr(kPrefix.size()));
}

// The pointer inside a hold is null, so success shows in the optional and not in the hold. Its
// deleter still runs when the last copy goes, and takes one off the count; copies therefore count
// as a single hold. The deleter locks `mutex_`, so a hold must not be dropped by code that has it
// locked.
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

// Call `close` first: while holds can still be taken, a zero count seen here may rise again
// straight after. Returns true at once when nothing is held, and false when the limit passes
// first.
bool ServiceHolds::wait_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return released_.wait_for(lock, limit, [this] { return count_ == 0; });
}

HooksReply json_answer(int status, const nlohmann::json& value) {
  return HooksReply{status >= 100 && status <= 999 ? status : 200, value.dump()};
}

// Judges the head before anything is read for it; an empty result means go on, not that the caller
// is accepted. For the system hook it only peeks at the cache, so it does not wait for Vault. With
// no fresh value, no read under way and no recent failure, the request passes and
// `system_hook_step` does the read and the comparison.
std::optional<HooksReply> hooks_screen(const HooksRequest& head, ListenerRole role, const SealedToken& token,
                                       SystemHookTokenCache& cache) {
  Routed routed = route_and_method(head, role);
  if (routed.refusal) return routed.refusal;
  if (routed.route->kind != HooksRoute::Kind::kSystemHook) {
    if (!bearer_accepted(token, find_header(head.headers, "authorization"))) return error_answer(401, "unauthorized");
    return std::nullopt;
  }
  auto presented = presented_system_hook_token(head);
  if (!presented) return error_answer(401, "unauthorized");
  auto known = cache.peek();
  if (known.fresh) {
    // An empty stored token means that none is set up, and then no presented token is accepted.
    if (known.fresh->empty() || !token.equal(*presented, *known.fresh)) return error_answer(401, "unauthorized");
    return std::nullopt;
  }
  // Waiting behind a read that may hang would hold a connection for nothing, and a read that
  // failed a moment ago stands; GitLab sends the event again.
  if (known.reading || known.failing) {
    cache.count_refused();
    return error_answer(503, "credentials unavailable");
  }
  return std::nullopt;
}

// Repeats the route and bearer checks of `hooks_screen`, because `handle_hooks_request` comes here
// without the screen. The result holds a reply, a function that wants the body, or one that
// answers later.
HooksStep hooks_head_step(const HooksRequest& head, ListenerRole role, const SealedToken& token, ServiceHolds& holds,
                          const HooksWork& work) {
  Routed routed = route_and_method(head, role);
  if (routed.refusal) return {routed.refusal, {}};
  const auto& route = routed.route;
  const bool check = routed.check;
  const std::string_view query = routed.query;
  // This route goes before the bearer test because it is checked against GitLab's own token, not
  // the service's.
  if (route->kind == HooksRoute::Kind::kSystemHook) return work.system_hook(head);
  if (!bearer_accepted(token, find_header(head.headers, "authorization"))) return {error_answer(401, "unauthorized"), {}};
  if (check) {
    // A check has no body to wait for, so its hold is taken now and covers the wait for a shared
    // read as well.
    auto hold = holds.acquire();
    if (!hold) return {error_answer(503, "stopping"), {}};
    const bool labs = route->kind == HooksRoute::Kind::kLabsCheck;
    // The hold goes with the answer, which may be made on the thread of another probe's read.
    return {std::nullopt, {}, [labs, query = std::string(query), hold = std::move(*hold), &work](std::function<void(HooksReply)> answer) {
              CheckDone done = [hold, answer = std::move(answer)](const std::optional<nlohmann::json>& value) {
                answer(value ? json_answer(200, *value) : error_answer(500, "internal error"));
              };
              if (labs) work.labs_check(std::move(done));
              else work.grants_check(query, std::move(done));
            }};
  }
  std::string hook = route->hook;
  return {std::nullopt, [hook, &holds, &work](const HooksRequest& request) {
            std::string expected = fmt::format("expected {} {}", kSchema, kEvent);
            if (request.body_too_large) return error_answer(413, "body too large");
            if (request.body_error) return error_answer(400, expected);
            auto person = parse_revocation_request(request.body);
            if (!person) return error_answer(400, expected);
            // Taken only once the body is read and valid, so a slow or malformed request does not
            // keep the stop waiting. From here on the stop waits for the revocation, up to its
            // limit.
            auto hold = holds.acquire();
            if (!hold) return error_answer(503, "stopping");
            std::string key;
            // The key is only written to the log: a second request with the same key runs the hook
            // again. That suits the Vault and Netbird hooks, which skip what is already disabled
            // or blocked.
            if (auto header = find_header(request.headers, "idempotency-key"); header && visible_ascii(*header))
              key = sanitize_log_text(*header, 80);
            // A hook that throws has no outcome to report; its hold still goes when `hold` does.
            std::optional<std::expected<HookOutcome, std::string>> ended;
            try {
              ended = work.revoke(hook, *person);
            } catch (...) {
            }
            if (!ended) return error_answer(502, "the hook stopped unexpectedly");
            auto& outcome = *ended;
            std::string user = sanitize_log_text(person->username, 80);
            if (outcome) work.log(fmt::format("hook {} for {}: {} ({})\n", hook, user, outcome->status, key));
            else work.log(fmt::format("hook {} for {} failed: {}\n", hook, user, sanitize_log_text(outcome.error(), 400)));
            // Let go only after the log line is written. Once the last hold is gone the stop may
            // go on to close the output, and a later line would be dropped.
            hold->reset();
            if (!outcome) return error_answer(502, outcome.error());
            return json_answer(200, {{"detail", outcome->detail}, {"status", outcome->status}});
          }};
}

// Answers in one call and on the caller's thread, blocking until a later answer arrives. The
// request must already carry its body.
HooksReply handle_hooks_request(const HooksRequest& request, ListenerRole role, const SealedToken& token,
                                ServiceHolds& holds, const HooksWork& work) {
  auto step = hooks_head_step(request, role, token, holds, work);
  if (step.later && !step.reply) {
    // Shared because `std::function` needs a callable that can be copied, which a promise cannot
    // be.
    auto made = std::make_shared<std::promise<HooksReply>>();
    auto reply = made->get_future();
    step.later([made](HooksReply answer) { made->set_value(std::move(answer)); });
    return reply.get();
  }
  if (step.reply || !step.with_body) return step.reply.value_or(error_answer(500, "no answer"));
  return step.with_body(request);
}

SharedCheckReads::SharedCheckReads(std::chrono::milliseconds window, Now now) : window_(window), now_(std::move(now)) {}

// The first caller for a key reads on its own thread; callers that come during the read leave
// their `done` and return at once, and the reader answers them. The window counts from the start
// of the read: with 5 s, a read begun at 0 and ended at 2 serves its copy until just before 5, and
// a call at 5 reads again.
void SharedCheckReads::answer(const std::string& key, const std::function<nlohmann::json()>& read, CheckDone done) {
  std::optional<nlohmann::json> kept;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    // Answers past their window are of no further use; dropping them here keeps the map to the
    // keys asked for within one window.
    std::erase_if(entries_, [&](const auto& item) { return !item.second.reading && now - item.second.started >= window_; });
    auto [found, fresh] = entries_.try_emplace(key);
    Entry& entry = found->second;
    if (entry.reading) {
      entry.waiting.push_back(std::move(done));
      return;
    }
    if (!fresh) {
      kept = entry.answer;
    } else {
      entry.started = now;
      entry.reading = true;
    }
  }
  // Every answer is handed on outside the lock: `done` writes to a connection.
  if (kept) {
    done(kept);
    return;
  }
  // Stays empty when the read throws. The waiting callers then get the empty result too, and the
  // entry is erased, so a failure is not kept and the next call reads at once.
  std::optional<nlohmann::json> made;
  try {
    made = read();
  } catch (...) {
  }
  std::vector<CheckDone> waiting;
  {
    std::lock_guard lock(mutex_);
    // The entry is sure to be there: the clean-up above passes over entries that are being read,
    // and only the reading thread removes its own.
    auto found = entries_.find(key);
    waiting.swap(found->second.waiting);
    if (made) {
      found->second.answer = *made;
      found->second.reading = false;
    } else {
      entries_.erase(found);
    }
  }
  done(made);
  for (auto& other : waiting) other(made);
}

SystemHookTokenCache::SystemHookTokenCache(Now now, Read read, std::chrono::milliseconds failure_hold)
    : now_(std::move(now)), read_(std::move(read)), failure_hold_(failure_hold) {}

// Two locks with different jobs: `read_mutex_` lets one caller read at a time, while `mutex_`
// guards the fields and is free during the read, so `peek` does not wait for Vault. Callers queued
// behind a read look at the cache again on their turn, and use its value or its failure instead of
// reading once more.
std::expected<std::string, SystemHookTokenCache::Unavailable> SystemHookTokenCache::secret() {
  std::lock_guard one_read(read_mutex_);
  auto now = now_();
  {
    std::lock_guard lock(mutex_);
    if (auto fresh = fresh_at(now)) return *fresh;
    // Refused without a read and without a log line; the request is only counted.
    if (failing_at(now)) {
      ++refused_;
      return std::unexpected(Unavailable{failure_->first, std::nullopt});
    }
    // Seen by `peek` while the read runs, so that the screen can turn new requests away instead of
    // letting them queue up.
    reading_ = true;
  }
  auto fresh = read_();
  std::lock_guard lock(mutex_);
  reading_ = false;
  if (!fresh) {
    // The hold counts from the failure's end: a read that hung for its whole time is not tried
    // again at once.
    failure_ = std::pair{fresh.error(), now_()};
    // One line for each failed read. With 3 requests refused since the last line it ends in "(and
    // 3 more)", and the count starts again from 0.
    std::string line = "system hook: " + sanitize_log_text(fresh.error(), 400);
    if (refused_ > 0) line += " (and " + std::to_string(std::exchange(refused_, 0)) + " more)";
    return std::unexpected(Unavailable{fresh.error(), line + "\n"});
  }
  // The requests refused since the last line stay counted for the next one.
  failure_.reset();
  // A read can take the whole request time; the minute counts from the value Vault gave.
  entry_ = std::pair{*fresh, now_()};
  return *fresh;
}

SystemHookTokenCache::Peek SystemHookTokenCache::peek() {
  std::lock_guard lock(mutex_);
  Peek known;
  const auto now = now_();
  known.reading = reading_;
  known.fresh = fresh_at(now);
  known.failing = !known.fresh && failing_at(now);
  return known;
}

void SystemHookTokenCache::count_refused() {
  std::lock_guard lock(mutex_);
  ++refused_;
}

bool SystemHookTokenCache::failing_at(std::chrono::steady_clock::time_point now) const {
  return failure_ && now - failure_->second < failure_hold_;
}

std::optional<std::string> SystemHookTokenCache::fresh_at(std::chrono::steady_clock::time_point now) const {
  // The cast drops the fraction, so a value 59.9 s old is still fresh and one 60 s old is not.
  if (entry_ && std::chrono::duration_cast<std::chrono::seconds>(now - entry_->second).count() <= 59) return entry_->first;
  return std::nullopt;
}

// Runs after the screen and may block on the Vault read, or behind another caller's. The token is
// compared before the body is asked for. A log line comes back only with the failure of a read
// made by this call.
HooksStep system_hook_step(const HooksRequest& head, const SealedToken& token, ServiceHolds& holds,
                           SystemHookTokenCache& cache, const SystemHookWork& work) {
  auto presented = presented_system_hook_token(head);
  if (!presented) return {error_answer(401, "unauthorized"), {}};
  auto expected = cache.secret();
  if (!expected) {
    if (expected.error().line) work.log(*expected.error().line);
    return {error_answer(503, "credentials unavailable"), {}};
  }
  if (expected->empty() || !token.equal(*presented, *expected)) return {error_answer(401, "unauthorized"), {}};
  return {std::nullopt, [&holds, &work](const HooksRequest& request) {
            if (request.body_too_large) return error_answer(413, "body too large");
            if (request.body_error) return error_answer(400, "unreadable body");
            // A body that is not JSON becomes null, in which each field reads as empty, so it is
            // answered 200 "ignored" like an event of another kind.
            const nlohmann::json event = records::parse_json_value(request.body).value_or(nlohmann::json());
            auto text = [&](const char* key) -> std::string {
              if (!event.is_object()) return {};
              auto it = event.find(key);
              return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            std::string username = text("username");
            if (text("event_name") != "user_create" || username.empty()) return json_answer(200, {{"status", "ignored"}});
            auto hold = holds.acquire();
            if (!hold) return error_answer(503, "stopping");
            // The hold moves on with the request and stays until the pass has ended. The answer
            // does not wait for the pass, so a pass that fails later is not reported to GitLab.
            work.start_reconcile(std::move(username), std::move(*hold));
            return json_answer(200, {{"status", "reconcile started"}});
          }};
}

// Changes nothing and calls no one; the detail tells the caller where this access ends instead.
HookOutcome offboard_ruriva() {
  return {"nothing_to_revoke", {{"ruriva", "access follows the Keycloak login (OIDC refresh), disabled by the portal"}}};
}

// Looks the person up under each configured accessor and disables the entity found. The first
// error ends the run and leaves earlier entities disabled; a repeat passes over those and goes on
// with the rest.
std::expected<HookOutcome, std::string> offboard_vault(HooksState& state, const HooksSecrets& secrets,
                                                       const RevocationRequest& person) {
  const HooksClient& client = *state.client;
  const Credential credential = Credential::vault_token(secrets.vault_token);
  std::vector<std::string> disabled;
  for (const auto& accessor : state.config.vault_accessors) {
    auto found = client.send("POST", state.config.vault_addr + "/v1/identity/lookup/entity", credential,
                             nlohmann::json{{"alias_mount_accessor", accessor}, {"alias_name", person.username}});
    if (found.error) return std::unexpected(*found.error);
    // A reply without an object, or without `data` in it, means that this accessor has no entity
    // for the person, which is not an error.
    if (!found.value || !found.value->is_object()) continue;
    auto data = found.value->find("data");
    if (data == found.value->end() || !data->is_object()) continue;
    auto id = data->find("id");
    if (id == data->end() || !id->is_string()) return std::unexpected(std::string("a Vault entity without id"));
    // Entities that are already disabled are not listed, so a run that finds only such ones
    // reports "nothing_to_revoke".
    if (data->value("disabled", nlohmann::json()) == true) continue;
    const std::string entity_id = id->get<std::string>();
    auto entity = hooks_path("/v1/identity/entity/id/{}", {{entity_id, "Vault entity id"}});
    if (!entity) return std::unexpected(entity.error());
    auto update = client.send("POST", state.config.vault_addr + *entity, credential, nlohmann::json{{"disabled", true}});
    if (update.error) return std::unexpected(*update.error);
    disabled.push_back(id->get<std::string>());
  }
  std::string status = disabled.empty() ? "nothing_to_revoke" : "revoked";
  return HookOutcome{status, {{"entities_disabled", disabled}}};
}

std::expected<HookOutcome, std::string> offboard_netbird(HooksState& state, const HooksSecrets& secrets,
                                                         const RevocationRequest& person) {
  auto pat = secrets.service.find("netbird_pat");
  if (pat == secrets.service.end() || pat->second.empty())
    return std::unexpected(std::string("no netbird_pat in Vault (kv/tavrel/services/people-hooks-netbird)"));
  const HooksClient& client = *state.client;
  const std::string& base = state.config.netbird_url;
  const Credential credential = Credential::token(pat->second);
  auto users = client.read_list(base + "/api/users", credential);
  if (!users) return std::unexpected(users.error());
  std::optional<std::string> email;
  // Emails are compared without regard to case, names exactly: "ANA" equals "ana" in an email but
  // not in a name. Either match is enough, so several users can be found.
  if (person.email) email = unicode_lower(*person.email);
  // Points into `users`, which must stay unchanged until the loop below is done.
  std::vector<const nlohmann::json*> matching;
  for (const auto& user : *users) {
    if (!user.is_object() || user.value("is_service_user", nlohmann::json()) == true) continue;
    auto user_email = user.find("email");
    auto name = user.find("name");
    bool by_email = email && user_email != user.end() && user_email->is_string() &&
                    unicode_lower(user_email->get<std::string>()) == *email;
    bool by_name = name != user.end() && name->is_string() && name->get<std::string>() == person.username;
    if (by_email || by_name) matching.push_back(&user);
  }
  if (matching.empty()) return HookOutcome{"nothing_to_revoke", {{"netbird", "no such user"}}};
  // Read before the first change, so a failure to list the peers leaves every user as they were.
  auto peers = client.read_list(base + "/api/peers", credential);
  if (!peers) return std::unexpected(peers.error());
  std::vector<std::string> blocked;
  std::uint64_t peers_deleted = 0;
  for (const auto* user : matching) {
    auto id = user->find("id");
    if (id == user->end() || !id->is_string()) return std::unexpected(std::string("a Netbird user without id"));
    const std::string user_id = id->get<std::string>();
    // A user already blocked is not updated again, but their peers are still deleted below. A
    // repeat after a failed deletion thus finishes the work.
    if (user->value("is_blocked", nlohmann::json()) != true) {
      auto groups = user->find("auto_groups");
      auto role = user->find("role");
      // Sends the user's present groups and role back along with the block. One that is missing or
      // of the wrong type goes out as an empty list or as "user".
      nlohmann::json body = {{"auto_groups", groups != user->end() && groups->is_array() ? *groups : nlohmann::json::array()},
                             {"is_blocked", true},
                             {"role", role != user->end() && role->is_string() ? *role : nlohmann::json("user")}};
      auto user_path = hooks_path("/api/users/{}", {{user_id, "Netbird user id"}});
      if (!user_path) return std::unexpected(user_path.error());
      auto put = client.send("PUT", base + *user_path, credential, body);
      if (put.error) return std::unexpected(*put.error);
      blocked.push_back(user_id);
    }
    for (const auto& peer : *peers) {
      auto owner = peer.is_object() ? peer.find("user_id") : peer.end();
      if (!peer.is_object() || owner == peer.end() || *owner != user_id) continue;
      auto peer_id = peer.find("id");
      if (peer_id == peer.end() || !peer_id->is_string()) return std::unexpected(std::string("a Netbird peer without id"));
      const std::string peer_key = peer_id->get<std::string>();
      auto peer_path = hooks_path("/api/peers/{}", {{peer_key, "Netbird peer id"}});
      if (!peer_path) return std::unexpected(peer_path.error());
      auto deleted = client.send("DELETE", base + *peer_path, credential, std::nullopt);
      if (deleted.error) return std::unexpected(*deleted.error);
      ++peers_deleted;
    }
  }
  // Deleted peers count as a change of their own: a user blocked earlier with one peer left gives
  // "revoked" and an empty `blocked` list.
  bool changed = !blocked.empty() || peers_deleted > 0;
  return HookOutcome{changed ? "revoked" : "nothing_to_revoke", {{"blocked", blocked}, {"peers_deleted", peers_deleted}}};
}

// Picks the service by the hook's name. Any name not tested here ends at Netbird, so a new hook in
// `classify_hooks_route` needs its own branch.
std::expected<HookOutcome, std::string> revoke_person(HooksState& state, const std::string& hook,
                                                      const RevocationRequest& person) {
  // Answered before the secrets are read, so this hook works even when Vault cannot be reached.
  if (hook == "ruriva") return offboard_ruriva();
  auto secrets = state.vault->secrets();
  if (!secrets) return std::unexpected(secrets.error());
  if (hook == "vault") return offboard_vault(state, *secrets, person);
  if (hook == "gitlab") return offboard_gitlab(state, *secrets, person);
  return offboard_netbird(state, *secrets, person);
}

}  // namespace tavrel::people_hooks
