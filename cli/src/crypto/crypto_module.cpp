// The crypto module: OpenSSL behind the plain table of crypto_module.hpp.

#include "cli/src/crypto/crypto_module.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

namespace {

// A number other than 1 or 2 gives null before anything is allocated. A context that is returned
// must be handed back exactly once, to digest_final or to digest_free.
void* digest_new(int algorithm) {
  const EVP_MD* md = algorithm == 1 ? EVP_sha256() : algorithm == 2 ? EVP_sha1() : nullptr;
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

int digest_update(void* ctx, const void* data, size_t size) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, size) == 1 ? 1 : 0;
}

int digest_final(void* ctx, unsigned char* out, size_t* out_size) {
  unsigned int n = 0;
  int ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out, &n) == 1;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
  *out_size = n;
  return ok ? 1 : 0;
}

void digest_free(void* ctx) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

void set_error(char* error, size_t size, const char* text) {
  if (error == nullptr || size == 0) return;
  std::snprintf(error, size, "%s", text);
}

int verify_sha256(const unsigned char* key_der, size_t key_size, const unsigned char* data,
                  size_t data_size, const unsigned char* sig, size_t sig_size, char* error,
                  size_t error_size) {
  const unsigned char* p = key_der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(key_size));
  // d2i_PUBKEY moves p past what it has read, so a valid key followed by even one extra byte is
  // refused. EVP_PKEY_free accepts the null of a failed parse.
  if (key == nullptr || p != key_der + key_size) {
    EVP_PKEY_free(key);
    set_error(error, error_size, "the public key is not a DER SubjectPublicKeyInfo");
    return -1;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int result = -1;
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1) {
    int r = EVP_DigestVerify(ctx, sig, sig_size, data, data_size);
    // A negative return, as for a malformed signature, counts as invalid (0); -1 is kept for a bad
    // key or a failed setup.
    result = r == 1 ? 1 : 0;
  } else {
    set_error(error, error_size, "the signature check could not be set up");
  }
  // OpenSSL's error queue belongs to the thread and outlives this call, so a failed check must not
  // leave entries for later calls to find.
  ERR_clear_error();
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

int is_x509_der(const unsigned char* der, size_t size) {
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (cert == nullptr) {
    ERR_clear_error();
    return 0;
  }
  X509_free(cert);
  // p points into the caller's bytes, not into the freed certificate, so it can still be compared.
  return p == der + size ? 1 : 0;
}

// The values follow the field order of TavrelCryptoTable. The leading 1 has to equal
// kCryptoTableVersion, or the program refuses the module.
const TavrelCryptoTable kTable{1, digest_new, digest_update, digest_final, digest_free,
                               verify_sha256, is_x509_der};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrelCryptoTable* tavrel_crypto_table() {
  return &kTable;
}
