#include "cli/src/base/http/secret_destination.hpp"

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

std::expected<SecretDestination, std::string> SecretDestination::check(std::string_view url) {
  auto refused = [&] {
    return std::unexpected(std::string(url) +
                           " is not an https:// address: the token is only sent over TLS (or in clear to 127.0.0.1 "
                           "or [::1])");
  };
  const std::string scheme = ascii_lower(url.substr(0, 8));
  const bool tls = scheme.starts_with("https://");
  if (!tls && !scheme.starts_with("http://")) return refused();
  const std::size_t start = tls ? 8 : 7;
  const std::string_view rest = url.substr(start);
  const std::size_t authority_size = std::min(rest.find_first_of("/?#"), rest.size());
  const std::size_t authority_end = start + authority_size;
  if (tls) return SecretDestination(std::string(url), false, authority_end);
  const std::string_view authority = rest.substr(0, authority_size);
  std::string_view port;
  if (authority.starts_with("127.0.0.1")) {
    port = authority.substr(9);
  } else if (authority.starts_with("[::1]")) {
    port = authority.substr(5);
  } else {
    return refused();
  }
  if (!port.empty() && (port.size() < 2 || port.size() > 6 || port.front() != ':' ||
                        port.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return refused();
  return SecretDestination(std::string(url), true, authority_end);
}

SecretDestination SecretDestination::joined(std::string_view path) const {
  std::string url = url_;
  while (url.size() > authority_end_ && url.ends_with('/')) url.pop_back();
  if (!path.starts_with('/')) url += '/';
  url += path;
  return SecretDestination(std::move(url), in_clear_, authority_end_);
}

std::string bearer_authorization(const SecretDestination& to, std::string_view token) {
  (void)to;
  return "Bearer " + std::string(token);
}

}  // namespace tavrel
