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
/// Why a file of the image store stayed: a VM's record names it, a VM folder has no readable
/// record (so none can tell), or the file system refused (`error`).
struct RemovalRefused {
  enum class Why { kVmBase, kUnknownRecord, kFileSystem };
  Why why = Why::kFileSystem;
  std::string reason;
  std::error_code error;
  bool in_use() const { return why != Why::kFileSystem; }
};
/// The one way a file of the image store goes: refused for a disk a VM keeps
/// (`disk_in_use_reason`); else a link (or a file with other names) is removed as itself, a
/// kept disk loses its read-only attribute first, and a disk's marker goes with it.
std::expected<void, RemovalRefused> remove_image_file(const std::filesystem::path& root, const std::filesystem::path& path);
/// Why `remove_image_file` would keep the file for a VM's sake; none when no VM keeps it.
std::optional<RemovalRefused> image_file_kept_for_a_vm(const std::filesystem::path& root, const std::filesystem::path& path);
/// The first variant (in name order) other than `except` whose pulled image no VM is made from:
/// what `vm prune` can free for another pull.
std::optional<std::string> prunable_variant(const std::filesystem::path& root, std::string_view except);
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
