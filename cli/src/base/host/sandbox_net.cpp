// What the sandbox's network reads, the same on every system: the person's proxy settings, the
// head of a request to the sandbox's proxy and the words of a relay.

#include "cli/src/base/host/sandbox_net.hpp"

#include <algorithm>
#include <charconv>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

// A port's digits, 1 to 65535.
std::optional<std::uint16_t> port_of(std::string_view digits) {
  // Five digits reach 99999 at most, so the value cannot overflow before its range is checked.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // `end` short of the last digit refuses trailing text such as "80a".
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host name or an address as a request may name it: letters, digits, ".", "-", "_", or an IPv6
// address in brackets (kept without them).
std::optional<std::string> host_of(std::string_view text) {
  // "[]" is too short for this branch and falls to the name check, which refuses brackets.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_hex_digit(c) || c == ':' || c == '.'; }))
      return std::string(inner);
    return std::nullopt;
  }
  // 253 characters is the longest a DNS name can be in text. An IPv6 address without brackets
  // fails below on its colons.
  if (text.empty() || text.size() > 253) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; }))
    return std::nullopt;
  return ascii_lower(text);
}

// "host:port" with the host as `host_of` reads it.
std::optional<std::pair<std::string, std::uint16_t>> authority_of(std::string_view text, std::optional<std::uint16_t> fallback) {
  // The last colon starts the port unless it lies inside the brackets: "[::1]:443" splits into
  // "::1" and 443, while "[::1]" has no port and takes the fallback.
  const auto colon = text.rfind(':');
  const bool bracketed = !text.empty() && text.front() == '[';
  const bool has_port = colon != std::string_view::npos && (!bracketed || colon > text.rfind(']'));
  // The fallback stands in only for a missing colon; "host:" has an empty port and is refused.
  std::optional<std::uint16_t> port = has_port ? port_of(text.substr(colon + 1)) : fallback;
  auto host = host_of(has_port ? text.substr(0, colon) : text);
  if (!port || !host) return std::nullopt;
  return std::pair{std::move(*host), *port};
}

std::optional<OutwardProxyAddress> proxy_address_of(std::string_view value) {
  value = trim_ascii_space(value);
  if (ascii_istarts_with(value, "http://")) value.remove_prefix(7);
  else if (value.find("://") != std::string_view::npos) return std::nullopt;
  while (value.ends_with('/')) value.remove_suffix(1);
  OutwardProxyAddress address;
  // The last "@" divides, so a password may hold one itself.
  if (const auto at = value.rfind('@'); at != std::string_view::npos) {
    address.user_and_password = std::string(value.substr(0, at));
    value.remove_prefix(at + 1);
  }
  // Looked for only after the user part is gone, so a slash in a password passes while a path
  // after the host refuses the setting.
  if (value.find('/') != std::string_view::npos) return std::nullopt;
  auto authority = authority_of(value, std::nullopt);
  if (!authority) return std::nullopt;
  address.host = std::move(authority->first);
  address.port = authority->second;
  return address;
}

// The first of a setting's two spellings that is set, and which.
std::optional<std::pair<const char*, std::string_view>> first_set(const Env::Vars& env, const char* upper, const char* lower) {
  // The upper-case spelling wins, and a blank value counts as unset. The view returned points into
  // `env`, which must outlive it.
  for (const char* name : {upper, lower})
    if (const auto it = env.find(name); it != env.end() && !trim_ascii_space(it->second).empty())
      return std::pair<const char*, std::string_view>{name, it->second};
  return std::nullopt;
}

// A header's name, ignoring case.
bool header_named(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  return colon != std::string_view::npos && ascii_iequal(trim_ascii_space(line.substr(0, colon)), name);
}

}  // namespace

// A setting that cannot be read leaves its slot empty. The other spelling is not tried then, and
// `unusable` gets the upper-case name whichever spelling was read.
OutwardProxy outward_proxy_of(const Env::Vars& env) {
  OutwardProxy proxy;
  const auto read = [&](std::optional<OutwardProxyAddress>& slot, const char* upper, const char* lower) {
    const auto value = first_set(env, upper, lower);
    if (!value) return;
    slot = proxy_address_of(value->second);
    if (!slot) proxy.unusable.emplace_back(upper);
  };
  read(proxy.https, "HTTPS_PROXY", "https_proxy");
  read(proxy.http, "HTTP_PROXY", "http_proxy");
  if (const auto value = first_set(env, "NO_PROXY", "no_proxy")) {
    std::string_view rest = value->second;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view entry = trim_ascii_space(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      while (entry.starts_with('.')) entry.remove_prefix(1);
      if (!entry.empty()) proxy.no_proxy.push_back(ascii_lower(entry));
    }
  }
  return proxy;
}

namespace {

// An IPv4 address in dotted form, four numbers of 0 to 255.
std::optional<std::uint32_t> ipv4_of(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    // Only the fourth number may lack a dot after it: "1.2.3" fails at its third number,
    // "1.2.3.4.5" at its fourth.
    if ((dot == std::string_view::npos) != (part == 3)) return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.size() > 3 || error != std::errc() || end != digits.data() + digits.size() || value > 255)
      return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return address;
}

// An entry "a.b.c.d/n" holding the IPv4 address `host` (a name is never in a range).
bool in_ipv4_range(std::string_view entry, std::string_view host) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  const auto base = ipv4_of(entry.substr(0, slash));
  const auto address = ipv4_of(host);
  const std::string_view bits = entry.substr(slash + 1);
  unsigned prefix = 0;
  const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (!base || !address || bits.empty() || error != std::errc() || end != bits.data() + bits.size() || prefix > 32)
    return false;
  // Shifting 32 bits by 32 is undefined, so "/0" gets its mask apart; a zero mask holds every IPv4
  // address.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (*base & mask) == (*address & mask);
}

}  // namespace

// The entries are already in lower case from `outward_proxy_of`, so only the host is lowered here.
// A domain matches only at a dot: "example.com" holds "a.example.com" but not "myexample.com".
bool bypasses_outward_proxy(const OutwardProxy& proxy, std::string_view host) {
  const std::string name = ascii_lower(host);
  return std::any_of(proxy.no_proxy.begin(), proxy.no_proxy.end(), [&](const std::string& entry) {
    return entry == "*" || name == entry ||
           (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') ||
           in_ipv4_range(entry, name);
  });
}

// Checks the whole head before it acts on any of it, then either names a tunnel's end or rewrites
// the request in two forms, one for the host and one for an outward proxy.
std::expected<ProxyAsk, std::string> read_proxy_ask(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return std::unexpected(std::string("the request head is cut short"));
  std::vector<std::string_view> lines;
  // The final four bytes are dropped, so the split yields no empty lines for the head's end. At
  // least one line is pushed, which `lines.front()` relies on.
  for (std::string_view rest = head.substr(0, head.size() - 4); ;) {
    const auto end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const std::string_view line = lines.front();
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are allowed, so a doubled space refuses the request too.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
    return std::unexpected(std::string("the request line is not three words"));
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return is_ascii_upper(c); }) ||
      !version.starts_with("HTTP/1."))
    return std::unexpected(std::string("the request line is not HTTP/1"));
  // Lines were split at "\r\n" only, so a lone "\r" or "\n" is still inside one. It is refused
  // because the next reader might take it for a line end and see a different header.
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].find(':') == std::string_view::npos || lines[i].find('\r') != std::string_view::npos ||
        lines[i].find('\n') != std::string_view::npos)
      return std::unexpected(std::string("a header line is no header"));

  ProxyAsk ask;
  if (method == "CONNECT") {
    auto authority = authority_of(target, std::nullopt);
    if (!authority) return std::unexpected(std::string("CONNECT names no host and port"));
    ask.tunnel = true;
    ask.host = std::move(authority->first);
    ask.port = authority->second;
    return ask;
  }
  // Anything else is one request for a plain http:// address, which only a proxy is sent whole.
  if (!ascii_istarts_with(target, "http://")) return std::unexpected(std::string("only http:// addresses go through the proxy unencrypted"));
  const std::string_view rest = target.substr(7);
  const auto path_at = rest.find_first_of("/?");
  auto authority = authority_of(rest.substr(0, path_at), 80);
  if (!authority) return std::unexpected(std::string("the address names no host"));
  ask.host = std::move(authority->first);
  ask.port = authority->second;
  std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (path.front() == '?') path.insert(0, "/");
  std::string headers;
  // Headers about the client's connection to this proxy are left out; the others keep their order
  // and text.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view header = lines[i];
    if (header_named(header, "Proxy-Connection") || header_named(header, "Proxy-Authorization") ||
        header_named(header, "Connection") || header_named(header, "Keep-Alive"))
      continue;
    headers += std::string(header) + "\r\n";
  }
  // Only this one head is read and checked, so the far side is asked to close after its answer.
  // The empty line must stay last: `serve_proxy_client` inserts the proxy's authorization just
  // before the final two bytes.
  headers += "Connection: close\r\n\r\n";
  ask.origin_request = std::string(method) + " " + path + " " + std::string(version) + "\r\n" + headers;
  ask.proxy_request = std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n" + headers;
  return ask;
}

std::string relay_listen_word(const RelayListen& relay) {
  return std::to_string(relay.port) + "=" + relay.socket.string();
}

// Splits at the first "=", which a port never holds, so the socket's path may contain more of
// them.
std::optional<RelayListen> read_relay_listen_word(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto port = port_of(word.substr(0, eq));
  const std::filesystem::path socket(std::string(word.substr(eq + 1)));
  // An absolute path names the same socket whatever the working directory; an empty path is
  // refused here too.
  if (!port || !socket.is_absolute()) return std::nullopt;
  return RelayListen{*port, socket};
}

}  // namespace tavrel
