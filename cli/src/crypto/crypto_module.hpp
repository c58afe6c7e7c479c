#pragma once
// The boundary between the program and its crypto module: a table of plain C functions, so
// that nothing of OpenSSL's types crosses it.

#include <cstddef>

extern "C" {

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
};

typedef const TavrelCryptoTable* (*TavrelCryptoEntryFn)(void);
}

namespace tavrel {
inline constexpr int kCryptoTableVersion = 1;
inline constexpr const char* kCryptoModuleEntry = "tavrel_crypto_table";
}  // namespace tavrel
