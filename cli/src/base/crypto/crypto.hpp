#pragma once
// Digests, signature checks and certificate checks. OpenSSL runs in a module that is opened on
// first use, so that the many commands that need none of this start without loading libcrypto.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// HMAC-SHA-256 of `data` under `key`, or the reason it could not be made.
std::expected<Sha256Digest, std::string> hmac_sha256(std::string_view key, std::string_view data);
/// Whether two digests are equal, in a time that does not depend on where they differ.
bool digests_equal(const Sha256Digest& a, const Sha256Digest& b);
/// Whether a secret someone sent equals the one held, in a time that depends only on their
/// lengths, never on where they differ.
bool secrets_equal(std::string_view given, std::string_view held);

/// `count` bytes from OpenSSL's random generator, or the reason they could not be drawn.
std::expected<std::string, std::string> random_bytes(std::size_t count);

/// A small certificate authority and one server certificate under it: ECDSA P-256 keys, SHA-256
/// signatures. The authority is a CA with path length 0, key usages keyCertSign and cRLSign and
/// name constraints that permit each DNS name of `names` and exclude every IPv4 and IPv6 address;
/// the leaf is no CA, has digitalSignature and serverAuth, carries `names` as its alternative
/// names (IP entries for addresses) and the authority's key identifier. Both subjects are
/// organisation then common name (the leaf's: the first name, empty without one).
struct AuthorityRequest {
  std::string organisation;
  std::string authority_common_name;
  std::vector<std::string> names;
  /// Validity in Unix seconds.
  std::int64_t authority_not_before = 0;
  std::int64_t authority_not_after = 0;
  std::int64_t leaf_not_before = 0;
  std::int64_t leaf_not_after = 0;
  /// A kept authority key (PKCS #8 PEM): only a new leaf is issued, under the authority that
  /// these fields and that key describe (same subject, same key identifier).
  std::optional<std::string> authority_key_pem;
};

/// The PEM texts made; keys are PKCS #8. The authority's two are empty after a renewal.
struct IssuedCertificates {
  std::string authority_cert;
  std::string authority_key;
  std::string leaf_cert;
  std::string leaf_key;
};

/// Issues what `request` describes, or the reason it could not be made (a name that is neither
/// an address nor a DNS name, an unreadable kept key, the crypto module missing...).
std::expected<IssuedCertificates, std::string> issue_authority_and_leaf(
    const AuthorityRequest& request);

}  // namespace tavrel
