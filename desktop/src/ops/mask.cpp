/*
 * Replaces secrets in a command line or message with a fixed mark, reading it word by word and
 * splitting at blanks only. Two flags carry what one word says about the next: `armed` hides the
 * next word, and `after_authorization` lets a scheme word pass first. Blanks are copied one for
 * one, so the spacing survives.
 */
#include "desktop/src/ops/mask.hpp"

#include <array>
#include <utility>

namespace tavrel::desktop {
namespace {

constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kTokenPrefix = "glpat-";
constexpr std::array<std::string_view, 7> kKeys = {"password", "passwd", "pwd", "token", "secret", "apikey", "api_key"};

// A header's credential: "Authorization:" and its value, after a scheme word when it has one.
bool names_authorization(std::string_view low) { return low == "authorization:" || low == "authorization="; }
bool is_auth_scheme(std::string_view low) { return low == "bearer" || low == "basic" || low == "token"; }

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
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t space = text.find(' ', start);
    const std::string_view piece = text.substr(start, space == std::string_view::npos ? text.npos : space - start);
    if (!first) out += ' ';
    // Empty pieces come from doubled blanks and leave both flags alone, so "token:  abc" still
    // hides abc.
    if (!piece.empty()) {
      const std::string low = lower(piece);
      // The exchange makes the flag last for one word. "Authorization: Bearer abc" keeps Bearer
      // and hides abc; without a scheme word, the word after the header is hidden itself.
      if (std::exchange(after_authorization, false) && is_auth_scheme(low)) {
        out += piece;
        armed = true;
      } else if (names_authorization(low)) {
        out += piece;
        armed = true;
        after_authorization = true;
      } else if (armed || (low.size() > 5 && low.starts_with(kTokenPrefix))) {
        out += kHidden;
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
          // "token=abc" becomes "token=[hidden]". With nothing after the separator, the value is
          // expected in the next word.
          if (sep != std::string_view::npos && sep + 1 < piece.size()) {
            out += piece.substr(0, sep + 1);
            out += kHidden;
            armed = false;
          } else {
            out += piece;
            armed = piece.ends_with(':') || piece.ends_with('=') || low == key;
          }
        }
      }
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

}  // namespace tavrel::desktop
