/*
 * Turns the username and the branch into slugs, joins them with "-" and shortens the result once
 * it reaches 64 characters. The user part is checked first: it must start with a letter, so the
 * whole id does, and its limit of 32 leaves room for the branch after a cut.
 */
#include "devkit/src/kit/dev_environment_id.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel::kit {
namespace {

// Lower-case ASCII letters and digits kept, every other character (a whole UTF-8 sequence is
// one character) one "-", no two in a row, none at either end.
std::string slug(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = ascii_lower(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      ++i;
      continue;
    }
    // This can put a dash at the front, which the trim at the end removes: "/Fix__A/" becomes
    // "-fix-a-" and then "fix-a".
    if (out.empty() || out.back() != '-') out += '-';
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::uint16_t folded_fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (char c : bytes) {
    // Where char is signed, the cast keeps bytes from 0x80 up from being sign-extended into the
    // upper bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return static_cast<std::uint16_t>((h >> 16) ^ (h & 0xFFFF));
}

}  // namespace

std::expected<std::string, std::string> dev_environment_id(std::string_view username, std::string_view branch) {
  const std::string user = slug(username);
  if (user.empty() || user[0] < 'a' || user[0] > 'z') {
    return std::unexpected("the username " + tavrel::quoted(username) + " cannot name an environment");
  }
  if (user.size() > 32) return std::unexpected("the username " + tavrel::quoted(username) + " is longer than 32 characters");

  const std::string_view trimmed = trim_ascii_space(branch);
  std::string_view name = trimmed;
  if (name.size() > 10 && name.starts_with("refs/heads/")) name.remove_prefix(11);
  const std::string part = slug(name);
  if (part.empty()) return std::unexpected("the branch " + tavrel::quoted(name) + " cannot name an environment");

  std::string id = user + "-" + part;
  if (id.size() >= 64) {
    // 58 characters plus "-" and four hexadecimal digits make at most 63. Even a user part of 32
    // leaves 25 characters for the branch.
    id.resize(58);
    while (!id.empty() && id.back() == '-') id.pop_back();
    // The hash covers the branch text before slugging, so long branches that share their first
    // characters still tend to get different ids.
    id += fmt::format("-{:04x}", folded_fnv1a(trimmed));
  }
  return id;
}

}  // namespace tavrel::kit
