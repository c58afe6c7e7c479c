/*
 * Signs a person in at an OpenID provider from a computer that need not have a browser: it reads
 * the provider's discovery document, asks for a device code, then polls the token endpoint until
 * tokens, a refusal or the end of the waiting time. The two steps share no globals, only the
 * DeviceStart value, which can be written as JSON and read back so that a later process does the
 * polling. The order matters: issuer and endpoints are judged before a request or code goes to
 * them, and the PKCE verifier made in the first step leaves only in the polling. The remaining
 * functions read claims out of a token and prepare what is shown to the person.
 */
#include "cli/src/services/oidc/device_flow.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/os_random.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/token_refresh.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel::oidc {
namespace {

using records::Node;
using records::ObjectReader;

constexpr std::string_view kService = "Keycloak";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Added to the interval on each "slow_down" answer, the step RFC 8628 lays down.
constexpr std::uint64_t kSlowDownStepSeconds = 5;
constexpr std::uint64_t kShortestPollSeconds = 1;

// The device endpoint is optional here so that a provider without one gets its own message in
// start_device_login instead of an unreadable-document error. A missing revocation endpoint is no
// failure at all.
struct Discovery {
  std::string issuer;
  std::string token_endpoint;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> revocation_endpoint;
};

// The provider's answer as it came: expires_in is a duration in seconds, and start_device_login
// turns it into an absolute deadline and fills in a missing interval.
struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

std::optional<Discovery> read_discovery(const Node& node) {
  ObjectReader r(node, "Discovery");
  Discovery d;
  d.issuer = r.required<std::string>("issuer");
  d.token_endpoint = r.required<std::string>("token_endpoint");
  d.device_authorization_endpoint = r.optional<std::string>("device_authorization_endpoint");
  d.revocation_endpoint = r.optional<std::string>("revocation_endpoint");
  return r.finish(std::move(d));
}

std::optional<DeviceAuthorization> read_device_authorization(const Node& node) {
  ObjectReader r(node, "DeviceAuthorization");
  DeviceAuthorization d;
  d.device_code = r.required<std::string>("device_code");
  d.user_code = r.required<std::string>("user_code");
  d.verification_uri = r.required<std::string>("verification_uri");
  d.verification_uri_complete = r.optional<std::string>("verification_uri_complete");
  d.expires_in = r.required<std::uint64_t>("expires_in");
  d.interval = r.optional<std::uint64_t>("interval");
  return r.finish(std::move(d));
}

// Another service's answer: a key given twice keeps its last value, as a generic decoder would.
template <class Fn>
auto read_answer(const HttpResponse& response, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const Node&>::value_type, std::string> {
  // Looked at before the parse, so that the failure reported is that of reading the body and not a
  // JSON error that follows from it.
  if (response.body_error) return std::unexpected(*response.body_error);
  auto value = records::parse_json_value(response.body);
  if (!value) return std::unexpected(value.error().placed());
  auto read = records::read_record(*value, std::forward<Fn>(decode));
  if (!read) return std::unexpected(read.error().placed());
  return std::move(*read);
}

// Gives none for a body that could not be read or is not an OAuth error, such as a proxy's HTML
// page. The callers then use their own wording, "no reason" or "unknown", so a bad error body
// never hides the refusal itself.
std::optional<OauthError> read_oauth_error(const HttpResponse& response) {
  if (response.body_error) return std::nullopt;
  auto decoded = decode_oauth_error(response.body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// For the device request, which carries the challenge but neither code nor verifier. The polling
// request holds both and goes through secret_request with a checked destination instead.
HttpRequest form_post(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(body);
  return request;
}

// A wait longer than a day is past any code's life; the cap keeps the duration representable.
std::chrono::milliseconds wait_of(std::uint64_t seconds) {
  // 86400 seconds: a wait of 100000 is cut to that, one of 5 stays 5.
  constexpr std::uint64_t kLongestWait = 24 * 60 * 60;
  return std::chrono::seconds(std::min(seconds, kLongestWait));
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// For endings that more polling cannot mend: the person has to start over with a new code, hence
// the not-logged-in exit code and the hint.
CommandError sign_in_again(std::string message) {
  return with_next_hint(new_command_error(exit_code::kNotLoggedIn, std::move(message)), "tavrel login");
}

}  // namespace

// The challenge is taken from the encoded text of the verifier, not from the random bytes, because
// that text is what the provider receives and hashes when the token is asked for.
PkcePair new_pkce_pair() {
  std::array<std::uint8_t, 32> bytes{};
  fill_os_random(bytes);
  PkcePair pair;
  pair.verifier = base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string pkce_challenge(std::string_view verifier) {
  const Sha256Digest digest = sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Trailing slashes go first, so that the text judged is the same one start_device_login builds its
// discovery address from.
std::expected<void, CommandError> judge_issuer(std::string_view issuer) {
  if (auto to = SecretDestination::check(trim_trailing_slashes(issuer)); !to)
    return fail(refused_keycloak_endpoint(std::move(to.error())));
  return {};
}

std::expected<DeviceStart, CommandError> start_device_login(HttpClient& client, Clock& clock,
                                                            std::string_view issuer,
                                                            std::string_view client_id) {
  TAVREL_TRY_VOID(judge_issuer(issuer));
  // Without the trim, an issuer ending in "/lab/" would give
  // "/lab//.well-known/openid-configuration", and the comparison with the document's issuer could
  // fail over a slash.
  const std::string trimmed_issuer(trim_trailing_slashes(issuer));
  const std::string discovery_url = trimmed_issuer + "/.well-known/openid-configuration";

  HttpRequest get;
  get.url = discovery_url;
  auto answer = client.send(get);
  if (!answer) return fail(portal_unreachable_error(kService, discovery_url, answer.error()));
  if (!is_success(answer->status)) {
    return fail(exit_code::kUnavailable,
                "Keycloak answered " + status_text(answer->status) + " for " + discovery_url);
  }
  auto discovery = read_answer(*answer, read_discovery);
  if (!discovery) return fail(exit_code::kUnavailable, "Keycloak's discovery document: " + discovery.error());
  // The document must speak for the issuer the portal named, or tokens would come from elsewhere.
  if (trim_trailing_slashes(discovery->issuer) != trimmed_issuer) {
    return fail(exit_code::kUnavailable,
                discovery_url + " is for another issuer (" + discovery->issuer + ")");
  }
  if (!discovery->device_authorization_endpoint) {
    return fail(exit_code::kUnavailable, "Keycloak offers no device authorization endpoint");
  }
  // A reference into the discovery result, so that result must stay unmoved until the last use of
  // this address; the endpoints are therefore copied into the DeviceStart further down, not moved.
  const std::string& device_url = *discovery->device_authorization_endpoint;
  // The device code comes back from the first, the verifier goes to the second and the refresh
  // token later to the last: each is judged by the secrets rule now, before anything is asked.
  const std::optional<std::string>& revocation = discovery->revocation_endpoint;
  // A null pointer stands for a revocation endpoint the document does not name and is skipped. One
  // that is named and refused ends the sign-in here, although it would be used only later.
  for (const std::string* endpoint :
       std::initializer_list<const std::string*>{&device_url, &discovery->token_endpoint, revocation ? &*revocation : nullptr}) {
    if (!endpoint) continue;
    if (auto to = SecretDestination::check(*endpoint); !to) return fail(refused_keycloak_endpoint(std::move(to.error())));
  }

  // Made anew for each start. The challenge goes out with the device request, while the verifier
  // stays in the DeviceStart until polling proves with it that both requests come from the same
  // client.
  PkcePair pkce = new_pkce_pair();
  auto device_answer = client.send(form_post(
      device_url, plain_form({plain_member("client_id", std::string(client_id)),
                              plain_member("scope", "openid offline_access"),
                              plain_member("code_challenge", pkce.challenge),
                              plain_member("code_challenge_method", "S256")})));
  if (!device_answer) return fail(portal_unreachable_error(kService, device_url, device_answer.error()));
  if (!is_success(device_answer->status)) {
    // The provider's description is preferred, then its bare error code; "no reason" remains when
    // the body is not a readable OAuth error.
    std::string reason = "no reason";
    if (auto refusal = read_oauth_error(*device_answer))
      reason = refusal->error_description ? *refusal->error_description : refusal->error;
    return fail(with_next_hint(
        new_command_error(exit_code::kUnavailable, "Keycloak refused the device login for " +
                                                       std::string(client_id) + ": " + reason),
        "the client must allow the device grant (corvexa)"));
  }
  auto device = read_answer(*device_answer, read_device_authorization);
  if (!device) return fail(exit_code::kUnavailable, "device authorization: " + device.error());

  DeviceStart start;
  start.token_endpoint = discovery->token_endpoint;
  start.revocation_endpoint = discovery->revocation_endpoint;
  start.client_id = std::string(client_id);
  start.device_code = std::move(device->device_code);
  start.verifier = std::move(pkce.verifier);
  start.user_code = std::move(device->user_code);
  start.verification_uri = std::move(device->verification_uri);
  start.verification_uri_complete = std::move(device->verification_uri_complete);
  start.expires_in = device->expires_in;
  // RFC 8628 sets 5 seconds for an answer without an interval. A given 0 is kept as it is and
  // raised to a second in poll_device_login.
  start.interval = device->interval.value_or(5);
  // An absolute time by this computer's clock, so a later process can tell whether the code has
  // ended without knowing when it was issued.
  start.deadline = add_lifetime(clock.unix_seconds(), start.expires_in);
  return start;
}

// Each turn of the loop works out when the next request is due, sleeps until then, asks once and
// judges the answer. With a last request at 100, an interval of 5, `until` at 112 and instant
// "authorization_pending" answers, it asks at 105 and 110; the next would be due at 115, so it
// sleeps to 112 and returns StillPending.
std::expected<PollResult, CommandError> poll_device_login(HttpClient& client, Clock& clock,
                                                          const DeviceStart& start, std::uint64_t until,
                                                          std::optional<std::uint64_t> last_request,
                                                          const std::function<void(std::uint64_t)>& requested) {
  // A working copy: "slow_down" lengthens it for this call, while `start` stays unchanged.
  std::uint64_t interval = start.interval;
  // A mark later than now (a clock set back) is taken as now: it must never hold the wait off.
  std::uint64_t last = std::min(last_request.value_or(clock.unix_seconds()), clock.unix_seconds());
  // The pending sign-in came from a file: the rule is asked again where the codes leave.
  auto to = SecretDestination::check(start.token_endpoint);
  if (!to) return fail(refused_keycloak_endpoint(std::move(to.error())));
  // Built once, since the codes stay the same for every request of this sign-in. The device code
  // and the verifier are passed as secret members, the other two as plain ones.
  const Credential poll =
      Credential::form({plain_member("grant_type", std::string(kDeviceGrant)), secret_member("device_code", start.device_code),
                        plain_member("client_id", start.client_id), secret_member("code_verifier", start.verifier)});
  for (;;) {
    // Requests keep a whole interval apart, across runs on one sign-in too: the provider forbids
    // polling faster, and an interval below a second (0 among them) is a second, or the requests
    // would follow each other as fast as the provider answers. An end that comes first ends the
    // wait there, without another request.
    const std::uint64_t wait = std::max<std::uint64_t>(interval, kShortestPollSeconds);
    // Stops at the largest value instead of wrapping. A huge interval from the provider would
    // otherwise wrap to a small time that counts as already due, and the request would go out at
    // once.
    const std::uint64_t due = last > UINT64_MAX - wait ? UINT64_MAX : last + wait;
    const std::uint64_t now = clock.unix_seconds();
    // A request due exactly at `until` is still sent. When `until` has already passed, the inner
    // check skips the sleep, as the unsigned difference would wrap to a huge wait.
    if (due > until) {
      if (until > now) clock.sleep_for(wait_of(until - now));
      return PollResult(StillPending{});
    }
    // After an earlier run the due time may lie in the past; the request then goes out at once,
    // and the subtraction, which would wrap, is not reached.
    if (due > now) clock.sleep_for(wait_of(due - now));
    // Asked after the sleep, because the sleep itself can run past the deadline. With a deadline
    // of 1600 a request at 1600 still goes out, and at 1601 the sign-in fails without one.
    if (clock.unix_seconds() > start.deadline) return fail(sign_in_again("the code expired before it was confirmed"));

    auto answer = client.send(secret_request("POST", *to, poll));
    // Taken when the send returns, so the interval runs from the end of a slow request. It is
    // reported before the answer is judged, so that a failed request counts towards the spacing of
    // the next run as well.
    last = clock.unix_seconds();
    if (requested) requested(last);
    if (!answer) return fail(portal_unreachable_error(kService, start.token_endpoint, answer.error()));
    if (is_success(answer->status)) {
      if (answer->body_error) return fail(exit_code::kUnavailable, "token response: " + *answer->body_error);
      auto tokens = decode_token_response(answer->body);
      if (!tokens) return fail(exit_code::kUnavailable, "token response: " + tokens.error());
      // The clock is read again here, as the tokens' lifetimes count from the receipt of the
      // answer.
      return PollResult(tokens_from_response(start, *tokens, clock.unix_seconds()));
    }

    std::optional<OauthError> refusal = read_oauth_error(*answer);
    const std::string code = refusal ? refusal->error : "unknown";
    if (code == "authorization_pending" || code == "slow_down") {
      if (clock.unix_seconds() >= until) return PollResult(StillPending{});
      // The step goes onto the stored interval, not onto the wait raised to a second: 5 becomes 10
      // and then 15, while 0, waited as 1, becomes 5.
      if (code == "slow_down") interval += kSlowDownStepSeconds;
      continue;
    }
    if (code == "access_denied") return fail(sign_in_again("the login was refused"));
    if (code == "expired_token") return fail(sign_in_again("the code expired"));
    // Any other error ends the polling, including an answer that is no OAuth error, which reads
    // "Keycloak: unknown". The description is added in brackets when the provider gives one.
    std::string message = "Keycloak: " + code;
    if (refusal && refusal->error_description) message += " (" + *refusal->error_description + ")";
    return fail(sign_in_again(std::move(message)));
  }
}

// The token answer does not name the endpoints or the client, so they are copied from the start;
// later work on the session needs them without the DeviceStart.
Tokens tokens_from_response(const DeviceStart& start, const TokenResponse& answer,
                            std::uint64_t now) {
  // A sign-in starts without refresh token or end: a missing or zero refresh lifetime then
  // means a refresh token without an end.
  Tokens base;
  base.token_endpoint = start.token_endpoint;
  base.revocation_endpoint = start.revocation_endpoint;
  base.client_id = start.client_id;
  return tokens_after_answer(std::move(base), answer, now);
}

// "a.b.c" and "a.b" both yield "b", and a text without a dot yields none. The signature is not
// looked at, so the claims tell what the token says, not that it is genuine.
std::optional<nlohmann::json> jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = records::parse_json_value(*bytes);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

// `aud` may be one string or an array of them (RFC 7519). The comparison is exact and
// case-sensitive, items that are not strings are passed over, and an empty array gives false.
bool token_has_audience(const std::optional<nlohmann::json>& claims, std::string_view audience) {
  if (!claims || !claims->is_object()) return false;
  auto aud = claims->find("aud");
  if (aud == claims->end()) return false;
  // get_ref compares without a copy but throws on a value of another type, so the is_string check
  // has to come first.
  if (aud->is_string()) return aud->get_ref<const std::string&>() == audience;
  if (!aud->is_array()) return false;
  for (const auto& item : *aud)
    if (item.is_string() && item.get_ref<const std::string&>() == audience) return true;
  return false;
}

// Meant for showing to the person: device_code and verifier are left out, as whoever holds both
// could collect the tokens. Keep them out when adding keys.
nlohmann::json device_code_data(const DeviceStart& start) {
  nlohmann::json data = nlohmann::json::object();
  data["expires_in"] = start.expires_in;
  data["kind"] = "device_code";
  data["user_code"] = start.user_code;
  data["verification_uri"] = start.verification_uri;
  data["verification_uri_complete"] =
      start.verification_uri_complete ? nlohmann::json(*start.verification_uri_complete) : nlohmann::json(nullptr);
  return data;
}

// The result refers into `start`, so it must not outlive it; do not pass a temporary and keep the
// reference.
const std::string& device_page(const DeviceStart& start) {
  return start.verification_uri_complete ? *start.verification_uri_complete : start.verification_uri;
}

// The ordered JSON type keeps keys as inserted, so the order of these assignments is the order in
// the record. The result contains both credentials and must be stored as a secret. A key renamed
// here has to be renamed in read_device_start too.
nlohmann::ordered_json encode_device_start(const DeviceStart& start) {
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token_endpoint"] = start.token_endpoint;
  out["revocation_endpoint"] = or_null(start.revocation_endpoint);
  out["client_id"] = start.client_id;
  out["device_code"] = start.device_code;
  out["verifier"] = start.verifier;
  out["user_code"] = start.user_code;
  out["verification_uri"] = start.verification_uri;
  out["verification_uri_complete"] = or_null(start.verification_uri_complete);
  out["expires_in"] = start.expires_in;
  out["interval"] = start.interval;
  out["deadline"] = start.deadline;
  return out;
}

// The interval is required here, though the provider may omit it, because start_device_login has
// already filled it in. The values are not judged on reading: poll_device_login checks the token
// endpoint again and raises an interval of 0.
std::optional<DeviceStart> read_device_start(const Node& node) {
  ObjectReader r(node, "DeviceStart");
  DeviceStart d;
  d.token_endpoint = r.required<std::string>("token_endpoint");
  d.revocation_endpoint = r.optional<std::string>("revocation_endpoint");
  d.client_id = r.required<std::string>("client_id");
  d.device_code = r.required<std::string>("device_code");
  d.verifier = r.required<std::string>("verifier");
  d.user_code = r.required<std::string>("user_code");
  d.verification_uri = r.required<std::string>("verification_uri");
  d.verification_uri_complete = r.optional<std::string>("verification_uri_complete");
  d.expires_in = r.required<std::uint64_t>("expires_in");
  d.interval = r.required<std::uint64_t>("interval");
  d.deadline = r.required<std::uint64_t>("deadline");
  return r.finish(std::move(d));
}

}  // namespace tavrel::oidc
