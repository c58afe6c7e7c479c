#pragma once
// Reading a PEM bundle (the lab's certificate authority, pinned or downloaded) into DER
// certificates for the HTTP client and the pin checks.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// The DER bytes of every CERTIFICATE block, in text order. Lines are trimmed (LF or CRLF, Unicode
/// white space); text outside blocks is ignored; a block whose body is not canonical base64, or
/// that never ends, is skipped. Never fails: no usable block gives an empty list.
std::vector<std::string> parse_pem_certificates(std::string_view pem);

/// The DER bytes of the text's first certificate: the text from its first "-----BEGIN
/// CERTIFICATE-----" to the next "-----END CERTIFICATE-----", wherever they stand, its white
/// space dropped, read as base64. None when a marker is missing or that body does not decode: a
/// later certificate never stands in for it.
std::optional<std::string> first_pem_certificate(std::string_view pem);

/// The type of every "-----BEGIN <type>-----" marker in the text, in text order, wherever it
/// stands: "CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CERTIFICATE", "PRIVATE KEY"...
std::vector<std::string> pem_block_types(std::string_view pem);

/// A private key section of a PEM text: its type ("PRIVATE KEY" for PKCS#8, "RSA PRIVATE KEY"
/// for PKCS#1, "EC PRIVATE KEY" for SEC1) and its DER bytes.
struct PemPrivateKey {
  std::string type;
  std::string der;
  friend bool operator==(const PemPrivateKey&, const PemPrivateKey&) = default;
};

/// The first private key section of the text, none when it holds none, or why a section before
/// it (or the key's own) cannot be read: a body that is not base64, an END of another type, a
/// BEGIN inside a section, a section that never ends. Lines are trimmed as above.
std::expected<std::optional<PemPrivateKey>, std::string> read_pem_private_key(std::string_view pem);

/// The DER bytes of every CERTIFICATE section, in text order (a certificate chain, leaf first),
/// or why the text is no chain: a section that cannot be read (as above), or no certificate.
std::expected<std::vector<std::string>, std::string> read_pem_certificate_chain(std::string_view pem);

/// DER certificates in OpenSSL's own PEM form: one CERTIFICATE block each, the base64 in lines of
/// 64 characters, every line ended by LF (the last one too). The one form in which a certificate
/// authority is pinned and handed to a system store.
std::string pem_encode_certificates(const std::vector<std::string>& certificates);

}  // namespace tavrel
