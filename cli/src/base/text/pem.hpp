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

/// The type of every "-----BEGIN <type>-----" marker in the text, in text order, wherever it
/// stands: "CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CERTIFICATE", "PRIVATE KEY"...
std::vector<std::string> pem_block_types(std::string_view pem);

/// DER certificates in OpenSSL's own PEM form: one CERTIFICATE block each, the base64 in lines of
/// 64 characters, every line ended by LF (the last one too). The one form in which a certificate
/// authority is pinned and handed to a system store.
std::string pem_encode_certificates(const std::vector<std::string>& certificates);

}  // namespace tavrel
