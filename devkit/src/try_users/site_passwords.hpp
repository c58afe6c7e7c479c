#pragma once
// Texts for the local site's user passwords: readable random passwords and the lower-case hex
// form their digests are stored in.

#include <string>
#include <string_view>

namespace tavrel::devkit {

/// The 55 symbols of the password alphabet, without i, l, o, I, O, 0 and 1.
inline constexpr std::string_view kUnambiguousAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

/// One symbol per byte: the alphabet's symbol at (byte mod 55). Callers pass 16 bytes from the
/// system's cryptographic random source for a 16-symbol password.
std::string random_unambiguous_text(std::string_view random_bytes);

/// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace tavrel::devkit
