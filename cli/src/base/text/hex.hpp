#pragma once
// Bytes as hexadecimal text (digests, fingerprints).

#include <string>
#include <string_view>

namespace tavrel {

/// Two lower-case hexadecimal digits per byte, no separator; no bytes give "".
std::string hex_encode(std::string_view bytes);

}  // namespace tavrel
