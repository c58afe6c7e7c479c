#pragma once
// A developers' VM image published into the test kit's registry: the disks (the vhdx one
// zstd-compressed), `manifest.json`, the OCI manifest, the tag and a real signature that the fake
// `cosign` checks, all laid out for the fake `oras` and served by `FakeRegistry`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::testing {

class FakeRegistry;

/// "sha256:" and the hex SHA-256 of `bytes`.
std::string sha256_digest(const std::string& bytes);
/// The hex SHA-256 of `bytes`.
std::string sha256_hex_of(const std::string& bytes);
/// `bytes` as one zstd frame (level 1), optionally with a larger window log.
std::string zstd_frame(const std::string& bytes, int window_log = 0);

/// An image ready to be published; change members before `publish`.
struct FakeImage {
  std::string variant = "ws2025-core";
  std::string tag = "ws2025-core";
  std::string qcow2;                 ///< the libvirt disk
  std::string vhdx;                  ///< the Hyper-V disk, decoded
  std::optional<std::string> vhdx_blob;  ///< the compressed blob; zstd_frame(vhdx) when unset
  nlohmann::json manifest;           ///< manifest.json; filled from the disks by `publish` when null
  bool sign = true;

  // Filled by `publish`.
  std::string manifest_json;
  std::string manifest_digest;
  std::string oci_manifest;
  std::string digest;  ///< the OCI manifest's digest, the one signed
  std::string qcow2_digest;
  std::string vhdx_digest;
};

/// The folder of the fake `oras` and `cosign` ($FAKE_REGISTRY_DIR) with a signing key pair.
class FakeRegistryDir {
 public:
  explicit FakeRegistryDir(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }
  /// The public key (PEM) that verifies what `publish` signs.
  std::filesystem::path public_key() const { return dir_ / "cosign.pub"; }
  /// Lays the image out for `oras`, signs it and serves its blobs from `registry`.
  void publish(FakeImage& image, FakeRegistry& registry) const;

 private:
  std::filesystem::path dir_;
  std::string private_pem_;
};

}  // namespace tavrel::testing
