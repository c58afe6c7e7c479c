#pragma once
// The pull of a signed VM image: the tag resolved to one digest, the signature checked with the
// pinned key before any document of the image is read, every later fetch by digest, the image's
// description checked, then the one disk this PC boots downloaded into the store and the disks
// it supersedes pruned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/vm/images/disk_download.hpp"
#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/vm/images/image_prune.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// The outside registry tools (`oras`, `cosign`), run with the pull credential's environment.
struct RegistryTools {
  CommandRunner& runner;
  std::vector<std::pair<std::string, std::string>> env;  // DOCKER_CONFIG for the tools
  bool windows = false;                                  // cosign may be cosign-windows-amd64
};

/// The parsed OCI image manifest of a developers' VM image.
struct OciManifest {
  std::vector<LayerRef> layers;
};

/// What the signature and the digests proved.
struct VerifiedImage {
  std::string digest;
  OciManifest oci_manifest;
  std::string manifest_json;
  Manifest manifest;
};

/// What a pull left in the store.
struct PullOutcome {
  Manifest manifest;
  std::filesystem::path path;
  PruneOutcome superseded;
  bool skipped = false;
  /// What stood at the disk's name and was not taken as the disk (a link, a second name, other
  /// bytes), which the download replaced.
  std::optional<std::string> replaced;
  /// The image's lock (`lock_image`), still held when the request asked to keep it: whoever makes
  /// a VM from the disk keeps it until the VM's record names the disk, so that no prune removes
  /// it in between.
  std::shared_ptr<LockFile> image_lock;
};

/// The inputs of one pull.
struct PullRequest {
  std::filesystem::path root;
  std::string reference;  // "<registry host>/<repository>", no tag
  std::string key_path;   // the pinned image-signing key; "" when none is pinned
  std::string variant;
  std::optional<std::string> set;
  bool qcow2 = false;
  /// How long the pull waits for another pull or prune of the image to let go of its lock.
  std::chrono::milliseconds lock_wait{3000};
  /// The pull hands its image lock on in its outcome instead of letting it go when it ends.
  bool keep_image_lock = false;
  /// The bytes free for the image's folder; the file system's own answer when unset.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_bytes;
};

/// "the registry's answer is no OCI manifest: ..." or "it is not a developers' VM image".
std::expected<OciManifest, std::string> read_oci_manifest(std::string_view bytes);
/// The single layer of that media type and title, or "the image has no single <type> layer
/// named <title>" / "the image's layer <title> has no sha256 digest".
std::expected<LayerRef, std::string> parse_oci_manifest(const OciManifest& manifest, std::string_view media_type,
                                                        std::string_view title);

/// The digest oras prints in the descriptor of `tag_reference`, or what failed and why ("not
/// found" first when the registry has no such tag).
std::expected<std::string, std::pair<std::string, std::string>> resolve_image_digest(RegistryTools& tools,
                                                                                     const std::string& tag_reference);

/// `oras`, `cosign` (the program name it answers) and the key, in this order (exit code 6).
std::expected<std::string, CommandError> check_pull_tools(RegistryTools& tools, std::string_view key_path);

/// Proves the image in the Part's order; reads the registry only through `oras` and writes nothing.
std::expected<VerifiedImage, CommandError> verify_image_manifest(RegistryTools& tools, const PullRequest& request);

/// The whole pull into the store.
std::expected<PullOutcome, CommandError> pull_image_disk(RegistryTools& tools, const BlobSource& blobs,
                                                         const PullRequest& request, const ProgressTarget& progress);

/// The report of a pull: its message and the data of `vm pull`.
struct PullReport {
  std::string message;
  nlohmann::json data;
};
PullReport ensure_image_pulled(const PullOutcome& outcome, std::string_view variant,
                               const std::optional<std::string>& set, bool qcow2);

}  // namespace tavrel
