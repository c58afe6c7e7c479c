#pragma once
// The image store under the VM cache root: one folder per variant with the pulled image's
// manifest, its disks named after their content, the download's markers and partial files, and
// the record of a newer image whose download has not finished.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `<root>/<variant>`.
std::filesystem::path image_dir(const std::filesystem::path& root, std::string_view variant);
/// `<root>/<variant>/manifest.json`.
std::filesystem::path image_manifest_path(const std::filesystem::path& root, std::string_view variant);
/// `<root>/<variant>/disk-<first 12 of sha256>.<qcow2|vhdx>`.
std::filesystem::path image_disk_path(const std::filesystem::path& root, std::string_view variant, bool qcow2,
                                      std::string_view sha256);
/// The disk path followed by ".part" (qcow2) or ".zst.part" (vhdx).
std::filesystem::path partial_disk_path(const std::filesystem::path& disk, bool qcow2);
/// The disk path followed by ".sha256".
std::filesystem::path disk_marker_path(const std::filesystem::path& disk);
/// `<root>/<variant>/manifest.digest`: the registry's digest of the image whose manifest is pulled,
/// the one its signature check covered, so that a published image can be told to be the same.
std::filesystem::path image_digest_path(const std::filesystem::path& root, std::string_view variant);
/// `<root>/<variant>/pending.json`.
std::filesystem::path pending_download_path(const std::filesystem::path& root, std::string_view variant);

/// The pulled image's manifest, validated for the variant; none when missing or refused.
std::optional<Manifest> read_pulled_manifest(const std::filesystem::path& root, std::string_view variant);

/// The locally kept image of a variant as this computer's hypervisor sees it.
struct LocalImage {
  Manifest manifest;
  /// The disk this hypervisor boots is here whole: its size is the manifest's and its marker
  /// holds its digest.
  bool disk_present = false;
};
/// None when the variant's manifest cannot be read; the validation failure when it is not a valid
/// image manifest of the variant; else the manifest and whether its disk (qcow2, else vhdx) is kept.
std::expected<std::optional<LocalImage>, std::string> local_image_state(const std::filesystem::path& root,
                                                                        std::string_view variant, bool qcow2);

/// The recorded digest of the pulled image ("sha256:" and 64 lower-case hexadecimal digits); none
/// when missing, unreadable or of another form.
std::optional<std::string> read_pulled_image_digest(const std::filesystem::path& root, std::string_view variant);

/// Writes `pending.json` atomically: {"command","layer_size","manifest"} compactly. Fails when
/// the manifest text is not JSON or the file cannot be written: "<path>: <error>".
std::expected<void, std::string> write_pending_download(const std::filesystem::path& root, std::string_view variant,
                                                        std::string_view manifest_json, std::uint64_t layer_size,
                                                        std::string_view command);
/// Removes `pending.json`; never fails.
void remove_pending_download(const std::filesystem::path& root, std::string_view variant);
/// Removes `pending.json` and every "disk-*.part" file of the image folder; never fails.
void clear_pending_download(const std::filesystem::path& root, std::string_view variant);

/// A newer image of the variant being downloaded.
struct PendingDownload {
  std::string created_at;
  std::string command;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
};

/// The pending download of a newer image, or none (missing, malformed, refused, or the disk it
/// names for this PC is the pulled one).
std::optional<PendingDownload> read_pending_download(const std::filesystem::path& root, std::string_view variant,
                                                     bool qcow2);
/// The one sentence about a pending download, or none.
std::optional<std::string> pending_download_message(const std::filesystem::path& root, std::string_view variant,
                                                    bool qcow2);

/// The folders under `<root>/vms` whose `vm.json` cannot be read, in listing order.
std::vector<std::filesystem::path> vm_folders_without_record(const std::filesystem::path& root);

/// The variant's pulled manifest with the path of the disk this hypervisor boots (qcow2, else
/// vhdx); none when the manifest is missing or refused, or that disk's file does not exist. What
/// a new VM is made from, and so what decides whether `vm up` must pull first.
std::optional<std::pair<Manifest, std::filesystem::path>> find_pulled_disk(const std::filesystem::path& root,
                                                                          std::string_view variant, bool qcow2);

/// Whether `vm up` must pull before it can make the VM `name` of `variant`: false while the VM
/// has a record (its disks are in use), else true exactly when `find_pulled_disk` finds none
/// (the preparation makes the VM from what it finds, so a credential is fetched only for a pull
/// that happens).
bool needs_image_pull(const std::filesystem::path& root, std::string_view name, std::string_view variant, bool qcow2);

/// Bytes as decimal gigabytes with one digit after the point ("12.3").
std::string gigabytes_text(std::uint64_t bytes);

}  // namespace tavrel
