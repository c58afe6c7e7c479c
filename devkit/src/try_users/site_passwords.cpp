#include "devkit/src/try_users/site_passwords.hpp"

#include "cli/src/base/text/hex.hpp"

namespace tavrel::devkit {

std::string random_unambiguous_text(std::string_view random_bytes) {
  std::string out;
  out.reserve(random_bytes.size());
  for (char b : random_bytes) out += kUnambiguousAlphabet[static_cast<unsigned char>(b) % kUnambiguousAlphabet.size()];
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex_encode(bytes); }

}  // namespace tavrel::devkit
