/*
 * Turns the JSON lines of a dev task into checked events and log entries kept on that task. Lines
 * enter at apply_dev_line: log lines pass through log_entry to store_log, the other known keys
 * through dev_event to store_event, and warnings also reach the task's own log. Names, states and
 * addresses are checked before they are stored, and an address is parsed and rewritten rather than
 * copied. Both stores drop old entries at their limits and keep a list of serialised texts beside
 * the values, so the two lists must change together.
 */
#include "desktop/src/tray/dev_events.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/answer_lists.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::size_t kMaxAddressBytes = 2048;
constexpr std::size_t kMaxTestUserBytes = 128;
constexpr std::size_t kMaxListed = 64;
// The comparison with this limit is `>=`, so the longest list accepted has 17 entries, as many as
// kAgentFiles has names.
constexpr std::size_t kMaxConflicts = 18;
constexpr std::size_t kMaxLineChars = 4096;
constexpr std::int64_t kMaxSkipped = 9'999'999;

constexpr std::array<std::string_view, 17> kAgentFiles = {
    "AGENTS.md",          "CLAUDE.md",          "GEMINI.md",        "QWEN.md",           ".mcp.json",
    ".codex/config.toml", ".gemini/settings.json", ".cursor/mcp.json", ".omp/mcp.json",  ".pi/mcp.json",
    ".amp/settings.json", ".factory/mcp.json",  ".grok/config.toml", ".kimi-code/mcp.json", ".qwen/settings.json",
    "opencode.json",      "opencode.jsonc"};
constexpr std::array<std::string_view, 10> kUnsupportedAgents = {"agy",  "pi",   "copilot", "amp",    "droid",
                                                                 "grok", "kimi", "qwen",    "hermes", "pellow"};
// These keys share one shape, a state with an optional service, and are handled by one branch of
// dev_event.
constexpr std::array<std::string_view, 5> kStageKeys = {"dev.clone", "dev.route", "dev.start", "dev.toolchain",
                                                        "dev.dependencies"};

// Lives as long as the program, so member() can return a reference to it when there is nothing to
// find.
const nlohmann::json kNull;

// An https address read as the URL standard's parser reads it without a base, and written in its
// serialised form: what the page links to is what a browser would open.
struct HttpsUrl {
  std::string serialised;
  // The parser records these two facts without refusing the address; check_dev_address decides on
  // them.
  bool credentials = false;
  bool query_or_fragment = false;
};

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The character must already be a hex digit. Setting bit 0x20 makes a letter lower case, so 'F'
// and 'f' both give 15.
int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands, so "%4" stays "%4" while "%41"
    // becomes "A".
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; none when it is not one.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left at this point and counts as zero.
  if (part.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : part) {
    const int digit = radix == 16 ? (is_ascii_hex(c) ? hex_value(c) : -1) : (is_ascii_digit(c) ? c - '0' : -1);
    // The digits 8 and 9 get past the decimal test but not the radix, so "09" is no number.
    if (digit < 0 || digit >= radix) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // past any address: kept as too large
  }
  return n;
}

// Empty parts are kept and at least one part is returned, so callers may use back() unchecked:
// "a." gives "a" and "".
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. A last part made of digits is enough even when
// it is not a valid number, so "a.09" goes to ipv4_host and is refused there instead of passing as
// a domain. One trailing dot is ignored.
bool ends_in_a_number(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier parts leave open, so its limit depends on the
  // count. "127.1" has two parts, the last must be below 2^24, and the result is 127.0.0.1. With
  // four parts the limit is 256.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Parses the text between the brackets into eight 16-bit pieces and writes them back in the short
// form with brackets. `piece` is the next index to fill, and `compress` is the index just after
// the "::", if there was one.
std::optional<std::string> ipv6_host(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t at = 0;
  // Gives -1 past the end, so the parser can look ahead without checking the length each time.
  const auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (c(at) == ':') {
    if (c(at + 1) != ':') return std::nullopt;
    at += 2;
    compress = ++piece;
  }
  while (c(at) != -1) {
    if (piece == 8) return std::nullopt;
    if (c(at) == ':') {
      // Only one "::" is allowed, since with two the number of zeros each stands for would be
      // open.
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && c(at) != -1 && is_ascii_hex(static_cast<char>(c(at)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c(at))));
      ++at;
      ++length;
    }
    if (c(at) == '.') {
      // A dotted IPv4 tail fills two pieces, so it cannot start after index 6, and it needs a
      // digit before its first dot.
      if (length == 0 || piece > 6) return std::nullopt;
      // The digits were just read as hexadecimal; going back lets them be read again as decimal.
      at -= static_cast<std::size_t>(length);
      int seen = 0;
      while (c(at) != -1) {
        if (seen > 0) {
          if (c(at) != '.' || seen >= 4) return std::nullopt;
          ++at;
        }
        if (c(at) == -1 || !is_ascii_digit(static_cast<char>(c(at)))) return std::nullopt;
        std::optional<unsigned> part;
        while (c(at) != -1 && is_ascii_digit(static_cast<char>(c(at)))) {
          const unsigned digit = static_cast<unsigned>(c(at) - '0');
          // A digit after a leading zero is refused, so "0" is a valid part and "01" is not.
          if (part && *part == 0) return std::nullopt;
          part = part ? *part * 10 + digit : digit;
          if (*part > 255) return std::nullopt;
          ++at;
        }
        // Two decimal parts share one piece: 192 and 168 give 192 * 256 + 168 = 0xc0a8. That is
        // why `piece` moves on only after the second and the fourth part.
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (c(at) == ':') {
      ++at;
      // A single colon at the very end is refused; a closing "::" is still allowed, as its second
      // colon is read by the next round of the loop.
      if (c(at) == -1) return std::nullopt;
    } else if (c(at) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece++)] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end, last one first, which leaves zeros in the
    // gap. For "1::2:3", compress is 2 and piece is 4, so two swaps take index 3 to 7 and index 2
    // to 6.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    // A nonzero piece has to be stepped over by hand, or the loop would stay on it for ever.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one colon, so a second completes the "::"; at
      // index 0 there is none before it and both are written.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char piece_text[8];
    std::snprintf(piece_text, sizeof piece_text, "%x", address[static_cast<std::size_t>(i)]);
    out += piece_text;
    if (i != 7) out.push_back(':');
  }
  return out + "]";
}

// The host of a special address. A domain with a letter past ASCII or an "xn--" label would need
// the IDNA mapping, which is not carried here: such an address is refused, never shown unmapped.
std::optional<std::string> special_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks, so they see the real characters: "EX%41MPLE.com" becomes
  // "example.com", and a "%2F" turns into a slash that is refused below.
  std::string domain = percent_decoded(input);
  for (char& ch : domain) ch = ascii_lower_char(ch);
  if (domain.empty()) return std::nullopt;
  for (const std::string_view label : dot_parts(domain)) {
    if (label.starts_with("xn--")) return std::nullopt;
  }
  for (const char ch : domain) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7F || std::string_view(" #%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (ends_in_a_number(domain)) return ipv4_host(domain);
  return domain;
}

bool is_single_dot(std::string_view s) {
  // The encoded dot counts as well, as "%2e" or "%2E", so a dot segment cannot stay in the path by
  // being escaped.
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
  std::string lower(s);
  for (char& ch : lower) ch = ascii_lower_char(ch);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path's segment with the path percent-encode set encoded.
std::string encoded_segment(std::string_view segment) {
  std::string out;
  for (const char ch : segment) {
    const auto u = static_cast<unsigned char>(ch);
    // A '%' is not in this set, so escapes already present are kept and not encoded twice. A space
    // becomes %20, and each byte of a character past ASCII is encoded by itself.
    if (u < 0x20 || u > 0x7E || std::string_view(" \"#<>?`{}").find(ch) != std::string_view::npos) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Works from left to right: trims the text, checks the scheme, splits off the authority, reads
// user, host and port from it, and then resolves the path. The result always has a path, at least
// "/".
std::optional<HttpsUrl> parse_https_url(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string input;
  for (const char ch : raw) {
    // Tabs and line breaks are taken out everywhere, not just at the ends, before anything is
    // searched for.
    if (ch != '\t' && ch != '\n' && ch != '\r') input.push_back(ch);
  }
  const std::size_t colon = input.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = input.substr(0, colon);
  for (char& ch : scheme) ch = ascii_lower_char(ch);
  if (scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  HttpsUrl url;
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' ends the user part, so in "a@b@host" the host is "host" and not "b@host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // An empty user part, or a lone ":", carries neither a name nor a password and is not counted
    // as credentials.
    url.credentials = !userinfo.empty() && userinfo != ":";
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  bool bracket = false;
  std::size_t port_at = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    if (authority[i] == ']') bracket = false;
    // Colons inside brackets belong to an IPv6 host; the first one outside starts the port.
    if (authority[i] == ':' && !bracket) {
      port_at = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_at);
  if (host_text.empty()) return std::nullopt;
  std::string port;
  if (port_at != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_at + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
    std::uint32_t number = 0;
    for (const char d : digits) {
      number = number * 10 + static_cast<std::uint32_t>(d - '0');
      // Checking after each digit keeps a long run of digits from overflowing the number.
      if (number > 65535) return std::nullopt;
    }
    if (!digits.empty() && number != 443) port = ":" + std::to_string(number);
  }
  const auto host = special_host(host_text);
  if (!host) return std::nullopt;
  const std::size_t query = rest.find_first_of("?#");
  url.query_or_fragment = query != std::string_view::npos;
  std::string_view path = rest.substr(0, query);
  if (!path.empty()) path.remove_prefix(1);  // the slash that starts the path
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? std::string_view::npos : end - start);
    // Dot segments are resolved here: ".." removes the segment before it and does nothing at the
    // root. When one comes last, an empty segment is added to keep the closing slash, so "/a/b/.."
    // becomes "/a/".
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encoded_segment(segment));
    }
    if (last) break;
    start = end + 1;
  }
  url.serialised = "https://" + *host + port;
  for (const std::string& segment : segments) url.serialised += "/" + segment;
  return url;
}

// The reference points into `object` or at kNull, so `object` must outlive it. A value that is no
// object and a missing key both give null, which allows nested calls.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

template <std::size_t N>
bool one_of(const nlohmann::json& value, const std::array<std::string_view, N>& texts) {
  return value.is_string() && std::find(texts.begin(), texts.end(), value.get_ref<const std::string&>()) != texts.end();
}

bool in(const nlohmann::json& value, std::initializer_list<std::string_view> texts) {
  return value.is_string() && std::find(texts.begin(), texts.end(), value.get_ref<const std::string&>()) != texts.end();
}

// Limits the characters as well as the length: letters and digits of ASCII, and "_", ".", "@" and
// "-".
bool is_test_user(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() <= kMaxTestUserBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '@' || c == '-';
         });
}

// A bad address costs the event its link only; the service itself is still reported.
nlohmann::json address_or_null(const nlohmann::json& value) {
  const auto address = check_dev_address(value);
  return address ? nlohmann::json(*address) : nlohmann::json();
}

// The event a line makes, or null.
nlohmann::json dev_event(const std::string& key, const nlohmann::json& args) {
  if (key == "dev.service") {
    const auto service = check_service_name(member(args, "service"));
    const nlohmann::json& state = member(args, "state");
    if (!service || !in(state, {"starting", "running", "stopped", "failed", "site"})) return nullptr;
    return {{"service", *service}, {"state", state}, {"url", address_or_null(member(args, "url"))}};
  }
  if (key == "dev.ready") {
    // An event keeps the members it can check and drops the others, each on its own.
    const auto services = read_list(member(args, "services"), Members::values());
    const auto users = read_list(member(args, "test_users"), Members::values());
    // A list that cannot be read or has more than 64 entries refuses the whole event, whereas a
    // bad entry in a good list is merely left out.
    if (!services || !users || services->size() > kMaxListed || users->size() > kMaxListed) return nullptr;
    nlohmann::json kept_services = nlohmann::json::array();
    for (const nlohmann::json& entry : *services) {
      if (!entry.is_object()) continue;
      if (const auto service = check_service_name(member(entry, "service"))) {
        kept_services.push_back({{"service", *service}, {"url", address_or_null(member(entry, "url"))}});
      }
    }
    nlohmann::json kept_users = nlohmann::json::array();
    for (const nlohmann::json& user : *users) {
      if (is_test_user(user)) kept_users.push_back(user);
    }
    return {{"services", kept_services}, {"test_users", kept_users}};
  }
  if (key == "dev.agents") {
    const auto conflicts = read_list(member(args, "conflicts"), Members::values());
    if (!conflicts || conflicts->size() >= kMaxConflicts) return nullptr;
    nlohmann::json files = nlohmann::json::array();
    for (const nlohmann::json& file : *conflicts) {
      if (one_of(file, kAgentFiles)) files.push_back(file);
    }
    nlohmann::json unsupported = nlohmann::json::array();
    // Unlike `conflicts`, this list is optional: when it cannot be read the event is kept with an
    // empty one.
    if (const auto agents = read_list(member(args, "unsupported"), Members::values())) {
      for (const nlohmann::json& agent : *agents) {
        if (one_of(agent, kUnsupportedAgents)) unsupported.push_back(agent);
      }
    }
    return {{"conflicts", files},
            {"unsupported", unsupported},
            {"codex", member(args, "codex") == true},
            {"claude", member(args, "claude") == true}};
  }
  if (key == "dev.defender") {
    if (member(args, "state") != "scanned") return nullptr;
    return {{"state", "scanned"}};
  }
  if (std::find(kStageKeys.begin(), kStageKeys.end(), key) != kStageKeys.end()) {
    const nlohmann::json& state = member(args, "state");
    const nlohmann::json& service = member(args, "service");
    if (!in(state, {"started", "done", "failed"})) return nullptr;
    // A stage without a service belongs to the whole run and is kept with null, but a service that
    // is named badly refuses the event.
    if (service.is_null()) return {{"state", state}, {"service", nullptr}};
    const auto name = check_service_name(service);
    if (!name) return nullptr;
    return {{"state", state}, {"service", *name}};
  }
  return nullptr;
}

// Bytes that are not valid UTF-8 are replaced, where dump would by default throw.
std::string text_of(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Removes entry `at` from a list and its kept texts.
void erase_at(std::vector<nlohmann::json>& values, std::vector<std::string>& texts, std::size_t at) {
  // The sizes must be compared before either list shrinks. Texts that are out of step are left
  // alone, since index `at` would not mean the same entry.
  if (texts.size() == values.size()) texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(at));
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
}

void append(std::vector<nlohmann::json>& values, std::vector<std::string>& texts, nlohmann::json value) {
  if (texts.size() == values.size()) {
    texts.push_back(text_of(value));
  } else {
    // Once the lists differ in length the texts cannot be matched to their values, so they are
    // dropped and stay empty while older values remain.
    texts.clear();
  }
  values.push_back(std::move(value));
}

// Two events that name no service count as the same, which lets a new "dev.ready" replace the one
// before it.
bool same_service(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_string() != b.is_string()) return false;
  return !a.is_string() || a == b;
}

void store_event(DevEvents& dev, const std::string& key, nlohmann::json args) {
  const nlohmann::json service = member(args, "service");
  // Once a failure is stored for a service, a later "stopped" is ignored, so the failure stays
  // visible. Any other state, such as "starting", replaces it.
  if (key == "dev.service" && args.at("state") == "stopped") {
    for (const nlohmann::json& event : dev.events) {
      if (event.at("key") == key && member(event.at("args"), "service") == service &&
          member(event.at("args"), "state") == "failed") {
        return;
      }
    }
  }
  // Going backwards keeps the indexes still to be visited valid after an entry is erased. The new
  // event is then appended, so the list runs from the oldest update to the newest.
  for (std::size_t i = dev.events.size(); i-- > 0;) {
    const nlohmann::json& event = dev.events[i];
    if (event.at("key") == key && same_service(member(event.at("args"), "service"), service)) {
      erase_at(dev.events, dev.event_texts, i);
    }
  }
  if (dev.events.size() >= kDevEventLimit) erase_at(dev.events, dev.event_texts, 0);
  append(dev.events, dev.event_texts, {{"key", key}, {"args", std::move(args)}});
}

// The service a log entry names; "" (no service name is empty) when it names none.
std::string log_service(const nlohmann::json& entry) {
  const nlohmann::json& service = member(member(entry, "args"), "service");
  return service.is_string() ? service.get<std::string>() : std::string();
}

void store_log(DevEvents& dev, nlohmann::json entry) {
  std::string service = log_service(entry);
  // Each service's count is kept beside the entries, so that a line does not look into all of
  // them; it is counted again when the list was changed some other way.
  if (dev.log_counted != dev.logs.size()) {
    dev.log_counts.clear();
    for (const nlohmann::json& log : dev.logs) ++dev.log_counts[log_service(log)];
    dev.log_counted = dev.logs.size();
  }
  // This reference is used again after the drop below, so the entry it points to must not be
  // erased in between.
  std::size_t& count = dev.log_counts[service];
  std::optional<std::size_t> drop;
  if (count >= kDevServiceLogLimit) {
    // A service at its own limit loses its oldest line, so a noisy service pushes out its own
    // output and not that of the others. The overall limit applies only to a service still below
    // its own and drops the oldest line of all.
    for (std::size_t i = 0; i < dev.logs.size() && !drop; ++i) {
      if (log_service(dev.logs[i]) == service) drop = i;
    }
  } else if (dev.logs.size() >= kDevLogLimit) {
    drop = 0;
  }
  if (drop) {
    const auto dropped = dev.log_counts.find(log_service(dev.logs[*drop]));
    // A count that falls to zero is removed unless it is the one `count` refers to, which is
    // raised again just below.
    if (--dropped->second == 0 && dropped->first != service) dev.log_counts.erase(dropped);
    erase_at(dev.logs, dev.log_texts, *drop);
    --dev.log_counted;
  }
  ++count;
  ++dev.log_counted;
  append(dev.logs, dev.log_texts, std::move(entry));
}

nlohmann::json log_entry(const nlohmann::json& args) {
  const auto service = check_service_name(member(args, "service"));
  const nlohmann::json& stream = member(args, "stream");
  const nlohmann::json& line = member(args, "line");
  if (!service || !in(stream, {"stdout", "stderr"}) || !line.is_string()) return nullptr;
  const nlohmann::json& skipped = member(args, "skipped");
  std::int64_t kept = 0;
  // Unsigned numbers are tested first because is_number_integer holds for them too, and a very
  // large one would turn negative as a signed number and be clamped to 0. Here it becomes
  // 9,999,999, while -5 becomes 0 and a value that is no integer leaves 0.
  if (skipped.is_number_unsigned()) {
    kept = static_cast<std::int64_t>(std::min<std::uint64_t>(skipped.get<std::uint64_t>(), kMaxSkipped));
  } else if (skipped.is_number_integer()) {
    kept = std::clamp<std::int64_t>(skipped.get<std::int64_t>(), 0, kMaxSkipped);
  }
  return {{"key", "dev.log"},
          {"args",
           {{"service", *service},
            {"stream", stream},
            {"line", std::string(first_utf8_chars(line.get_ref<const std::string&>(), kMaxLineChars))},
            {"skipped", kept}}}};
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, "-" and "_". As the empty text is refused, log_service
// can use it for "no service".
std::optional<std::string> check_service_name(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return std::nullopt;
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return plain ? std::optional(text) : std::nullopt;
}

std::optional<std::string> check_dev_address(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxAddressBytes) return std::nullopt;
  const auto url = parse_https_url(text);
  if (!url || url->credentials || url->query_or_fragment) return std::nullopt;
  return url->serialised;
}

// Changes nothing for a task without dev state or for a line that is no object. Unknown keys and
// events that fail their checks are dropped silently.
void apply_dev_line(Task& task, const nlohmann::json& line) {
  if (!task.dev || !line.is_object()) return;
  if (const nlohmann::json& key = member(line, "key"); key.is_string()) {
    const std::string& name = key.get_ref<const std::string&>();
    const nlohmann::json& args = member(line, "args");
    if (name == "dev.log") {
      if (nlohmann::json entry = log_entry(args); !entry.is_null()) store_log(*task.dev, std::move(entry));
    } else if (nlohmann::json event = dev_event(name, args); !event.is_null()) {
      store_event(*task.dev, name, std::move(event));
    }
  }
  // Stands apart from the key check, so a line with both a key and a warning is handled twice,
  // once for each.
  if (member(line, "type") == "warning" && member(line, "message").is_string()) {
    push_task_log(task, member(line, "message").get_ref<const std::string&>());
  }
}

}  // namespace tavrel::desktop
