// The probes of the access matrix, one work item at a time as its identity, and the judges
// that hold what was observed against the identity's expectation.

#include <algorithm>

#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/monitoring/access_check.hpp"

namespace tavrel::monitoring {

using nlohmann::json;

// Callers read a refused login from the status in the pair, with no auth object beside it. A
// CheckError instead ends the probe without a verdict.
std::expected<std::pair<std::uint16_t, std::optional<json>>, CheckError> vault_login_for_identity(
    AccessCheckContext& context, const std::string& identity, const std::string& mount, const std::string& role);
// The second half of the pair is the user name that the answer reported, and the judges compare it
// with the name the matrix expects.
std::expected<std::pair<std::uint16_t, std::optional<std::string>>, CheckError> ruriva_current_user(
    AccessCheckContext& context, const std::string& identity);

namespace {

std::optional<json> parse_json_text(std::string_view body) {
  auto value = records::parse_json_value(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Anything that is not an array gives an empty list, and items that are not strings are dropped,
// so callers can pass a missing member without testing it first.
std::vector<std::string> json_string_items(const json& value) {
  std::vector<std::string> texts;
  if (value.is_array())
    for (const json& item : value)
      if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

// A missing key, or an object that is no object, yields a shared static null, so lookups can be
// chained without checks. Otherwise the reference points into the argument, which must outlive it.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Codes 200 and 204 come out as "[200, 204]".
std::string status_list(const std::vector<std::int64_t>& codes) {
  std::string text = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) text += (i ? ", " : "") + std::to_string(codes[i]);
  return text + "]";
}

CheckError key_error(std::string_view key) { return CheckError{"KeyError: '" + std::string(key) + "'"}; }

// A 200 answer alone does not count as a working login; both the tested identity and the control
// identity must also hold a non-empty token.
bool has_client_token(const std::optional<json>& auth) {
  return auth && auth->is_object() && json_truthy(member(*auth, "client_token"));
}

// The pointer leads into the probe's own field, so nothing is copied here. Callers dereference it
// at once into a local string. An unset field becomes a key error naming it, such as KeyError:
// 'path'.
std::expected<const std::string*, CheckError> required(const std::optional<std::string>& field, const char* name) {
  if (!field) return std::unexpected(key_error(name));
  return &*field;
}

// Separates a key the matrix left out, which is an error, from one that is present but false,
// which is a real expectation. The pointer is valid only while the expectation lives.
std::expected<const json*, CheckError> required_key(const json& expectation, const char* key) {
  if (!expectation.is_object() || !expectation.contains(key)) return std::unexpected(key_error(key));
  return &expectation[key];
}

// Evaluates an expected<T, CheckError>; on failure returns the error from the enclosing probe.
#define CHECK_TRY(expr)                                      \
  ({                                                         \
    auto check_try_result = (expr);                          \
    if (!check_try_result)                                   \
      return std::unexpected(std::move(check_try_result.error())); \
    std::move(*check_try_result);                            \
  })

std::expected<ProbeOutcome, CheckError> run_http(AccessCheckContext& context, const SelectedProbe& item) {
  const Probe& probe = *item.probe;
  const std::string target = *CHECK_TRY(required(probe.target, "target"));
  // The identity's token comes before everything else the probe needs: a refused sign-in is the
  // item's failure whatever else the matrix left out.
  std::optional<std::string> token;
  // A probe that names no auth mode is treated like "token". Any other mode, or the anonymous
  // identity, leaves the token unset and the request goes out without a credential.
  if ((!probe.auth || *probe.auth == "token") && item.identity != "anonymous")
    token = CHECK_TRY(identity_access_token(context, item.identity));
  if (probe.via == "public_edge" && !context.public_ip)
    return std::unexpected(
        CheckError{runtime_error_text("the public edge address is unknown (target tf_vars.public_edge.public_ip)")});
  const std::string path = *CHECK_TRY(required(probe.path, "path"));
  auto base = resolve_target_url(context, target);
  if (!base) return std::unexpected(CheckError{base.error()});
  const std::string url = *base + path;
  std::optional<Credential> credential;
  if (token) credential = Credential::bearer(*token);
  ClientMode route = RouteDirect{};
  // The edge route needs the bare host name, so it is cut out of the URL that was just built. The
  // order matters: the path, query and fragment go first so that an "@" in them is not taken for
  // user info, then the user info, then the port. "u@lab:8443/x" becomes "u@lab:8443", then
  // "lab:8443", then "lab".
  if (probe.via == "public_edge") {
    const auto scheme_end = url.find("://");
    std::string host;
    if (scheme_end != std::string::npos) {
      host = url.substr(scheme_end + 3);
      host = host.substr(0, host.find_first_of("/?#"));
      if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
      // A bracketed IPv6 literal holds colons of its own, so it is cut after the closing bracket;
      // cutting at the first colon would leave only "[" and a fragment.
      if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
      else host = host.substr(0, host.find(':'));
    }
    // The host is still empty when the URL has no "://" or has nothing between it and the path.
    if (host.empty()) return std::unexpected(CheckError{runtime_error_text("not an http(s) URL: " + url)});
    route = RoutePublicEdge{host};
  } else if (probe.target == "incus") {
    // Reached only when the probe does not go through the public edge, so that choice wins over
    // the pinned route for the same target.
    route = RoutePinned{};
  }
  const CheckAnswer answer =
      CHECK_TRY(send_check_request(context, {probe.method.value_or("GET"), url, {{"Accept", "application/json"}}, std::nullopt,
                                             route, std::move(credential)}));
  return judge_http_answer(item.expectation, answer.status, answer.body);
}

// Logs in and compares the result with the expected "login" value. When a login should work, the
// policies on it are checked too; when it should be refused, a control identity may have to show
// that the refusal means something.
std::expected<ProbeOutcome, CheckError> run_vault_login(AccessCheckContext& context, const SelectedProbe& item) {
  const Probe& probe = *item.probe;
  const std::string mount = *CHECK_TRY(required(probe.mount, "mount"));
  const std::string role = *CHECK_TRY(required(probe.role, "role"));
  const auto [status, auth] = CHECK_TRY(vault_login_for_identity(context, item.identity, mount, role));
  const json login = *CHECK_TRY(required_key(item.expectation, "login"));
  if (json_truthy(login)) {
    if (status == 200 && has_client_token(auth)) {
      // A successful login still fails the probe if its policies differ, and the first difference
      // found becomes the detail text.
      if (auto difference = check_vault_policies(*auth, item.expectation)) return ProbeOutcome{false, *difference};
      return ProbeOutcome{true, "login works"};
    }
    return ProbeOutcome{false, "login failed (HTTP " + std::to_string(status) + "), the matrix says it works"};
  }
  // Only 400 or 403 without an auth object counts as a refusal. A 500 or a 404 fails the probe,
  // since an outage or a wrong mount says nothing about the identity's rights.
  if (!((status == 400 || status == 403) && !auth))
    return ProbeOutcome{false, "expected login refusal (HTTP 400/403), got HTTP " + std::to_string(status)};
  // The identity named in "deny_needs" must be able to log in at the same mount and role. Without
  // that control, a role that refuses everybody would look like a correct denial.
  const json& control = member(item.expectation, "deny_needs");
  if (control.is_string() && !control.get_ref<const std::string&>().empty()) {
    const std::string name = control.get<std::string>();
    const auto [control_status, control_auth] = CHECK_TRY(vault_login_for_identity(context, name, mount, role));
    if (!(control_status == 200 && has_client_token(control_auth)))
      return ProbeOutcome{false, name + "'s login did not work (HTTP " + std::to_string(control_status) +
                                     "), so the refusal proves nothing"};
  }
  return ProbeOutcome{true, "login refused (HTTP " + std::to_string(status) + ")"};
}

// Logs in as the identity, then uses the token from that login to ask Vault what it may do on the
// path. The secret at the path is never read; only the capabilities are judged.
std::expected<ProbeOutcome, CheckError> run_vault_caps(AccessCheckContext& context, const SelectedProbe& item) {
  const Probe& probe = *item.probe;
  const std::string mount = *CHECK_TRY(required(probe.mount, "mount"));
  const std::string role = *CHECK_TRY(required(probe.role, "role"));
  const auto [status, auth] = CHECK_TRY(vault_login_for_identity(context, item.identity, mount, role));
  // A failed login is an error here, not a failed expectation: without a token the question about
  // the path cannot be asked, and counting it as "read denied" would hide the real cause.
  if (status != 200 || !auth)
    return std::unexpected(CheckError{runtime_error_text("cannot log in to Vault to ask (HTTP " + std::to_string(status) + ")")});
  const json& token = member(*auth, "client_token");
  if (!token.is_string()) return std::unexpected(key_error("client_token"));
  const std::string path = *CHECK_TRY(required(probe.path, "path"));
  auto vault = resolve_target_url(context, "vault");
  if (!vault) return std::unexpected(CheckError{vault.error()});
  const CheckAnswer answer = CHECK_TRY(send_check_request(
      context, {"POST", *vault + "/v1/sys/capabilities-self",
                {{"Content-Type", "application/json"}}, json{{"paths", json::array({path})}}.dump(), RouteDirect{},
                Credential::vault_token(token.get<std::string>())}));
  auto body = parse_json_text(answer.body);
  if (answer.status != 200 || !body || !body->is_object())
    return std::unexpected(
        CheckError{runtime_error_text("capabilities-self answered HTTP " + std::to_string(answer.status))});
  // Both directions are failures: access that the matrix denies and access that it grants but
  // Vault does not.
  const bool can = vault_caps_allow_read(*body, path);
  const bool expected = json_truthy(*CHECK_TRY(required_key(item.expectation, "read")));
  if (can == expected) return ProbeOutcome{true, can ? "read allowed" : "read denied"};
  return ProbeOutcome{false, can ? "can read " + path + ", the matrix says it cannot"
                                 : "cannot read " + path + ", the matrix says it can"};
}

// Signs in first, then lets judge_login decide. The control identity is consulted only when the
// matrix expects a refusal.
std::expected<ProbeOutcome, CheckError> run_ruriva_login(AccessCheckContext& context, const SelectedProbe& item) {
  const auto [status, user] = CHECK_TRY(ruriva_current_user(context, item.identity));
  const bool works = json_truthy(*CHECK_TRY(required_key(item.expectation, "login")));
  const json& control = member(item.expectation, "deny_needs");
  if (!works && control.is_string() && !control.get_ref<const std::string&>().empty()) {
    const std::string name = control.get<std::string>();
    const auto [control_status, control_user] = CHECK_TRY(ruriva_current_user(context, name));
    // The control must get a 200 and be reported under its own name; a 200 for another user would
    // not show that its sign-in works. This comes before judge_login, so a broken control is
    // reported whatever status the tested identity got.
    if (!(control_status == 200 && control_user == name))
      return ProbeOutcome{false, name + "'s login did not work (HTTP " + std::to_string(control_status) +
                                     "), so a refusal of " + item.identity + " proves nothing"};
  }
  return judge_login(item.expectation, item.identity, status, user);
}

}  // namespace

// An unset path, an unreadable file, invalid UTF-8 and a blank file all give the same error, so
// callers need to handle one case only. Surrounding white space is trimmed, which allows a
// trailing newline in the file.
std::expected<std::string, CheckError> read_people_hooks_check_token(AccessCheckContext& context) {
  const CheckError none{"no people-hooks check credential", false};
  if (!context.people_hooks_check_token_file) return std::unexpected(none);
  const auto text = read_named_file_text(*context.people_hooks_check_token_file);
  if (!text || !is_valid_utf8(*text)) return std::unexpected(none);
  std::string token(trim_unicode_space(*text));
  if (token.empty()) return std::unexpected(none);
  // Registered before the token is handed out, so the context knows it before any request carries
  // it.
  remember_secret(context, token);
  return token;
}

namespace {

std::expected<ProbeOutcome, CheckError> run_gitlab_labs(AccessCheckContext& context, const SelectedProbe& item) {
  const Probe& probe = *item.probe;
  // Only a truthy "match" is accepted, because judge_labs_check can confirm agreement but has no
  // way to confirm an expected mismatch.
  if (!json_truthy(*CHECK_TRY(required_key(item.expectation, "match"))))
    return std::unexpected(CheckError{runtime_error_text("the matrix must say the Labs groups match")});
  const std::string path = *CHECK_TRY(required(probe.path, "path"));
  const std::string token = CHECK_TRY(read_people_hooks_check_token(context));
  std::string base;
  // A configured URL replaces only the base; the probe's path is still appended. The probe's
  // target is needed, and looked up, only when there is no such URL.
  if (context.people_hooks_check_url) {
    base = *context.people_hooks_check_url;
  } else {
    const std::string target = *CHECK_TRY(required(probe.target, "target"));
    auto url = resolve_target_url(context, target);
    if (!url) return std::unexpected(CheckError{url.error()});
    base = *url;
  }
  const CheckAnswer answer = CHECK_TRY(send_check_request(
      context, {"GET", base + path, {{"Accept", "application/json"}}, std::nullopt, RouteDirect{}, Credential::bearer(token)}));
  return judge_labs_check(answer.status, answer.body);
}

#undef CHECK_TRY

std::string clean_slug(const json& group) {
  const json& slug = member(group, "slug");
  if (!slug.is_string()) return "?";
  std::string cleaned;
  const std::string text(first_utf8_chars(slug.get<std::string>(), 40));
  for (std::size_t i = 0; i < text.size();) {
    // Stepping by whole UTF-8 characters gives one "?" for each, not one for each byte. The
    // minimum of 1 keeps the loop moving even if the length comes back as 0.
    const std::size_t length = std::max<std::size_t>(1, utf8_char_length(text, i));
    const char c = text[i];
    cleaned += length == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') ? c : '?';
    i += length;
  }
  return cleaned;
}

}  // namespace

// The item's probe pointer is dereferenced without a test, so it must be set. The error after the
// switch covers a kind value that matches no case.
std::expected<ProbeOutcome, CheckError> run_access_probe(AccessCheckContext& context, const SelectedProbe& item) {
  switch (item.probe->kind) {
    case ProbeKind::kHttp: return run_http(context, item);
    case ProbeKind::kVaultLogin: return run_vault_login(context, item);
    case ProbeKind::kVaultCaps: return run_vault_caps(context, item);
    case ProbeKind::kRurivaLogin: return run_ruriva_login(context, item);
    case ProbeKind::kGitlabLabs: return run_gitlab_labs(context, item);
  }
  return std::unexpected(CheckError{runtime_error_text("unknown probe kind")});
}

// Applies the conditions in the order status, roles, list contents and returns the first that
// fails. A condition the expectation does not name is not checked, and an expectation that is no
// object sets none.
ProbeOutcome judge_http_answer(const json& expectation, std::uint16_t status, std::string_view body) {
  const std::optional<json> value = parse_json_text(body);
  const std::string shown = "HTTP " + std::to_string(status);
  if (!expectation.is_object()) return {true, shown};
  if (const json& codes = member(expectation, "status"); codes.is_array()) {
    std::vector<std::int64_t> wanted;
    // The JSON library counts unsigned numbers as integers too. Those above INT64_MAX are skipped,
    // because the conversion would wrap them to a negative code.
    for (const json& code : codes)
      if (code.is_number_integer() && !(code.is_number_unsigned() && code.get<std::uint64_t>() > INT64_MAX))
        wanted.push_back(code.get<std::int64_t>());
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), status) == wanted.end())
      return {false, shown + ", the matrix says " + status_list(wanted)};
  }
  if (expectation.contains("roles")) {
    // Both sides are sorted, so order does not matter, but duplicates do: ["a", "a"] differs from
    // ["a"]. An object without "roles" counts as having none and matches an expected empty list.
    auto expected = json_string_items(expectation["roles"]);
    std::sort(expected.begin(), expected.end());
    if (!value || !value->is_object())
      return {false, "roles None, the matrix says " + quoted_name_list(expected)};
    auto observed = json_string_items(member(*value, "roles"));
    std::sort(observed.begin(), observed.end());
    if (observed != expected)
      return {false, "roles " + quoted_name_list(observed) + ", the matrix says " + quoted_name_list(expected)};
  }
  if (expectation.contains("max_items") || expectation.contains("allowed_names")) {
    const json* items = nullptr;
    // The list may be the whole body or sit under "metadata" in an envelope object. The array test
    // on that member comes first because indexing a const object with a missing key is undefined.
    if (value && value->is_array()) items = &*value;
    else if (value && value->is_object() && member(*value, "metadata").is_array()) items = &(*value)["metadata"];
    // List conditions apply only to a 200. If the matrix allows status 403 together with a maximum
    // of 0 items, a 403 with an error body passes.
    if (!items && status == 200) return {false, "the answer is not a list"};
    if (items && status == 200) {
      // The sign test comes before the unsigned conversion, which would turn -1 into a huge limit;
      // a negative or non-integer maximum sets no limit. With a maximum of 3, three items pass and
      // four fail.
      const json& max = expectation.value("max_items", json());
      if (max.is_number_integer() && (max.is_number_unsigned() || max.get<std::int64_t>() >= 0) &&
          items->size() > max.get<std::uint64_t>())
        return {false, std::to_string(items->size()) + " items, the matrix says at most " + std::to_string(max.get<std::uint64_t>())};
      if (const json& allowed = member(expectation, "allowed_names"); allowed.is_array()) {
        const json& key_value = member(expectation, "names_key");
        const std::string key = key_value.is_string() ? key_value.get<std::string>() : "name";
        std::vector<std::string> disallowed;
        // An item that is no record (a bare name) is its own name: left out, a listing of names
        // the identity should not see would pass.
        for (const json& entry : *items) {
          // A record without the key gets a null name, which fails unless null itself is in the
          // allowed list. Names are compared as JSON values, so the number 5 does not match the
          // string "5".
          const json name = !entry.is_object() ? entry : entry.contains(key) ? entry[key] : json();
          if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) disallowed.push_back(value_text(name));
        }
        // Sorting keeps the message the same whatever order the server lists items in. The count
        // covers all disallowed items, but at most five are named.
        std::sort(disallowed.begin(), disallowed.end());
        if (!disallowed.empty()) {
          std::string names;
          for (std::size_t i = 0; i < disallowed.size() && i < 5; ++i) names += (i ? ", " : "") + disallowed[i];
          return {false, std::to_string(disallowed.size()) + " item(s) the matrix does not allow (" + names + ")"};
        }
      }
    }
  }
  return {true, shown};
}

// Checks the shape of the answer as it goes and builds one line for each group with problems. No
// lines and an overall "ok" are both needed to pass.
ProbeOutcome judge_labs_check(std::uint16_t status, std::string_view body) {
  if (status != 200) return {false, "the check answered HTTP " + std::to_string(status)};
  const std::optional<json> value = parse_json_text(body);
  const ProbeOutcome malformed{false, "the check answer is malformed"};
  if (!value || !value->is_object() || !member(*value, "groups").is_array() || !member(*value, "errors").is_array() ||
      !member(*value, "status").is_string())
    return malformed;
  static constexpr const char* kLists[] = {"missing", "stale", "wrong_level", "skipped_no_gitlab_user",
                                           "duplicate_roles", "missing_roles", "unknown_users", "problems"};
  std::vector<std::string> lines;
  // Each member is checked for presence and type before it is indexed. One malformed group
  // discards the lines gathered so far, since the rest of the answer cannot be relied on either.
  for (const json& group : (*value)["groups"]) {
    if (!group.is_object() || !member(group, "missing_token").is_boolean() || !member(group, "missing_target").is_boolean() ||
        !member(group, "status").is_string())
      return malformed;
    for (const char* list : kLists)
      if (!member(group, list).is_array()) return malformed;
    // A slug may be absent or null, and clean_slug then shows the group as "?".
    if (group.contains("slug") && !group["slug"].is_string() && !group["slug"].is_null()) return malformed;
    std::vector<std::string> problems;
    if (group["missing_token"].get<bool>()) problems.emplace_back("missing_token");
    if (group["missing_target"].get<bool>()) problems.emplace_back("missing_target");
    // Only the size and the list's name are reported, such as "2 stale", so the entries themselves
    // stay out of the detail text.
    for (const char* list : kLists)
      if (!group[list].empty()) problems.push_back(std::to_string(group[list].size()) + " " + list);
    // Catches a group that reports a status other than "ok" while all its flags and lists are
    // clear; otherwise the specific problems already say more.
    if (problems.empty() && group["status"].get<std::string>() != "ok") problems.emplace_back("not ok");
    if (problems.empty()) continue;
    std::string line = clean_slug(group) + ": ";
    for (std::size_t i = 0; i < problems.size(); ++i) line += (i ? ", " : "") + problems[i];
    lines.push_back(std::move(line));
  }
  if (!(*value)["errors"].empty()) lines.push_back(std::to_string((*value)["errors"].size()) + " check error(s)");
  // The overall status matters only when no group or error produced a line. An "ok" there cannot
  // outweigh a problem found above.
  if (lines.empty()) {
    if ((*value)["status"].get<std::string>() == "ok")
      return {true, std::to_string((*value)["groups"].size()) + " linked group(s) match"};
    lines.emplace_back("the check says it is not ok");
  }
  std::string detail;
  for (std::size_t i = 0; i < lines.size(); ++i) detail += (i ? "; " : "") + lines[i];
  // The cut is made by characters, so it cannot split a UTF-8 sequence.
  return {false, std::string(first_utf8_chars(detail, 200))};
}

// When the login should work, the name counts as well as the status: being signed in as someone
// else fails. The expected name is "username" if the matrix gives one, otherwise the identity's
// own name.
ProbeOutcome judge_login(const json& expectation, std::string_view identity, std::uint16_t status,
                         const std::optional<std::string>& user) {
  if (expectation.is_object() && json_truthy(member(expectation, "login"))) {
    if (status != 200) return {false, "login refused (HTTP " + std::to_string(status) + "), the matrix says it works"};
    const std::string expected =
        expectation.contains("username") ? value_text(expectation["username"]) : std::string(identity);
    const std::string observed = user.value_or("None");
    if (observed == expected) return {true, "login works"};
    return {false, "signed in as " + observed + ", the matrix says " + expected};
  }
  // Other errors are not taken as a refusal: a 500 fails here just as a 200 does.
  if (status == 401 || status == 403) return {true, "login refused (HTTP " + std::to_string(status) + ")"};
  return {false, "expected authentication refusal (HTTP 401/403), got HTTP " + std::to_string(status)};
}

// Returns nothing when the policies fit, otherwise the first difference. Expected identity
// policies need only be among those attached, while expected token policies must match as a whole
// set; order and duplicates do not matter.
std::optional<std::string> check_vault_policies(const json& auth, const json& expectation) {
  auto identity_texts = json_string_items(member(auth, "identity_policies"));
  const std::set<std::string> identity_set(identity_texts.begin(), identity_texts.end());
  // The plain "policies" list stands in when the login answer has no usable "token_policies".
  auto token_texts = json_truthy(member(auth, "token_policies")) ? json_string_items(auth["token_policies"])
                                                                 : json_string_items(member(auth, "policies"));
  const std::set<std::string> token_set(token_texts.begin(), token_texts.end());
  for (const std::string& name : json_string_items(member(expectation, "identity_policies")))
    if (!identity_set.contains(name)) return "identity policy " + name + " is missing";
  // A forbidden policy is looked for in both sets, because it takes effect whether it comes
  // through the identity or the token.
  for (const std::string& name : json_string_items(member(expectation, "not_policies")))
    if (identity_set.contains(name) || token_set.contains(name))
      return "policy " + name + " is attached, the matrix says it is not";
  if (expectation.is_object() && expectation.contains("token_policies")) {
    auto wanted = json_string_items(expectation["token_policies"]);
    if (std::set<std::string>(wanted.begin(), wanted.end()) != token_set)
      return std::string("the token's policies differ from the matrix");
  }
  return std::nullopt;
}

// Looks for the capability list under the path inside "data", then under the path at the top
// level, then under "capabilities", and takes the first that is not empty. If there is none, the
// answer is no.
bool vault_caps_allow_read(const json& answer, std::string_view path) {
  const std::string key(path);
  const json* capabilities = nullptr;
  const json& data = member(answer, "data");
  for (const json* candidate : std::initializer_list<const json*>{data.is_object() ? &member(data, key.c_str()) : nullptr, &member(answer, key.c_str()),
                                &member(answer, "capabilities")})
    if (candidate && json_truthy(*candidate)) {
      capabilities = candidate;
      break;
    }
  if (!capabilities) return false;
  const auto texts = json_string_items(*capabilities);
  // "deny" overrides whatever stands beside it, so ["read", "deny"] is no. "root" implies read,
  // while ["create", "update"] alone does not.
  if (std::find(texts.begin(), texts.end(), "deny") != texts.end()) return false;
  return std::find(texts.begin(), texts.end(), "read") != texts.end() ||
         std::find(texts.begin(), texts.end(), "root") != texts.end();
}

}  // namespace tavrel::monitoring
