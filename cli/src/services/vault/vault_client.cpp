/*
 * Speaks Vault's HTTP API: a JWT login opens a session, key-value reads use it and a revocation
 * ends it. Each address is built from the settings and checked as a destination for secrets before
 * its request is sent. Both kinds of read share one sending function and differ in how they take
 * its status: read_vault_secret fails on whatever is not a success, while read_vault_metadata
 * turns 403 and 404 into an absent entry. The cache belongs to the caller and maps an entry name
 * to its values; the scoped read tries an override entry before the shared one.
 */
#include "cli/src/services/vault/vault_client.hpp"
#include "cli/src/base/context/usage.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/http/base_address.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {

namespace {

// The address of `path` on Vault, as one a secret may go to (the secrets rule): its login takes
// the person's token, and every later request carries Vault's own. The address the settings name
// is a base the path is put after: one with a user, a query or a fragment would send the secret
// to another place than the path names, and is refused before anything is sent.
std::expected<std::string, std::string> vault_address(std::string_view addr, std::string_view path) {
  auto url = join_base_address(addr, path);
  // The address is shown with its user part masked, because it may hold a password and the message
  // may be printed.
  if (!url) return std::unexpected(url_user_info_masked(addr) + " is not a Vault address: " + url.error());
  // Checked for the refusal alone; callers that need the destination itself run the check again on
  // the text returned.
  auto to = SecretDestination::check(*url);
  if (!to) return std::unexpected(std::move(to.error()));
  return std::move(*url);
}

std::expected<SecretDestination, CommandError> checked_vault_address(std::string_view addr, std::string_view path) {
  auto url = vault_address(addr, path);
  if (!url) return fail(exit_code::kRefused, "Vault at " + url.error());
  // The result is used without a test because vault_address has just passed the same text through
  // the same check.
  return std::move(*SecretDestination::check(*url));
}

constexpr const char* kEntryHint =
    "the environment's secrets are written when it is created: check it is ready (tavrel env ls), "
    "or ask corvexa";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A success that is not JSON (a sign-in or proxy page, a body cut short) holds no secret and no
// token: it fails as itself, never as an entry without data.
CommandError vault_unreadable_error(std::string_view url, std::string_view why) {
  return with_next_hint(
      new_command_error(exit_code::kUnavailable, "Vault's answer to " + std::string(url) + " cannot be read (" +
                                                     std::string(why) + ")"),
      "check that the Vault address answers itself (no sign-in or proxy page), then run the same command again");
}

// Gives null for a value that is not an object as well as for a missing key, so a chain of lookups
// in an unexpected body ends in null and not in an exception. The pointer points into `value` and
// must not outlive it.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The entry name's slashes separate path segments; each segment is encoded so that a name can
// never leave the entry's folder or add a query, and "", "." and ".." are refused outright.
std::expected<std::string, CommandError> entry_path(std::string_view name) {
  std::string path;
  std::size_t start = 0;
  // Runs at least once, so an empty name counts as one empty segment and is refused, as are "/a",
  // "a/" and "a//b". The name "shared/db" passes as the two segments "shared" and "db".
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view segment = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..")
      return fail(exit_code::kUsage, "Vault: the entry name \"" + std::string(name) +
                                         "\" has an empty, \".\" or \"..\" segment");
    if (!path.empty()) path += '/';
    // A dot is an unreserved character and would pass the encoding unchanged, which is why "." and
    // ".." need the test above; a "?" becomes "%3F".
    path += percent_encode_unreserved(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

// A path the portal's settings make: their refusal, like every message about Vault, begins
// with "Vault".
std::expected<std::string, CommandError> vault_path(std::string_view pattern, std::initializer_list<PathValue> values) {
  auto path = request_path(pattern, values);
  if (!path) path.error().message = "Vault: " + path.error().message;
  return path;
}

// For messages: the name as the caller wrote it, not the encoded path, for example
// "tavrel/dev/errors".
std::string display_name(const VaultSession& session, std::string_view name) {
  return session.config->prefix + "/" + std::string(name);
}

struct EntryAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// Fails when the name or address is refused, when no answer comes, or when a success cannot be
// read as JSON. Every other status goes back to the caller, which decides what it means.
std::expected<EntryAnswer, CommandError> send_entry_read(const VaultSession& session,
                                                         std::string_view name) {
  auto path = TAVREL_TRY(entry_path(name));
  // The mount and the prefix come with the portal's answer: each is a path of its own (a mount
  // may be nested, "kv/lab"), whose pieces stay pieces.
  const std::string folder = TAVREL_TRY(vault_path(
      "/v1/{}/data/{}/", {{session.config->kv_mount, "Vault KV mount", true}, {session.config->prefix, "Vault prefix", true}}));
  // Mount "kv", prefix "tavrel/dev" and name "errors" give "/v1/kv/data/tavrel/dev/errors". The
  // entry's path is already encoded, so it is appended to the folder and not put through the
  // pattern.
  const HttpRequest request = secret_request("GET", TAVREL_TRY(checked_vault_address(session.config->addr, folder + path)),
                                             Credential::vault_token(session.client_token));
  auto answer = session.http->send(request);
  if (!answer) return fail(portal_unreachable_error("Vault", request.url, answer.error()));
  auto body = answer_json(*answer);
  if (!body && is_success(answer->status)) return fail(vault_unreadable_error(request.url, body.error()));
  // A failing status with a page that is not JSON arrives here with a null body; the status alone
  // is enough for the callers.
  return EntryAnswer{answer->status, body ? std::move(*body) : nlohmann::json(nullptr)};
}

// Keeps non-empty texts only: {"dsn":"x","n":1,"e":""} gives just "dsn", and a later lookup of "e"
// fails as a missing key. A body of another shape gives an empty map, not an error.
VaultEntryData entry_data(const nlohmann::json& body) {
  VaultEntryData data;
  const nlohmann::json* outer = member(body, "data");
  const nlohmann::json* inner = outer ? member(*outer, "data") : nullptr;
  if (!inner || !inner->is_object()) return data;
  for (const auto& [key, value] : inner->items()) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
      data.emplace(key, value.get<std::string>());
  }
  return data;
}

std::optional<std::uint64_t> entry_version(const nlohmann::json& body) {
  const nlohmann::json* outer = member(body, "data");
  const nlohmann::json* metadata = outer ? member(*outer, "metadata") : nullptr;
  const nlohmann::json* version = metadata ? member(*metadata, "version") : nullptr;
  if (!version) return std::nullopt;
  if (version->is_number_unsigned()) return version->get<std::uint64_t>();
  // Covers a number held as signed. The test for zero comes before the cast, which would turn -1
  // into 2^64 - 1.
  if (version->is_number_integer() && version->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(version->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// On success the client and the settings move into the session, so later calls need nothing else.
// The session starts without a scope, and so without overrides. The moves stand in the success
// return, which leaves config usable for the refusal message below.
std::expected<VaultSession, CommandError> login_vault_with_jwt(std::string_view jwt,
                                                               std::shared_ptr<HttpClient> http,
                                                               std::shared_ptr<const VaultConfig> config) {
  const HttpRequest request = secret_request(
      "POST",
      TAVREL_TRY(checked_vault_address(
          config->addr, TAVREL_TRY(vault_path("/v1/auth/{}/login", {{config->auth_mount, "Vault auth mount", true}})))),
      Credential::json_object({secret_member("jwt", std::string(jwt)), plain_member("role", config->role)}));

  auto answer = http->send(request);
  if (!answer) return fail(portal_unreachable_error("Vault", request.url, answer.error()));
  auto read = answer_json(*answer);
  if (!read && is_success(answer->status)) return fail(vault_unreadable_error(request.url, read.error()));
  const nlohmann::json body = read ? std::move(*read) : nlohmann::json(nullptr);

  // A success without a text "client_token" opens no session: it falls through to the refusal
  // below.
  if (is_success(answer->status)) {
    const nlohmann::json* auth = member(body, "auth");
    const nlohmann::json* token = auth ? member(*auth, "client_token") : nullptr;
    if (token && token->is_string())
      return VaultSession{token->get<std::string>(), std::nullopt, std::move(http), std::move(config)};
  }
  // Vault reports errors as {"errors":["denied"]}, and the first text is shown. Any other shape, a
  // null body included, keeps this default.
  std::string reason = "no reason given";
  if (const nlohmann::json* errors = member(body, "errors");
      errors && errors->is_array() && !errors->empty() && errors->front().is_string())
    reason = errors->front().get<std::string>();
  return fail(with_next_hint(
      new_command_error(exit_code::kIncomplete, "Vault refused the login for role " + config->role + " (" +
                                                    status_text(answer->status) + "): " + reason),
      "tavrel login (a fresh token), or ask corvexa about the Vault role"));
}

// The first key asked of an entry fetches and caches the whole entry; its other keys then need no
// request. A failed read is not cached, so the next call asks again, but a key missing from a
// cached entry fails without asking.
std::expected<std::string, CommandError> read_vault_secret(const VaultSession& session,
                                                           VaultSecretCache& cache,
                                                           std::string_view name, std::string_view key) {
  auto cached = cache.find(std::string(name));
  if (cached == cache.end()) {
    auto answer = TAVREL_TRY(send_entry_read(session, name));
    if (!is_success(answer.status)) {
      return fail(with_next_hint(
          new_command_error(exit_code::kIncomplete,
                            "Vault: " + display_name(session, name) + ": " + status_text(answer.status)),
          kEntryHint));
    }
    cached = cache.emplace(std::string(name), entry_data(answer.body)).first;
  }
  auto value = cached->second.find(std::string(key));
  if (value == cached->second.end())
    return fail(exit_code::kIncomplete,
                "Vault: " + display_name(session, name) + " has no key " + std::string(key));
  return value->second;
}

// Does not use a cache: each call with a valid name and address sends a request. The absent entry
// keeps its status for callers that tell 403 from 404.
std::expected<VaultEntry, CommandError> read_vault_metadata(const VaultSession& session,
                                                            std::string_view name) {
  auto answer = TAVREL_TRY(send_entry_read(session, name));
  if (answer.status == 403 || answer.status == 404) return VaultEntry(VaultEntryAbsent{answer.status});
  if (!is_success(answer.status))
    return fail(exit_code::kUnavailable,
                "Vault: " + display_name(session, name) + ": " + status_text(answer.status));
  // An entry counts as found even when its version cannot be read or none of its values is kept.
  return VaultEntry(VaultEntryFound{entry_version(answer.body), entry_data(answer.body)});
}

// Scope "dev1" turns "shared/db" into "dev1-shared_override/db" and "shared" into
// "dev1-shared_override". A name such as "sharedx" or "other/db" has no override.
std::optional<std::string> shared_override_key(const std::optional<std::string>& scope,
                                               std::string_view name) {
  if (!scope || scope->empty()) return std::nullopt;
  // With digits and lower-case letters alone, a scope can add no slash or dash of its own, so it
  // cannot point into another folder. Any other scope means no override, not an error.
  for (char c : *scope) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  if (name != "shared" && !name.starts_with("shared/")) return std::nullopt;
  // 6 is the length of "shared". For the name "shared" itself, position 6 is the end of the text,
  // which substr allows and answers with an empty rest.
  return *scope + "-shared_override" + std::string(name.substr(6));
}

// The choice is made key by key: an override entry that lacks the key does not hide the shared
// entry's value. An empty text in the override was dropped on reading, so it cannot blank out a
// shared value either.
std::expected<std::string, CommandError> read_vault_secret_scoped(const VaultSession& session,
                                                                  VaultSecretCache& cache,
                                                                  std::string_view name,
                                                                  std::string_view key) {
  if (auto override_name = shared_override_key(session.scope, name)) {
    auto cached = cache.find(*override_name);
    if (cached == cache.end()) {
      // A failure other than 403 or 404 returns here and does not fall back to the shared value,
      // which could differ from the override that was not read.
      auto entry = TAVREL_TRY(read_vault_metadata(session, *override_name));
      // Stays empty when the override is absent and is cached like that, so an entry without an
      // override costs one extra request and not one for each key.
      VaultEntryData data;
      if (auto* found = std::get_if<VaultEntryFound>(&entry)) data = std::move(found->data);
      cached = cache.emplace(*override_name, std::move(data)).first;
    }
    if (auto value = cached->second.find(std::string(key)); value != cached->second.end())
      return value->second;
  }
  return read_vault_secret(session, cache, name, key);
}

// The token revokes itself, so a successful call must be the session's last request. Problems come
// back as plain text, which lets a caller drop them.
std::expected<void, std::string> revoke_vault_token(const VaultSession& session) {
  auto url = vault_address(session.config->addr, "/v1/auth/token/revoke-self");
  if (!url) return std::unexpected(std::move(url.error()));
  auto to = SecretDestination::check(*url);
  if (!to) return std::unexpected(std::move(to.error()));
  const HttpRequest request = secret_request("POST", *to, Credential::vault_token(session.client_token));
  auto answer = session.http->send(request);
  if (!answer) return std::unexpected(std::string("no answer"));
  if (!is_success(answer->status)) return std::unexpected(status_text(answer->status));
  return {};
}

void close_vault_session(VaultSession&& session) {
  // Moving into a local empties the caller's session, whose client and settings pointers are null
  // from here on, and ends this copy of the token on return. A failed revocation is not reported.
  VaultSession ending = std::move(session);
  (void)revoke_vault_token(ending);
}

}  // namespace tavrel
