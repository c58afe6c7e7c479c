#pragma once
// Where a secret (a token, a client secret, a password) may be sent. Only the rule below makes a
// `SecretDestination`, and the bearer header is built only from one, so a request that carries a
// secret cannot name an address the rule was not asked about.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavrel {

class SecretDestination {
 public:
  /// An https:// address, or plain http only to this computer's loopback address (127.0.0.1 or
  /// [::1], an optional port of digits), which no link carries. Anything else is refused with
  /// "<url> is not an https:// address: the token is only sent over TLS (or in clear to 127.0.0.1
  /// or [::1])".
  static std::expected<SecretDestination, std::string> check(std::string_view url);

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

/// The Authorization header value ("Bearer <token>") for a request to `to.url()`.
std::string bearer_authorization(const SecretDestination& to, std::string_view token);

}  // namespace tavrel
