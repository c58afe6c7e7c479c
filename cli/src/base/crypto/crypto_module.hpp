#pragma once
// The boundary between the program and its crypto module: a table of plain C functions, so
// that nothing of OpenSSL's types crosses it.

#include <cstddef>

extern "C" {

/// What `issue_authority_and_leaf` makes: an ECDSA P-256 authority (CA, path length 0,
/// keyCertSign and cRLSign, name constraints permitting each DNS name and excluding every IP
/// address) and a P-256 leaf it signs (not a CA, digitalSignature, serverAuth, the names as
/// subject alternative names, the authority's key identifier), all with SHA-256. With
/// `authority_key_pem` set the authority is rebuilt around that PKCS #8 key only to sign the
/// leaf, and its two texts are not put.
struct TavrelAuthorityRequest {
  const char* organisation;
  const char* authority_common_name;
  const char* const* names;  // DNS names or IP addresses, in order
  size_t name_count;
  long long authority_not_before;  // Unix seconds
  long long authority_not_after;
  long long leaf_not_before;
  long long leaf_not_after;
  const char* authority_key_pem;  // null: a new authority key
};

/// The functions the crypto module offers. Digest contexts are opaque.
struct TavrelCryptoTable {
  int version;
  void* (*digest_new)(int algorithm);  // 1: SHA-256, 2: SHA-1; null on failure
  int (*digest_update)(void* ctx, const void* data, size_t size);
  int (*digest_final)(void* ctx, unsigned char* out, size_t* out_size);  // frees ctx
  void (*digest_free)(void* ctx);
  // 1: valid, 0: invalid signature, -1: the key or the call failed (reason in `error`).
  int (*verify_sha256)(const unsigned char* public_key_der, size_t key_size,
                       const unsigned char* data, size_t data_size, const unsigned char* sig,
                       size_t sig_size, char* error, size_t error_size);
  // 1 when the bytes are exactly one DER-encoded X.509 certificate.
  int (*is_x509_der)(const unsigned char* der, size_t size);
  // Fills `out` with random bytes from OpenSSL's generator; 1 on success.
  int (*random_bytes)(unsigned char* out, size_t size);
  // Issues an authority and a server certificate under it (see TavrelAuthorityRequest); the
  // four PEM texts go to `put` (1 authority certificate, 2 authority key, 3 leaf certificate,
  // 4 leaf key). 1 on success, 0 with the reason in `error`.
  int (*issue_authority_and_leaf)(const TavrelAuthorityRequest* request,
                                  void (*put)(void* sink, int field, const char* data, size_t size),
                                  void* sink, char* error, size_t error_size);
  // HMAC-SHA-256 of `data` under `key` into `out` (32 bytes); 1 on success.
  int (*hmac_sha256)(const unsigned char* key, size_t key_size, const unsigned char* data, size_t data_size,
                     unsigned char* out);
};


typedef const TavrelCryptoTable* (*TavrelCryptoEntryFn)(void);
}

namespace tavrel {
inline constexpr int kCryptoTableVersion = 3;
inline constexpr const char* kCryptoModuleEntry = "tavrel_crypto_table";
}  // namespace tavrel
