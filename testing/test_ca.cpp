/*
 * Generates a throwaway authority and one leaf certificate with OpenSSL, all inside the
 * constructor. A single builder makes both certificates: with no issuer it signs the certificate
 * with its own key, otherwise with the authority's key. The results are turned into PEM text and
 * fingerprints, kept as strings and written to the instance's folder. OpenSSL objects live in
 * owning pointers, so a throw halfway frees them. The authority's private key is neither stored
 * nor written, so an instance can't issue more certificates later.
 */
#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tavrel::testing {
namespace {

// The free function is a template argument, so the deleter holds no state and one template serves
// every OpenSSL type below.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Takes the oldest queued OpenSSL error as the detail, then empties the queue so that leftovers
// can't turn up in the message of a later failure.
[[noreturn]] void fail(std::string_view what) {
  std::string message = "test CA: " + std::string(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

// For OpenSSL calls that return exactly 1 on success; 0 and negative results both throw. Calls
// that return a size or a pointer need a test of their own.
void check(int ok, std::string_view what) {
  if (ok != 1) fail(what);
}

KeyPtr new_p256_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");
  return key;
}

// The context lets OpenSSL work out values from the certificates themselves, such as "hash" from
// the subject's public key, so the key and names must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) fail(std::string("extension ") + value);
  check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// Issued by `issuer` (itself when null, for the self-signed authority).
CertPtr new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuer_key, bool is_ca) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");

  // Random positive 127-bit serials keep certificates from two CAs apart even by serial.
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes), "serial");
  // Clearing the top bit keeps the number positive within 16 bytes: a first byte of 0xff becomes
  // 0x7f.
  serial_bytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("serial");
  }

  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr) {
    fail("validity");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Tavrel tests"), -1, -1,
                                   0),
        "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0),
        "subject");
  // A self-signed certificate copies its issuer name from its own subject, so the subject has to
  // be filled in first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
  check(X509_set_pubkey(cert.get(), key), "public key");

  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:site.tavrel.internal,DNS:*.lab.test");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // This copies the signer's subject key identifier. For the authority the signer is the
  // certificate itself, so the identifier must have been added just before.
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");

  // The signature covers everything set above, so it comes last. X509_sign returns the signature's
  // size, not 1, which rules out check().
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) fail("signing");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory still belongs to the BIO, hence the copy into a string.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  check(PEM_write_bio_X509(bio.get(), cert), "PEM certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM key");
  return bio_text(bio.get());
}

std::string fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int size = i2d_X509(cert, &der);
  if (size <= 0) fail("DER encoding");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  int ok = EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha256(),
                      nullptr);
  // Freed before the result is checked, because check() may throw.
  OPENSSL_free(der);
  check(ok, "SHA-256");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Each byte gives two digits, high half first: 0xAF becomes "AF". The 32 bytes make 64 digits
  // and 31 colons, 95 characters.
  for (unsigned int i = 0; i < digest_size; ++i) {
    if (i != 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace

TestCa::TestCa(std::string_view name) : dir_("ca") {
  std::string ca_name(name);
  KeyPtr ca_key = new_p256_key();
  CertPtr ca = new_certificate(ca_name.c_str(), ca_key.get(), nullptr, ca_key.get(), true);
  KeyPtr leaf_key = new_p256_key();
  CertPtr leaf = new_certificate("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), false);

  ca_pem_ = cert_pem(ca.get());
  leaf_pem_ = cert_pem(leaf.get());
  leaf_key_pem_ = key_pem(leaf_key.get());
  ca_fingerprint_ = fingerprint(ca.get());
  leaf_fingerprint_ = fingerprint(leaf.get());

  dir_.write("ca.pem", ca_pem_);
  dir_.write("leaf.pem", leaf_pem_);
  dir_.write("leaf.key", leaf_key_pem_, 0600);
}

}  // namespace tavrel::testing
