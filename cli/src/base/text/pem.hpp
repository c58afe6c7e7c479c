#pragma once
// Reading a PEM bundle (the lab's certificate authority, pinned or downloaded) into DER
// certificates for the HTTP client and the pin checks.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// The DER bytes of every CERTIFICATE block, in text order. Lines are trimmed (LF or CRLF, Unicode
/// white space); text outside blocks is ignored; a block whose body is not canonical base64, or
/// that never ends, is skipped. Never fails: no usable block gives an empty list.
std::vector<std::string> parse_pem_certificates(std::string_view pem);

}  // namespace tavrel
