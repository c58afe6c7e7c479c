/*
 * Makes short-lived EC certificates in memory and serves HTTPS with them on the loopback address.
 * TestCa builds a self-signed authority and then a server certificate signed by it; TlsServer
 * takes the latter with its key. Routes are added through http(), then start() picks the port that
 * url() puts into addresses, and the destructor stops the server and joins its thread. Most
 * failures while making keys and certificates throw.
 */
#pragma once
// Test-only: a throw-away certificate authority and a loopback HTTPS server (cpp-httplib) that
// the real client talks to. Linked only by tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>

namespace tavrel::test {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Names the issuer and the subject for extensions that are built from them; the call above says
  // that there is no configuration database to look values up in.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension failed");
  // Adds a copy at the end of the list (-1), so `ext` is still owned here and has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed with its own key. Pass `issuer` and `issuer_key`
// together, or the name and the signature won't belong to the same authority.
inline Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      long serial) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, which leaves room for small clock differences, and ends a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate takes its issuer name from its own subject, so the subject must be
  // filled in before this.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Clients check the host against these names; url() uses the IP address, which needs an IP
    // entry.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields set above.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("sign failed");
  return cert;
}

inline std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string to_der(X509* cert) {
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, and it must go back through
  // OPENSSL_free.
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

/// A CA and a server certificate for 127.0.0.1 signed by it.
struct TestCa {
  // The order of the members matters: each certificate needs the key above it, and the leaf also
  // needs the authority's certificate and key.
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "tavrel test CA", nullptr, nullptr, true, 1);
  Key leaf_key = make_key();
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
  std::string ca_pem() const { return to_pem(ca.get()); }
  std::string leaf_der() const { return to_der(leaf.get()); }
};

/// An HTTPS server on 127.0.0.1 with a free port, serving on its own thread.
class TlsServer {
 public:
  explicit TlsServer(const TestCa& ca) : server_(ca.leaf.get(), ca.leaf_key.get()) {}
  ~TlsServer() { stop(); }
  httplib::SSLServer& http() { return server_; }
  void start() {
    // Binding before the thread starts means that the port is known, and url() usable, once
    // start() returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be forgotten; wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    server_.stop();
    // The check lets stop() run before start() or twice, as happens when a test stops the server
    // and the destructor does so again.
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tavrel::test
