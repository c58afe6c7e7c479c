#pragma once
// Bytes as hexadecimal text (digests, fingerprints).

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

/// Two lower-case hexadecimal digits per byte, no separator; no bytes give "".
std::string hex_encode(std::string_view bytes);

/// Whether the text is `length` lower-case hexadecimal digits (0-9, a-f), as `hex_encode` writes.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace tavrel
