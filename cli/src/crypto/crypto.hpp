#pragma once
// Digests, signature checks and certificate checks. OpenSSL runs in a module that is opened on
// first use, so that the many commands that need none of this start without loading libcrypto.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrel {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

/// SHA-256 of `bytes`. Throws std::runtime_error only when the crypto module can't be loaded
/// (a broken installation).
Sha256Digest sha256(std::string_view bytes);
/// SHA-1 of `bytes` (blob ids and the like; never for security). Throws as `sha256`.
Sha1Digest sha1(std::string_view bytes);
/// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// SHA-256 over data that arrives in pieces (downloads, disk images).
class Sha256Stream {
 public:
  /// Throws as `sha256`.
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  /// The digest of everything given; the stream can't be used afterwards.
  Sha256Digest finish();

 private:
  void* ctx_;
};

/// Checks `signature` (DER, e.g. ECDSA P-256) over `data` with SHA-256 against a DER
/// SubjectPublicKeyInfo. True or false for a valid key; the reason when the key is unusable or
/// the crypto module can't be loaded.
std::expected<bool, std::string> verify_sha256_signature(std::string_view public_key_der,
                                                         std::string_view data,
                                                         std::string_view signature);

/// True when `der` is exactly one DER-encoded X.509 certificate.
bool is_x509_der(std::string_view der);

}  // namespace tavrel
