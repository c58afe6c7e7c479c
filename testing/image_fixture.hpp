#pragma once
// Test fixtures: a valid `manifest.json` as a JSON value, to be changed by each case.

#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::testing {

inline const std::string kQcow2Sha = std::string(64, 'a');
inline const std::string kVhdxSha = "0123456789ab" + std::string(52, 'c');

/// A manifest that `validate_image_manifest` accepts for `variant`.
inline nlohmann::json valid_manifest(const std::string& variant = "ws2025-core", const std::string& qcow2_sha = kQcow2Sha,
                                     std::uint64_t qcow2_size = 1000, const std::string& vhdx_sha = kVhdxSha,
                                     std::uint64_t vhdx_size = 2000) {
  return {
      {"schema", "tavrel.devvm.v1"},
      {"variant", variant},
      {"image_variant", variant},
      {"windows", {{"release", "2025"}, {"edition", "ServerDatacenterCore"}}},
      {"apps", {{"billing", "10.2.1+b7"}, {"portal", "4.2.0-next.17"}}},
      {"requirements", {{"min_memory_gib", 8}, {"min_vcpus", 4}}},
      {"boot",
       {{"firmware", "uefi"},
        {"secure_boot", true},
        {"secure_boot_template", "MicrosoftWindows"},
        {"hyperv_generation", 2},
        {"qemu_disk_bus", "sata"}}},
      {"source", {{"pipeline", 42}, {"note", "built by CI"}}},
      {"disks",
       {{"qcow2",
         {{"file", "disk.qcow2"},
          {"media_type", "application/vnd.tavrel.devvm.disk.v1.qcow2"},
          {"sha256", qcow2_sha},
          {"size", qcow2_size}}},
        {"vhdx",
         {{"file", "disk.vhdx"},
          {"media_type", "application/vnd.tavrel.devvm.disk.v1.vhdx+zstd"},
          {"sha256", vhdx_sha},
          {"size", vhdx_size}}}}},
      {"first_boot", {{"rotate_admin_password", true}}},
      {"inputs", std::string(64, 'f')},
      {"created_at", "2026-12-01T10:00:00Z"},
  };
}

}  // namespace tavrel::testing
