#pragma once
// The disk phase of a pull: the layer blob into a partial file (resumed when one is there), the
// Hyper-V disk decoded from zstd while both hashes run, the checks against the signed layer
// digest and the manifest, then the disk kept read-only with its marker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/vm/images/registry_client.hpp"
#include "cli/src/vm/images/transfer_progress.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One layer of the image's OCI manifest.
struct LayerRef {
  std::string media_type;
  std::string title;
  std::string digest;  // "sha256:" and 64 hex digits
  std::uint64_t size = 0;
};

/// The registry inputs of a download: where blobs come from and with which login.
struct BlobSource {
  RegistryBlobs& blobs;
  std::string reference;                     // "<host>/<repository>"
  std::optional<std::string> docker_config;  // the pull credential's folder
};

/// What a download left in the partial file.
struct DownloadedLayer {
  std::string sha256;  // 64 lower-case hex digits of the whole file
  std::uint64_t bytes = 0;
  bool resumed = false;
};

/// True when the disk has exactly `size` bytes and its marker, trimmed, equals `sha256`.
bool disk_is_already_there(const std::filesystem::path& disk, std::string_view sha256, std::uint64_t size);

/// A disk at `disk` without its marker (a pull cut between keeping the disk and writing the
/// marker): true, with the marker written, when it is a file of its own whose size and SHA-256
/// are the manifest's. Removes nothing: what else stands there goes only through the image
/// store's one removal, which keeps what a VM is made from.
bool adopt_unmarked_disk(const std::filesystem::path& disk, const DiskInfo& info);

/// Receives every byte of the layer in order, those of an earlier attempt first.
using LayerBytesSink = std::function<void(std::string_view bytes)>;

/// Brings the layer into `partial` (resuming from its length) and hashes all of it; `sink`, when
/// set, gets the whole layer as it goes.
std::expected<DownloadedLayer, CommandError> download_disk_layer(const BlobSource& source, const LayerRef& layer,
                                                                 std::string_view label,
                                                                 const std::filesystem::path& partial,
                                                                 const ProgressTarget& progress,
                                                                 const LayerBytesSink& sink = {});

/// Downloads, decodes (vhdx, while the download goes on), checks and keeps the disk at `disk`
/// with its marker.
std::expected<void, CommandError> fetch_disk(const BlobSource& source, const LayerRef& layer, const DiskInfo& info,
                                             const std::filesystem::path& disk, bool qcow2,
                                             const ProgressTarget& progress);

/// The next hint of a registry fetch that failed: check the variant and the lab, then again.
std::string registry_check_hint(std::string_view reference);

}  // namespace tavrel
