#pragma once
// An address a person gives (an option, a setting) may carry a user and password before its host
// ("https://user:pw@host/..."): that user-info is a credential like any other. `GivenUrl` takes it
// out of the address and binds it as Basic to the address without it, only where the secrets rule
// lets a secret go; the client refuses every address that still holds one, so no caller sends a
// user-info as part of a plain address.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/http/credential.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/http/secret_destination.hpp"

namespace tavrel {

/// Where the user-info of `url` stands: the bytes between the start of its authority (after the
/// scheme's ":" and the slashes that follow it) and the last "@" before the first "/", "\",
/// "?" or "#" after it, that "@" included. None for an address without one. The reading is the
/// widest a client may make: an address without a scheme is read from its start.
struct UrlUserInfo {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the "@"
};
std::optional<UrlUserInfo> find_url_user_info(std::string_view url);

/// The address with its whole user-info replaced by "***@" (a token may stand as the user), for
/// messages; the address as it is without one.
std::string url_user_info_masked(std::string_view url);

class GivenUrl {
 public:
  /// `url` as given. Without user-info it is the address as it is. With one, the address is the
  /// one without it, and the user-info (percent-decoded, the password after its first ":")
  /// becomes `Credential::basic` bound to that address, which must pass `SecretDestination::check`;
  /// the password is masked in everything shown from now on, whether the address passes or not.
  /// Refused with "<setting>: <url, its user-info masked> carries a password, and <the rule's
  /// refusal>" (without "<setting>: " for an empty `setting`).
  static std::expected<GivenUrl, std::string> read(std::string_view url, std::string_view setting);

  /// The address without its user-info.
  const std::string& url() const { return url_; }
  /// The Basic credential of its user-info, bound to `url()`; none without user-info.
  const std::optional<SecretDestination>& destination() const { return destination_; }
  const std::optional<Credential>& credential() const { return credential_; }
  /// A request of `method` to the address, carrying the credential when there is one.
  HttpRequest request(std::string method) const;

 private:
  GivenUrl() = default;
  std::string url_;
  std::optional<SecretDestination> destination_;
  std::optional<Credential> credential_;
};

}  // namespace tavrel
