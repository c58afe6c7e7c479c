// The crypto module: OpenSSL behind the plain table of crypto_module.hpp.

#include "cli/src/base/crypto/crypto_module.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The numbers are shared with the callers in crypto.cpp; an unknown one gives null, as does a
// failed setup. The caller owns the context and ends it with exactly one of `digest_final` or
// `digest_free`.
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

// Frees the context on failure as well, so the caller must neither use nor free it afterwards.
// `out` needs room for the whole digest, 32 bytes for SHA-256 and 20 for SHA-1.
int digest_final(void* ctx, unsigned char* out, size_t* out_size) {
  unsigned int n = 0;
  int ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out, &n) == 1;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
  *out_size = n;
  return ok ? 1 : 0;
}

// For a digest given up before `digest_final`.
void digest_free(void* ctx) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

void set_error(char* error, size_t size, const char* text) {
  if (error == nullptr || size == 0) return;
  // Cuts a long text to fit and still ends it with a NUL; going through "%s" keeps a percent sign
  // in the text from being read as a format.
  std::snprintf(error, size, "%s", text);
}

// Returns 1 for a matching signature, 0 for one that does not match and -1 when no check could be
// made; only -1 comes with a text in `error`.
int verify_sha256(const unsigned char* key_der, size_t key_size, const unsigned char* data,
                  size_t data_size, const unsigned char* sig, size_t sig_size, char* error,
                  size_t error_size) {
  const unsigned char* p = key_der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(key_size));
  // The parser moves `p` past what it read, so a `p` short of the end means extra bytes after the
  // key, which are refused too. Freeing a null key does nothing.
  if (key == nullptr || p != key_der + key_size) {
    EVP_PKEY_free(key);
    set_error(error, error_size, "the public key is not a DER SubjectPublicKeyInfo");
    return -1;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int result = -1;
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1) {
    int r = EVP_DigestVerify(ctx, sig, sig_size, data, data_size);
    // OpenSSL may answer below zero for a signature it cannot even parse; that counts as a
    // mismatch here, not as an unusable key.
    result = r == 1 ? 1 : 0;
  } else {
    set_error(error, error_size, "the signature check could not be set up");
  }
  // OpenSSL's error queue outlives the call, and `fail` reports its oldest entry: what a mismatch
  // leaves there would otherwise turn up as the reason of an unrelated failure.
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
  // A certificate followed by further bytes is refused. `p` points into `der`, not into the freed
  // certificate, so it can still be compared.
  return p == der + size ? 1 : 0;
}


int random_bytes(unsigned char* out, size_t size) {
  return RAND_bytes(out, static_cast<int>(size)) == 1 ? 1 : 0;
}

// The reason of a failed issue: our own words, then OpenSSL's first queued error.
struct IssueError {
  // Copied into the caller's error buffer by `issue_authority_and_leaf`, the one place that
  // catches this.
  std::string text;
};

// Leaves by exception, so the `Owned` objects on the way out free what they hold, while a raw
// pointer must be freed before calling this. May only be called beneath
// `issue_authority_and_leaf`, whose handlers keep the exception inside the module.
[[noreturn]] void fail(std::string text) {
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += " (";
    text += buf;
    text += ")";
  }
  ERR_clear_error();
  throw IssueError{std::move(text)};
}

// Sole owner of one OpenSSL object, freed by `Free` on every way out, exceptions included. `p` may
// be null after a failed allocation, so users test it before use.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  explicit Owned(T* value) : p(value) {}
  ~Owned() {
    if (p != nullptr) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Hands the object to the caller, who must free it; the destructor then finds null and does
  // nothing.
  T* release() {
    T* v = p;
    p = nullptr;
    return v;
  }
};

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

EVP_PKEY* new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("the P-256 key could not be generated");
  return key;
}

EVP_PKEY* read_key(const char* pem) {
  // Length -1 makes OpenSSL measure the text itself, so `pem` must end with a NUL. The buffer is
  // read in place, not copied.
  Bio bio(BIO_new_mem_buf(pem, -1));
  if (bio.p == nullptr) fail("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.p, nullptr, nullptr, nullptr);
  if (key == nullptr) fail("the kept authority key is not a PEM private key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    // Nothing owns the key yet and `fail` does not return, so it is freed by hand first.
    EVP_PKEY_free(key);
    fail("the kept authority key is not an ECDSA key");
  }
  return key;
}

// Copies the text out because the bytes belong to the BIO, which the callers free as they return.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes the PKCS #8 form ("BEGIN PRIVATE KEY").
  if (bio.p == nullptr || PEM_write_bio_PrivateKey(bio.p, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("the key could not be written as PEM");
  return bio_text(bio.p);
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (bio.p == nullptr || PEM_write_bio_X509(bio.p, cert) != 1)
    fail("the certificate could not be written as PEM");
  return bio_text(bio.p);
}

// 16 random bytes with the high bit of the first cleared: a positive serial of full length.
void set_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random bytes for the serial number");
  // DER integers are signed: a first byte of 0xf3 would need a zero byte before it, 17 in all,
  // while 0xf3 & 0x7f = 0x73 stays within 16.
  bytes[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (bn.p == nullptr || BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(cert)) == nullptr)
    fail("the serial number could not be set");
}

// The order, organisation then common name, is part of the name. A renewal rebuilds the
// authority's subject here and copies it as the leaf's issuer, so a change would stop new leaves
// from matching authority certificates issued earlier.
void set_subject(X509* cert, const char* organisation, const char* common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The values go in as UTF8String just as they are: the directory's length bounds would refuse
  // the leaf's empty common name (no site names) and the label of a VM with a long name (up to
  // 67 bytes), and either would leave the VM without a certificate of its own.
  auto add = [&](const char* field, const char* value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value);
    // The first -1 takes the value's length up to its NUL, the second appends the entry at the
    // end, and 0 gives it a name component of its own.
    if (X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, bytes, -1, -1, 0) != 1)
      fail(std::string("the subject's ") + field + " could not be set");
  };
  add("O", organisation);
  add("CN", common_name);
}

// Both times are Unix seconds; OpenSSL picks the ASN.1 time form that suits the year.
void set_validity(X509* cert, long long not_before, long long not_after) {
  if (ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after)) == nullptr)
    fail("the validity could not be set");
}

// One fixed extension in OpenSSL's configuration syntax (the values are constants of ours).
void add_conf_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are worked out from these two certificates: "hash" reads the public key of `cert`,
  // "keyid" the key identifier of `issuer`. Both must be set before the call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("the extension ") + OBJ_nid2sn(nid) + " could not be made");
  // The certificate takes a copy, so the extension is freed whether or not adding worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail(std::string("the extension ") + OBJ_nid2sn(nid) + " could not be added");
}

// Accepts dot-separated labels of 1 to 63 letters, digits and inner hyphens, 253 characters at
// most. A wildcard, an underscore or a trailing dot is refused.
bool valid_dns_name(const char* name) {
  size_t n = std::strlen(name);
  if (n == 0 || n > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= n; ++i) {
    // One step past the end counts as a dot, so the last label is checked like the others. For
    // "a-b.c" the checks fall at i = 3 with label 3 and at i = 5 with label 1; for "a." the second
    // check finds label 0 and refuses.
    char c = i < n ? name[i] : '.';
    if (c == '.') {
      // The empty label is tested first: with a leading dot, i is 0 and `name[i - 1]` would lie
      // before the text.
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

GENERAL_NAME* dns_name_entry(const char* name);

// A general name for one site name: its IP address when it reads as one, else its DNS name.
GENERAL_NAME* site_name_entry(const char* name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name);
  // A name that is no address is the normal case, so whatever the attempt queued must not appear
  // in a later `fail`.
  ERR_clear_error();
  if (ip != nullptr) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_OCTET_STRING_free(ip);
      fail("out of memory");
    }
    // The entry takes `ip` over; from here on, freeing the entry frees both.
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    return gn;
  }
  if (!valid_dns_name(name)) fail(std::string("not a DNS name or an IP address: ") + name);
  return dns_name_entry(name);
}

// A DNS-name general name holding the text as it is.
GENERAL_NAME* dns_name_entry(const char* name) {
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (dns == nullptr || gn == nullptr || ASN1_STRING_set(dns, name, -1) != 1) {
    ASN1_IA5STRING_free(dns);
    GENERAL_NAME_free(gn);
    fail("out of memory");
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
  return gn;
}

// Takes `gn` over in every case, failure included, so callers must not free it after the call.
void push_subtree(STACK_OF(GENERAL_SUBTREE) * list, GENERAL_NAME* gn) {
  GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
  if (subtree == nullptr) {
    GENERAL_NAME_free(gn);
    fail("out of memory");
  }
  // A new subtree comes with an empty base of its own, which would leak if it were just
  // overwritten.
  GENERAL_NAME_free(subtree->base);
  subtree->base = gn;
  if (sk_GENERAL_SUBTREE_push(list, subtree) == 0) {
    GENERAL_SUBTREE_free(subtree);
    fail("out of memory");
  }
}

// Every IPv4 or IPv6 address: the address and its mask, all zero (8 or 32 bytes).
GENERAL_NAME* every_ip(size_t bytes) {
  // IPv4 takes 4 address bytes and 4 mask bytes, IPv6 16 and 16. A zero mask compares no bits, so
  // every address of that family matches.
  unsigned char zeros[32] = {0};
  ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (ip == nullptr || gn == nullptr || ASN1_OCTET_STRING_set(ip, zeros, static_cast<int>(bytes)) != 1) {
    ASN1_OCTET_STRING_free(ip);
    GENERAL_NAME_free(gn);
    fail("out of memory");
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  return gn;
}

void add_name_constraints(X509* cert, const TavrelAuthorityRequest& r) {
  Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free> nc(NAME_CONSTRAINTS_new());
  if (nc.p == nullptr) fail("out of memory");
  nc.p->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  nc.p->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (nc.p->permittedSubtrees == nullptr || nc.p->excludedSubtrees == nullptr) fail("out of memory");
  for (size_t i = 0; i < r.name_count; ++i) {
    // Called for addresses too, although their entry is replaced below, because this is where a
    // name that is neither an address nor a DNS name is refused.
    GENERAL_NAME* gn = site_name_entry(r.names[i]);
    if (gn->type != GEN_DNS) {
      // One DNS-name subtree per site name, an address's text included: the address itself is
      // never permitted, as every address is excluded below.
      GENERAL_NAME_free(gn);
      gn = dns_name_entry(r.names[i]);
    }
    push_subtree(nc.p->permittedSubtrees, gn);
  }
  if (sk_GENERAL_SUBTREE_num(nc.p->permittedSubtrees) == 0) {
    // The subtree list may not be empty when present: without names, nothing is permitted
    // beyond what the exclusions leave.
    sk_GENERAL_SUBTREE_free(nc.p->permittedSubtrees);
    nc.p->permittedSubtrees = nullptr;
  }
  push_subtree(nc.p->excludedSubtrees, every_ip(8));
  push_subtree(nc.p->excludedSubtrees, every_ip(32));
  // The 1 marks the extension critical: a verifier that does not understand it must reject the
  // certificate. The structure is only encoded here, so `nc` still frees it.
  if (X509_add1_ext_i2d(cert, NID_name_constraints, nc.p, 1, X509V3_ADD_DEFAULT) != 1)
    fail("the name constraints could not be added");
}

void add_subject_alt_names(X509* cert, const TavrelAuthorityRequest& r) {
  // Without names the extension is left out, since its list may not be empty.
  if (r.name_count == 0) return;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  if (names.p == nullptr) fail("out of memory");
  for (size_t i = 0; i < r.name_count; ++i) {
    GENERAL_NAME* gn = site_name_entry(r.names[i]);
    if (sk_GENERAL_NAME_push(names.p, gn) == 0) {
      GENERAL_NAME_free(gn);
      fail("out of memory");
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.p, 0, X509V3_ADD_DEFAULT) != 1)
    fail("the subject alternative names could not be added");
}

// The steps depend on each other: the subject is set before it is copied as issuer, the public key
// before the "hash" identifier is made from it, and the signature comes last because it covers all
// the rest. The caller owns the result.
X509* authority_certificate(const TavrelAuthorityRequest& r, EVP_PKEY* key) {
  Cert cert(X509_new());
  if (cert.p == nullptr || X509_set_version(cert.p, X509_VERSION_3) != 1) fail("out of memory");
  set_serial(cert.p);
  set_subject(cert.p, r.organisation, r.authority_common_name);
  if (X509_set_issuer_name(cert.p, X509_get_subject_name(cert.p)) != 1) fail("the issuer could not be set");
  set_validity(cert.p, r.authority_not_before, r.authority_not_after);
  if (X509_set_pubkey(cert.p, key) != 1) fail("the public key could not be set");
  add_conf_extension(cert.p, cert.p, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_conf_extension(cert.p, cert.p, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_conf_extension(cert.p, cert.p, NID_subject_key_identifier, "hash");
  add_name_constraints(cert.p, r);
  if (X509_sign(cert.p, key, EVP_sha256()) == 0) fail("the authority could not be signed");
  return cert.release();
}

// `issuer` must be finished, as its subject and key identifier are copied from it. `key` is the
// leaf's own and supplies its public key, while `issuer_key` signs.
X509* leaf_certificate(const TavrelAuthorityRequest& r, X509* issuer, EVP_PKEY* issuer_key,
                       EVP_PKEY* key) {
  Cert cert(X509_new());
  if (cert.p == nullptr || X509_set_version(cert.p, X509_VERSION_3) != 1) fail("out of memory");
  set_serial(cert.p);
  set_subject(cert.p, r.organisation, r.name_count > 0 ? r.names[0] : "");
  if (X509_set_issuer_name(cert.p, X509_get_subject_name(issuer)) != 1) fail("the issuer could not be set");
  set_validity(cert.p, r.leaf_not_before, r.leaf_not_after);
  if (X509_set_pubkey(cert.p, key) != 1) fail("the public key could not be set");
  add_subject_alt_names(cert.p, r);
  add_conf_extension(cert.p, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_conf_extension(cert.p, issuer, NID_key_usage, "critical,digitalSignature");
  add_conf_extension(cert.p, issuer, NID_ext_key_usage, "serverAuth");
  add_conf_extension(cert.p, issuer, NID_subject_key_identifier, "hash");
  // "always" makes this step fail, rather than leave the identifier out, when the issuer carries
  // none.
  add_conf_extension(cert.p, issuer, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.p, issuer_key, EVP_sha256()) == 0) fail("the leaf could not be signed");
  return cert.release();
}

// Returns 1 after handing the PEM texts to `put`, or 0 with the reason in `error`. Both handlers
// are needed so that no exception crosses the plain function table.
int issue_authority_and_leaf(const TavrelAuthorityRequest* request,
                             void (*put)(void* sink, int field, const char* data, size_t size),
                             void* sink, char* error, size_t error_size) {
  try {
    const TavrelAuthorityRequest& r = *request;
    const bool renew = r.authority_key_pem != nullptr;
    Key ca_key(renew ? read_key(r.authority_key_pem) : new_p256_key());
    // Built on a renewal as well, but then only as the issuer to copy from. Its serial is new, yet
    // the subject comes from the request and the identifier from the kept key, so the leaf still
    // fits the authority certificate already in use.
    Cert ca(authority_certificate(r, ca_key.p));
    Key leaf_key(new_p256_key());
    Cert leaf(leaf_certificate(r, ca.p, ca_key.p, leaf_key.p));
    std::string texts[4];
    if (!renew) {
      texts[0] = cert_pem(ca.p);
      texts[1] = key_pem(ca_key.p);
    }
    texts[2] = cert_pem(leaf.p);
    texts[3] = key_pem(leaf_key.p);
    // Starts only once all the texts exist, so a failed step before it delivers nothing. Fields
    // count from 1: a renewal sends 3 and 4, from `texts[2]` and `texts[3]`.
    for (int field = renew ? 3 : 1; field <= 4; ++field)
      put(sink, field, texts[field - 1].data(), texts[field - 1].size());
    return 1;
  } catch (const IssueError& e) {
    set_error(error, error_size, e.text.c_str());
    return 0;
  } catch (...) {
    ERR_clear_error();
    set_error(error, error_size, "out of memory");
    return 0;
  }
}

int hmac_sha256(const unsigned char* key, size_t key_size, const unsigned char* data, size_t data_size,
                unsigned char* out) {
  unsigned int size = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may carry a null pointer, so a length of zero is paired with the address of a
  // real byte that is never read.
  if (HMAC(EVP_sha256(), key_size ? key : &kEmpty, static_cast<int>(key_size), data_size ? data : &kEmpty, data_size,
           out, &size) == nullptr)
    return 0;
  return size == 32 ? 1 : 0;
}

// Filled by position, so the order must follow the struct's declaration. The 3 is the version that
// `loaded` compares with its own constant before it uses the rest.
const TavrelCryptoTable kTable{3,           digest_new,   digest_update, digest_final,
                               digest_free, verify_sha256, is_x509_der,  random_bytes,
                               issue_authority_and_leaf, hmac_sha256};

}  // namespace

// C linkage keeps the name unmangled, so that it can be looked up as text at run time. The table
// is static: the caller frees nothing.
extern "C" __attribute__((visibility("default"))) const TavrelCryptoTable* tavrel_crypto_table() {
  return &kTable;
}
