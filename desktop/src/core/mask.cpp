#include "desktop/src/core/mask.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace tavrel::desktop {
namespace {

constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kTokenPrefix = "glpat-";
constexpr std::array<std::string_view, 7> kKeys = {"password", "passwd", "pwd", "token", "secret", "apikey", "api_key"};

bool is_quote(char c) { return c == '"' || c == '\''; }

// The text after the quotes that begin it.
std::string_view after_quotes(std::string_view low, std::size_t from = 0) {
  while (from < low.size() && is_quote(low[from])) ++from;
  return low.substr(from);
}

bool is_auth_scheme(std::string_view low) {
  const std::string_view word = after_quotes(low);
  return word == "bearer" || word == "basic" || word == "token";
}

// What a piece holds of a header's credential, "Authorization:" (or "=") then a scheme word
// when it has one, then the value, as a tool prints it: bare, quoted on a command line, a member
// of JSON. `kValue` pieces hold the value too, from `value_at`.
struct AuthorizationPiece {
  enum Kind { kNone, kName, kScheme, kValue } kind = kNone;
  std::size_t value_at = 0;
};

AuthorizationPiece authorization_piece(std::string_view low) {
  constexpr std::string_view kName = "authorization";
  std::size_t at = low.find_first_not_of("\"'{[(");
  if (at == std::string_view::npos || low.substr(at, kName.size()) != kName) return {};
  at += kName.size();
  while (at < low.size() && is_quote(low[at])) ++at;
  if (at == low.size() || (low[at] != ':' && low[at] != '=')) return {};
  ++at;
  while (at < low.size() && is_quote(low[at])) ++at;
  if (at == low.size()) return {AuthorizationPiece::kName};
  if (is_auth_scheme(low.substr(at))) return {AuthorizationPiece::kScheme};
  return {AuthorizationPiece::kValue, at};
}

// Whether `low` is an option that names a secret ("--password", "-token", "--db-password"): the
// word after it is its value.
bool option_names_secret(std::string_view low) {
  const std::size_t name = low.find_first_not_of('-');
  if (name == 0 || name == std::string_view::npos || name > 2) return false;
  for (const std::string_view k : kKeys) {
    if (low.ends_with(k)) return true;
  }
  return false;
}

// Where the user-info of an address in `piece` ("scheme://USER:PASSWORD@host") begins and how
// long it is; none when the piece holds no address with one.
std::optional<std::pair<std::size_t, std::size_t>> user_info_in(std::string_view piece) {
  const std::size_t scheme_end = piece.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::size_t from = scheme_end + 3;
  const std::size_t authority_end = std::min(piece.find_first_of("/?#", from), piece.size());
  const std::size_t at = piece.substr(from, authority_end - from).rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::pair{from, at};
}

// The quote a hidden value opens and does not close within its piece ("'my", "\"my"): the
// pieces up to the closing one are that value's too. None otherwise.
char opened_quote(std::string_view value) {
  if (value.empty() || !is_quote(value.front()) || value.find(value.front(), 1) != std::string_view::npos) return 0;
  return value.front();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string mask_secret_values(std::string_view text) {
  std::string out;
  bool armed = false;
  bool after_authorization = false;
  // The quote of a hidden value written with blanks in it, until the piece that closes it.
  char in_quote = 0;
  // One piece between blanks: shown, hidden, or arming the next one.
  const auto handle = [&](std::string_view piece) {
    if (piece.empty()) return;
    const auto hide = [&](std::string_view value) {
      out += kHidden;
      in_quote = opened_quote(value);
    };
    const std::string low = lower(piece);
    const AuthorizationPiece header = armed ? AuthorizationPiece{} : authorization_piece(low);
    if (std::exchange(after_authorization, false) && is_auth_scheme(low)) {
      out += piece;
      armed = true;
    } else if (header.kind == AuthorizationPiece::kName || header.kind == AuthorizationPiece::kScheme) {
      out += piece;
      armed = true;
      after_authorization = header.kind == AuthorizationPiece::kName;
    } else if (header.kind == AuthorizationPiece::kValue) {
      out += piece.substr(0, header.value_at);
      out += kHidden;
      armed = false;
    } else if (armed || (low.size() > 5 && low.starts_with(kTokenPrefix))) {
      hide(piece);
      armed = false;
    } else if (const auto user_info = user_info_in(piece)) {
      out += piece.substr(0, user_info->first);
      out += kHidden;
      out += piece.substr(user_info->first + user_info->second);
      armed = false;
    } else {
      std::string_view key;
      for (const std::string_view k : kKeys) {
        if (low.find(k) != std::string::npos) {
          key = k;
          break;
        }
      }
      if (key.empty()) {
        out += piece;
        armed = false;
      } else {
        const std::size_t sep = piece.find_first_of("=:");
        if (sep != std::string_view::npos && sep + 1 < piece.size()) {
          out += piece.substr(0, sep + 1);
          hide(piece.substr(sep + 1));
          armed = false;
        } else {
          out += piece;
          armed = piece.ends_with(':') || piece.ends_with('=') || low == key || option_names_secret(low);
        }
      }
    }
  };
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t space = text.find(' ', start);
    const std::string_view piece = text.substr(start, space == std::string_view::npos ? text.npos : space - start);
    if (in_quote) {
      // The rest of the hidden value: only what follows its closing quote is shown.
      if (const std::size_t close = piece.find(in_quote); close != std::string_view::npos) {
        out += piece.substr(close + 1);
        in_quote = 0;
      }
    } else {
      if (!first) out += ' ';
      handle(piece);
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

std::string mask_address(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return mask_secret_values(text);
  std::string out(text);
  if (const auto user_info = user_info_in(text)) out.replace(user_info->first, user_info->second, kHidden);
  return out;
}

}  // namespace tavrel::desktop
