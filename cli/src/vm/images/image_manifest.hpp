#pragma once
// The description of a developers' VM image (`manifest.json`), its one strict reader, and the
// small names that tie an image to its disks and its application set.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The guest's Windows.
struct ImageWindows {
  std::string release;
  std::string edition;
};

/// What a VM made from the image needs.
struct ImageRequirements {
  std::uint64_t min_memory_gib = 0;
  std::uint32_t min_vcpus = 0;
};

/// How the hypervisor boots the VM.
struct ImageBoot {
  std::string firmware;
  bool secure_boot = false;
  std::string secure_boot_template;
  std::uint8_t hyperv_generation = 0;
  std::string qemu_disk_bus;
};

/// What the first start of a VM made from the image does.
struct ImageFirstBoot {
  bool rotate_admin_password = false;
};

/// One disk file of the image, as kept on the PC (after decompression).
struct DiskInfo {
  std::string file;
  std::string media_type;
  std::string sha256;
  std::uint64_t size = 0;
};

/// The two disks: the libvirt one and the Hyper-V one.
struct ImageDisks {
  DiskInfo qcow2;
  DiskInfo vhdx;
};

/// An accepted `manifest.json`.
struct Manifest {
  std::string schema;
  std::string variant;
  std::string image_variant;
  ImageWindows windows;
  std::map<std::string, std::string> apps;
  ImageRequirements requirements;
  ImageBoot boot;
  nlohmann::json source;
  ImageDisks disks;
  ImageFirstBoot first_boot;
  std::string inputs;
  std::string created_at;

  /// The disk this PC keeps: qcow2 on the libvirt host, vhdx on Hyper-V.
  const DiskInfo& disk(bool qcow2) const { return qcow2 ? disks.qcow2 : disks.vhdx; }
};

inline constexpr std::string_view kImageArtifactType = "application/vnd.tavrel.devvm.v1";
inline constexpr std::string_view kImageManifestMediaType = "application/vnd.tavrel.devvm.manifest.v1+json";
inline constexpr std::string_view kImageSchema = "tavrel.devvm.v1";
inline constexpr std::string_view kDefaultVariant = "ws2025-core";

/// The manifest, or the whole refusal sentence ("the image's manifest.json is not a developers'
/// VM manifest: <reason>"). Pure: reads no file.
std::expected<Manifest, std::string> validate_image_manifest(std::string_view bytes,
                                                             std::string_view expected_variant);

/// True when some text inside `value` (values only, never keys) looks like a credential.
bool find_secret_like_value(const nlohmann::json& value);
/// True when every application entry is a name and a version.
bool apps_are_names_and_versions(const std::map<std::string, std::string>& apps);
/// True when `name` is an application name: lower-case letters, digits, ".", "_", "-", first a
/// letter or digit.
bool is_app_name(std::string_view name);
/// The media type of the disk blob in the registry.
std::string_view disk_media_type(bool qcow2);
/// "qcow2" or "vhdx".
std::string_view disk_format_name(bool qcow2);
/// {"min_memory_gib", "min_vcpus"}.
nlohmann::json requirements_to_json(const ImageRequirements& requirements);

/// The application set: the first 16 hex digits of the SHA-256 over "<app>=<version>\n" lines
/// in name order.
std::string compute_app_set_hash(const std::map<std::string, std::string>& apps);
/// Exactly 16 of 0-9 and a-f.
bool is_app_set_hash(std::string_view text);
/// "<variant>-<set>".
std::string app_set_tag(std::string_view variant, std::string_view set);
/// True for 1 to 64 bytes of a-z, 0-9, "-" and ".", not beginning with "." and none of the VM
/// root's own folders (vms, locks, eph, site-cert, desired).
bool is_image_variant(std::string_view variant);
/// The checks of `vm pull`'s variant and set (exit code 2).
std::expected<void, CommandError> check_pull_target(std::string_view variant,
                                                    const std::optional<std::string>& set);

/// 64 lower-case hexadecimal digits.
bool is_lower_hex64(std::string_view text);

}  // namespace tavrel
