#pragma once
// The VM's checkpoints of ours: their names, the room they need, taking one before anything of a
// VM changes in place (the older ones of ours are then deleted), and asking whether one is still
// there. A checkpoint of another name (one the person took with the hypervisor's own tools) is
// never touched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// What `checkpoint_before_update` took: the checkpoint and the older names of ours that the
/// hypervisor could not delete.
struct TakenCheckpoint {
  std::string name;
  std::string kind;
  std::int64_t taken_at = 0;
  std::vector<std::string> kept;

  VmCheckpoint checkpoint() const { return {name, taken_at, kind}; }
};

/// "tavrel-before-update-" and the UTC time as YYYYMMDDTHHMMSSZ.
std::string update_checkpoint_name(std::int64_t now);
/// The time an update checkpoint's name holds; none for any other name or an impossible date.
std::optional<std::int64_t> parse_update_checkpoint_time(std::string_view name);
/// The update checkpoints among `names`, oldest first, each once.
std::vector<std::string> older_update_checkpoints(const std::vector<std::string>& names);


/// The room rule: the VM's memory plus 5 GiB free on the volume of its folder (exit 5 otherwise).
std::expected<void, CommandError> check_checkpoint_space(Hypervisor& hypervisor, const std::filesystem::path& root,
                                                         std::string_view name, std::uint64_t memory_mib);

/// Checks the room, takes the checkpoint named from `now` and deletes the older ones of ours.
std::expected<TakenCheckpoint, CommandError> checkpoint_before_update(Hypervisor& hypervisor,
                                                                      const std::filesystem::path& root,
                                                                      std::string_view name,
                                                                      std::uint64_t memory_mib, std::int64_t now);

/// {"name", "taken_at", "kind"}.
nlohmann::json checkpoint_to_json(const VmCheckpoint& checkpoint);
/// YYYY-MM-DDTHH:MM:SSZ of Unix seconds (times before 1970 included).
std::string format_utc_time(std::int64_t seconds);

/// Whether the hypervisor lists a checkpoint of exactly that name for the VM.
enum class CheckpointPresence { kPresent, kAbsent, kUnlisted };
CheckpointPresence checkpoint_exists(Hypervisor& hypervisor, const std::filesystem::path& root,
                                       std::string_view name, std::string_view checkpoint);

/// The error with `hint` set in its data (absent or non-object data becomes an object).
CommandError attach_hint(CommandError error, std::string_view hint);

}  // namespace tavrel
