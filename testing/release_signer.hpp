#pragma once
// A release signing key made by OpenSSL for a test, and the signed files of a CLI release as the
// portal publishes them and as a promotion receipt keeps them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

/// An OpenSSL key pair; ECDSA P-256 unless made otherwise.
class TestKey {
 public:
  /// A fresh P-256 key.
  TestKey();
  /// A fresh key of `algorithm` ("EC" with `curve`, or "RSA").
  static TestKey make(const char* algorithm, const char* curve = nullptr);
  ~TestKey();
  TestKey(TestKey&&) noexcept;
  TestKey& operator=(TestKey&&) noexcept;

  /// The public key as a PEM PUBLIC KEY block.
  std::string public_pem() const;
  /// Base64 of the DER ECDSA/SHA-256 signature of `message`.
  std::string sign_base64(std::string_view message) const;

 private:
  explicit TestKey(std::nullptr_t);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// What a release's `release.json` says; `text()` writes it as the portal does.
struct ManifestFields {
  std::string project = "lab/tavrel";
  std::string channel = "beta";
  std::string source_ref = "main";
  std::string source_sha = std::string(40, 'a');
  /// Entries after the source commit itself.
  std::vector<std::string> older_ancestors;
  std::uint64_t pipeline_iid = 7;
  std::string pipeline_url = "https://gitlab.lab.test/lab/tavrel/-/pipelines/7";
  std::string version = "1.4.0";
  std::map<std::string, std::string> assets;
  std::string text() const;
};

/// The three signed texts of one release.
struct ReleaseFiles {
  std::string manifest;
  std::string sums;
  std::string signature;
};

/// `SHA256SUMS` listing `release.json` (the manifest's digest), every asset and the other files
/// `also_listed` names (file name to digest: the program's modules), signed by `key`.
ReleaseFiles sign_release(const TestKey& key, const ManifestFields& fields,
                          const std::map<std::string, std::string>& also_listed = {});

/// A promotion receipt holding `installed` and `high_water`, with one event that mirrors it,
/// as the updater writes it.
std::string receipt_text(const ReleaseFiles& installed, const ReleaseFiles& high_water, const ManifestFields& fields,
                         std::string_view action = "promote", const char* reason = nullptr);

}  // namespace tavrel::testing
