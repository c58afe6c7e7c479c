#pragma once
// A certificate authority made up on the spot, for HTTPS fakes and pinning tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/temp_dir.hpp"

namespace tavrel::testing {

/// A fresh EC P-256 authority (self-signed, CA:TRUE, valid from an hour ago for 30 days) and a
/// server certificate it signed for IP 127.0.0.1, DNS localhost, the local site's name and every
/// name under lab.test (the stand-in lab of the monitoring runners).
/// The same certificate may serve as a client's own (its key usage allows both).
/// Every instance is unrelated to every other, so a second `TestCa` is the "changed authority".
/// PEM texts and files (in a folder of its own) are ready for `LoopbackServer` and for clients that trust only this CA.
/// Throws std::runtime_error when OpenSSL refuses.
class TestCa {
 public:
  /// Generates the authority (common name `name`) and its server certificate.
  explicit TestCa(std::string_view name = "Tavrel Test CA");

  /// The authority's certificate, PEM.
  const std::string& ca_pem() const { return ca_pem_; }
  /// The server certificate, PEM (the leaf alone, no chain).
  const std::string& leaf_pem() const { return leaf_pem_; }
  /// The server certificate's private key, PEM (PKCS#8, unencrypted).
  const std::string& leaf_key_pem() const { return leaf_key_pem_; }

  /// SHA-256 of the authority certificate's DER bytes: 32 upper-case hex pairs joined by ":".
  const std::string& ca_fingerprint() const { return ca_fingerprint_; }
  /// SHA-256 of the server certificate's DER bytes, in the same form.
  const std::string& leaf_fingerprint() const { return leaf_fingerprint_; }

  /// Files holding the PEM texts above: "ca.pem", "leaf.pem", "leaf.key" (0600).
  std::filesystem::path ca_path() const { return dir_.file("ca.pem"); }
  std::filesystem::path leaf_path() const { return dir_.file("leaf.pem"); }
  std::filesystem::path leaf_key_path() const { return dir_.file("leaf.key"); }

 private:
  TempDir dir_;
  std::string ca_pem_;
  std::string leaf_pem_;
  std::string leaf_key_pem_;
  std::string ca_fingerprint_;
  std::string leaf_fingerprint_;
};

}  // namespace tavrel::testing
