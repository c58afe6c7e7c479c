#pragma once
// The local VMs' own records as the image commands read them: `vm.json`, `rollback.json`, the
// enrolment record and the desired state. Readers treat a missing, unreadable or invalid file as
// no record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/host/env.hpp"
#include "cli/src/output/command_error.hpp"

namespace tavrel {

/// A local VM's `vm.json`.
struct VmRecord {
  std::string name;
  std::string variant;
  std::string hypervisor;
  std::string base;
  std::string overlay;
  std::uint64_t memory_mib = 0;
  std::uint32_t cpus = 0;
  std::map<std::string, std::string> apps;
};

/// The checkpoint a rollback goes back to.
struct VmCheckpoint {
  std::string name;
  std::int64_t taken_at = 0;
  std::string kind;
};

/// One application an update changed.
struct SavedApp {
  std::string version;
  std::string to;
  std::int64_t at = 0;
  bool repair = false;
};

/// `rollback.json`.
struct RollbackRecord {
  std::optional<VmCheckpoint> checkpoint;
  bool local_only = false;
  std::map<std::string, SavedApp> apps;
  bool unfinished = false;
};

/// What a VM should be (`desired/<name>.json`), as far as the image commands read it.
struct DesiredState {
  std::optional<std::string> windows;
  std::optional<std::uint64_t> memory_gib;
  std::optional<std::uint32_t> cpus;
  std::map<std::string, std::string> apps;
};

/// The VM cache root: TAVREL_VM_DIR, else tavrel/devvm in the per-user cache folder; none when
/// no folder can be found. Empty variables count as unset.
std::optional<std::filesystem::path> vm_root_dir(bool windows, const Env& env);
/// `<root>/vms/<name>`.
std::filesystem::path vm_dir(const std::filesystem::path& root, std::string_view name);
/// 1 to 40 characters: an ASCII letter, then ASCII letters, digits and "-".
bool is_vm_name(std::string_view name);
/// The record of `name`, or none.
std::optional<VmRecord> read_vm_record(const std::filesystem::path& root, std::string_view name);
/// Every recorded VM whose folder name passes the name rule and equals its record's name, by name.
std::vector<VmRecord> list_vm_records(const std::filesystem::path& root);
/// The rollback record of `name`, or none.
std::optional<RollbackRecord> read_rollback_record(const std::filesystem::path& root, std::string_view name);
/// Whether `eph/<name>.json` exists, reads, and says the fleet agent's host install finished.
bool vm_is_enrolled(const std::filesystem::path& root, std::string_view name);
/// `<root>/desired/<name>.json`.
std::filesystem::path desired_state_path(const std::filesystem::path& root, std::string_view name);
/// The desired state, none when the file does not exist; fails "cannot read <path>: <error>" or
/// "<path> is not a VM's desired state: <error>" (exit 1).
std::expected<std::optional<DesiredState>, CommandError> read_desired_state(const std::filesystem::path& root,
                                                                           std::string_view name);
/// Writes `vm.json` in place (indented, keys in declaration order, `apps` left out when empty).
std::expected<void, CommandError> write_vm_record(const std::filesystem::path& root, const VmRecord& record);

/// The VM a command means: the named one (it must have a record or a desired state), else the
/// only one. Fails "no VM yet" (5), "several VMs: name one" (2) or "no VM named <name> was made
/// by tavrel vm, nor described by tavrel vm config set" (5).
std::expected<std::string, CommandError> resolve_vm(const std::filesystem::path& root,
                                                    const std::optional<std::string>& name);

}  // namespace tavrel
