#pragma once
// How disks leave the image store: the superseded disks after a pull, and `vm prune`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

struct FreedDisk {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

struct KeptDisk {
  std::filesystem::path path;
  std::string reason;
  std::optional<std::string> command;
};

/// What a prune removed and kept.
struct PruneOutcome {
  std::vector<FreedDisk> freed;
  std::vector<KeptDisk> kept;
};

/// Removes the variant's disks of one kind other than `keep`, except those a recorded VM is made
/// from (or all of them while a VM folder has no readable record). Never fails.
PruneOutcome prune_superseded_disks(const std::filesystem::path& root, std::string_view variant, bool qcow2,
                                    const std::filesystem::path& keep);
/// Why the variant's image must stay, or none when it is free.
std::optional<std::string> image_in_use_reason(const std::filesystem::path& root, std::string_view variant);
/// Clears the read-only attribute of a kept disk, removes it, then its marker (ignored).
std::expected<void, std::error_code> remove_kept_disk(const std::filesystem::path& path);
/// True for the names of an image's own files in its folder: manifest.json, manifest.digest,
/// pending.json, and disk-<12 hex>.<qcow2|vhdx> with its ".part", ".zst.part" and ".sha256".
bool is_image_file_name(std::string_view name);
/// True when the variant's folder holds a pulled image: a manifest.json that is the variant's,
/// or the pending.json of one being downloaded (files of their own, not links).
bool holds_pulled_image(const std::filesystem::path& root, std::string_view variant);
/// The data of `vm prune`: under the image's lock (`lock_image`, waiting up to `lock_wait`), only
/// a folder that holds a pulled image, and only the image's own files of it.
std::expected<nlohmann::json, CommandError> prune_image(const std::filesystem::path& root, std::string_view variant,
                                                         std::chrono::milliseconds lock_wait = std::chrono::milliseconds(3000));
/// The human text of `vm prune`'s data.
std::string prune_image_text(const nlohmann::json& data);

/// One line per freed and per kept disk, each ended by a line break.
std::string describe_prune_outcome(const PruneOutcome& outcome);
/// {"freed":[{"bytes","path"}],"kept":[{"command","path","reason"}]}.
nlohmann::json prune_outcome_to_json(const PruneOutcome& outcome);

}  // namespace tavrel
