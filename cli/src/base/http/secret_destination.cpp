/*
 * Judges whether an address may receive a secret, builds the header or body that carries one, and
 * ties the two into a request. The address check and the building of a credential are independent;
 * they meet in `attach_credential`, which gives the request and its credential the same URL.
 * Beside the text to be sent, a credential gets the bare secret values in it, for masking.
 */
#include "cli/src/base/http/secret_destination.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kOverTls = " is not an https:// address: the token is only sent over TLS";

// Where the host and port of an https address end, when it has a host.
std::optional<std::size_t> tls_authority_end(std::string_view url) {
  // `substr` clamps, so an address shorter than 8 characters just fails the comparison and never
  // reaches `substr(8)`.
  if (!ascii_lower(url.substr(0, 8)).starts_with("https://")) return std::nullopt;
  const std::string_view rest = url.substr(8);
  // With no path, query or fragment the search gives `npos`, which `min` turns into the end of the
  // text. For `host:81/x` after the scheme, `size` is 7 and the result 15.
  const std::size_t size = std::min(rest.find_first_of("/?#"), rest.size());
  if (size == 0) return std::nullopt;
  return 8 + size;
}

}  // namespace

std::expected<SecretDestination, std::string> SecretDestination::check(std::string_view url) {
  if (auto end = tls_authority_end(url)) return SecretDestination(std::string(url), false, *end);
  if (loopback_in_clear(url)) {
    const std::string_view rest = url.substr(7);
    return SecretDestination(std::string(url), true, 7 + std::min(rest.find_first_of("/?#"), rest.size()));
  }
  return std::unexpected(std::string(url) + std::string(kOverTls) + " (or in clear to 127.0.0.1 or [::1])");
}

std::expected<SecretDestination, std::string> SecretDestination::check_tls(std::string_view url) {
  if (auto end = tls_authority_end(url)) return SecretDestination(std::string(url), false, *end);
  return std::unexpected(std::string(url) + std::string(kOverTls));
}

SecretDestination SecretDestination::joined(std::string_view path) const {
  // Only slashes past the host and port are cut, so `authority_end_` still holds for the new
  // address: `/api//` joined with `v1` gives `/api/v1`.
  std::string url = url_;
  while (url.size() > authority_end_ && url.ends_with('/')) url.pop_back();
  // An empty path gets a slash too. Without one, `.x` or `:81` would run on from the host.
  if (!path.starts_with('/')) url += '/';
  url += path;
  return SecretDestination(std::move(url), in_clear_, authority_end_);
}

Credential Credential::bearer(std::string_view token) {
  // The token is listed without its scheme word, so an echo of the token alone matches too.
  return Credential("Authorization", "Bearer " + std::string(token), "", {std::string(token)});
}

Credential Credential::basic(std::string_view user, std::string_view password) {
  // The pair is what the header encodes, as it is and as OAuth's form-encoded parts; a peer that
  // decodes the header and echoes it shows one of them.
  return Credential("Authorization", "Basic " + base64_encode(std::string(user) + ":" + std::string(password)), "",
                    client_credentials_sent(user, password));
}

Credential Credential::token(std::string_view token) {
  return Credential("Authorization", "Token " + std::string(token), "", {std::string(token)});
}

Credential Credential::private_token(std::string_view token) {
  return Credential("PRIVATE-TOKEN", std::string(token), "", {std::string(token)});
}

Credential Credential::vault_token(std::string_view token) {
  return Credential("X-Vault-Token", std::string(token), "", {std::string(token)});
}

namespace {

std::vector<std::string> secret_values(const std::vector<BodyMember>& members) {
  std::vector<std::string> secrets;
  for (const BodyMember& member : members)
    if (member.secret() && !member.value().empty()) secrets.push_back(member.value());
  return secrets;
}

}  // namespace

std::string plain_form(const std::vector<PlainMember>& members) {
  // Each part percent-encoded whole (a blank as %20), as these forms have always been sent.
  std::string body;
  for (const PlainMember& member : members) {
    if (!body.empty()) body += '&';
    // Encoding comes before joining, so a `&` inside a value cannot start another member: `a&b`
    // goes out as `a%26b`.
    body += percent_encode(member.name()) + "=" + percent_encode(member.value());
  }
  return body;
}

Credential Credential::form(std::vector<BodyMember> members) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const BodyMember& member : members) pairs.emplace_back(member.name(), member.value());
  return Credential("", form_body(pairs), "application/x-www-form-urlencoded", secret_values(members));
}

Credential Credential::json_object(std::vector<BodyMember> members) {
  nlohmann::json body = nlohmann::json::object();
  // A repeated name keeps only its last value here, whereas `form` passes every pair on.
  for (const BodyMember& member : members) body[member.name()] = member.value();
  // By default `dump` throws on text that is not valid UTF-8; the replace handler writes U+FFFD
  // instead.
  return Credential("", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json",
                    secret_values(members));
}

void attach_credential(HttpRequest& request, const SecretDestination& to, Credential credential) {
  request.url = to.url();
  request.credential = BoundCredential(to.url(), to.in_clear(), std::move(credential));
}

HttpRequest secret_request(std::string method, const SecretDestination& to, Credential credential) {
  HttpRequest request;
  request.method = std::move(method);
  attach_credential(request, to, std::move(credential));
  return request;
}

}  // namespace tavrel
