/*
 * Cuts the user and password out of an address and turns them into a Basic credential bound to
 * what remains. One scan finds their span as byte offsets, and both the masking and the reading
 * cut at those offsets, so a message hides the same bytes that reading removes. Reading registers
 * the secrets for masking before it asks whether the address may receive them, because a refusal
 * quotes the address.
 */
#include "cli/src/base/http/given_url.hpp"

#include "cli/src/base/mask/mask.hpp"

namespace tavrel {

namespace {

bool is_scheme_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
  return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority starts: after "scheme:" and every "/" or "\" behind it; the start of an
// address without a scheme.
std::size_t authority_start(std::string_view url) {
  std::size_t i = 0;
  if (!url.empty() && is_scheme_start(url[0])) {
    std::size_t j = 1;
    while (j < url.size() && is_scheme_char(url[j])) ++j;
    if (j < url.size() && url[j] == ':') i = j + 1;
  }
  while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is copied as it stands.
    // Decoding runs once: "%2540" gives "%40", not "@", because the loop steps past the digits it
    // used.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<UrlUserInfo> find_url_user_info(std::string_view url) {
  const std::size_t begin = authority_start(url);
  const std::size_t stop = std::min(url.find_first_of("/\\?#", begin), url.size());
  // The last "@" counts, so a password with a bare "@" in it stays whole inside the span.
  const std::size_t at = url.substr(begin, stop - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UrlUserInfo{begin, begin + at + 1};
}

std::string url_user_info_masked(std::string_view url) {
  const auto info = find_url_user_info(url);
  if (!info) return std::string(url);
  return std::string(url.substr(0, info->begin)) + "***@" + std::string(url.substr(info->end));
}

std::expected<GivenUrl, std::string> GivenUrl::read(std::string_view url, std::string_view setting) {
  GivenUrl given;
  const auto info = find_url_user_info(url);
  if (!info) {
    given.url_ = std::string(url);
    return given;
  }
  const std::string_view user_info = url.substr(info->begin, info->end - 1 - info->begin);
  const std::size_t colon = user_info.find(':');
  // The split comes before the decoding, so a "%3A" stays part of the user or password and is not
  // taken for the separator. Without a colon, substr takes the whole text as the user.
  const std::string user = percent_decoded(user_info.substr(0, colon));
  const std::string password = colon == std::string_view::npos ? std::string() : percent_decoded(user_info.substr(colon + 1));
  Credential credential = Credential::basic(user, password);
  // The password may come back in any text from here on (an echo, the address in a message).
  remember_sent_secrets(credential.secrets());
  // Without a ":" the user alone is the secret (a token given as the user).
  if (colon == std::string_view::npos) remember_sent_secrets({user, std::string(user_info)});
  else remember_sent_secrets({password, std::string(user_info.substr(colon + 1))});
  given.url_ = std::string(url.substr(0, info->begin)) + std::string(url.substr(info->end));
  auto to = SecretDestination::check(given.url_);
  if (!to)
    return std::unexpected((setting.empty() ? std::string() : std::string(setting) + ": ") + url_user_info_masked(url) +
                           " carries a password, and " + to.error());
  given.destination_ = std::move(*to);
  given.credential_ = std::move(credential);
  return given;
}

HttpRequest GivenUrl::request(std::string method) const {
  // Reading sets both members or neither, so the plain request below serves the addresses that
  // came without a user-info.
  if (destination_ && credential_) return secret_request(std::move(method), *destination_, *credential_);
  HttpRequest request;
  request.method = std::move(method);
  request.url = url_;
  return request;
}

}  // namespace tavrel
