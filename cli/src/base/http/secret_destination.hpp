#pragma once
// Where a secret (a token, a client secret, a password) may be sent. Only the rule below makes a
// `SecretDestination`, and a credential reaches a request only bound to one (`attach_credential`),
// so a request that carries a secret cannot go to an address the rule was not asked about. Where
// the rule lets a secret go in clear, the client judges again where it has really connected.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "cli/src/base/http/credential.hpp"
#include "cli/src/base/http/http_client.hpp"

namespace tavrel {

/// Whether `url` is plain http to this computer's loopback address (127.0.0.1 or [::1], an
/// optional port of digits, nothing before the host): the rule's reading of an address's text,
/// the one kind of address a secret may be bound to in clear. The client does not take the text's
/// word for it: it sends such a secret only over a connection it made itself to 127.0.0.1 or
/// [::1].
inline bool loopback_in_clear(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != kScheme[i]) return false;
  }
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view port;
  if (authority.starts_with("127.0.0.1")) {
    port = authority.substr(9);
  } else if (authority.starts_with("[::1]")) {
    port = authority.substr(5);
  } else {
    return false;
  }
  return port.empty() || (port.size() >= 2 && port.size() <= 6 && port.front() == ':' &&
                          port.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

class SecretDestination {
 public:
  /// An https:// address with a host, or plain http only to this computer's loopback address
  /// (`loopback_in_clear`). Anything else is refused with "<url> is not an https:// address: the
  /// token is only sent over TLS (or in clear to 127.0.0.1 or [::1])".
  static std::expected<SecretDestination, std::string> check(std::string_view url);
  /// An https:// address with a host only, for the roads that never send in clear; anything else
  /// is refused with "<url> is not an https:// address: the token is only sent over TLS".
  static std::expected<SecretDestination, std::string> check_tls(std::string_view url);

  const std::string& url() const { return url_; }
  /// Whether the address is the plain-http loopback one.
  bool in_clear() const { return in_clear_; }
  /// What follows the host and port: the path, query and fragment ("" when none).
  std::string_view after_authority() const { return std::string_view(url_).substr(authority_end_); }
  /// The address with its trailing "/" removed and `path` added; a `path` not starting with "/"
  /// gets one, so the host the rule looked at cannot change.
  SecretDestination joined(std::string_view path) const;

 private:
  SecretDestination(std::string url, bool in_clear, std::size_t authority_end)
      : url_(std::move(url)), in_clear_(in_clear), authority_end_(authority_end) {}
  std::string url_;
  bool in_clear_;
  std::size_t authority_end_;
};

/// Makes `request` go to `to` with `credential`: its URL becomes `to.url()`, and the client writes
/// the credential's header or body only while the URL is still that one.
void attach_credential(HttpRequest& request, const SecretDestination& to, Credential credential);

/// A request of `method` to `to` carrying `credential`.
HttpRequest secret_request(std::string method, const SecretDestination& to, Credential credential);

}  // namespace tavrel
