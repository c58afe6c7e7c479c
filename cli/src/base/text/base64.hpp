#pragma once
// Base64 (RFC 4648): the standard alphabet with padding (PEM bodies, stored keys) and the
// URL-safe alphabet without padding (PKCE, generated passwords, token segments).

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);
/// Appends the standard base64 of `bytes` (padded) to `out`, whose room is reused.
void append_base64(std::string& out, std::string_view bytes);

/// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);

/// Strict standard decoding: a multiple of four characters, canonical padding, unused bits zero,
/// no white space. None for anything else.
std::optional<std::string> base64_decode(std::string_view text);

/// Strict URL-safe decoding without padding: an "=" anywhere, a stray character, a length that
/// leaves one character over, or non-zero unused bits give none.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavrel
