/*
 * Checks a base address by peeling it from the left: scheme, host, optional port, path, with a
 * reason for each refusal. Joining strips trailing slashes, runs that check and only then appends
 * the path, which is not checked itself.
 */
#include "cli/src/base/http/base_address.hpp"

#include <algorithm>
#include <cctype>

namespace tavrel {

std::optional<std::string> base_address_refusal(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return "it is not an http(s) URL";
  // Without a slash, find gives npos, so min takes the whole rest as the host and leaves the path
  // empty.
  const std::size_t path_at = std::min(rest.find('/'), rest.size());
  std::string_view host = rest.substr(0, path_at);
  const std::string_view path = rest.substr(path_at);
  if (host.find('@') != std::string_view::npos) return "it names a user";
  // A query can follow the host directly, so the whole URL is searched, not just the path.
  if (url.find('?') != std::string_view::npos) return "it has a query";
  if (url.find('#') != std::string_view::npos) return "it has a fragment";
  auto all_of = [](std::string_view text, auto&& fits) { return std::all_of(text.begin(), text.end(), fits); };
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1 ||
        !all_of(host.substr(1, close - 1), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return "its host is not an address";
    host.remove_prefix(close + 1);
  } else {
    const std::size_t colon = std::min(host.find(':'), host.size());
    if (colon == 0 || !all_of(host.substr(0, colon), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        }))
      return "its host is not a host name";
    host.remove_prefix(colon);
  }
  // Either branch has cut the address off, so what remains must be empty or a port such as
  // ":8443".
  if (!host.empty()) {
    const std::string_view port = host.substr(1);
    if (host[0] != ':' || port.empty() || port.size() > 5 ||
        !all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return "its port is not a number";
    // A client reads a port past 65535 (or 0) as no port, or as another one.
    unsigned value = 0;
    // At most five digits get this far, so value peaks at 99999 and cannot overflow.
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value < 1 || value > 65535) return "its port is not from 1 to 65535";
  }
  if (!all_of(path, [](char c) { return c > 0x20 && c < 0x7f && c != '\\'; })) return "its path holds a blank, a control character, a backslash or a byte beyond ASCII";
  return std::nullopt;
}

std::expected<std::string, std::string> join_base_address(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (auto why = base_address_refusal(base)) return std::unexpected(std::move(*why));
  std::string url(base);
  if (!path.empty() && !path.starts_with('/')) url += '/';
  url += path;
  return url;
}

}  // namespace tavrel
