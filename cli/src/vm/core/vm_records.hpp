#pragma once
// The local VMs' own folders and records: the VM cache root, `vm.json`, `rollback.json`, the
// enrolment record and the desired state. Readers treat a missing, unreadable or invalid file as
// no record; writers replace a record whole (temporary file and rename), so a crash mid-write
// never leaves a VM without its record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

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
  /// Each application's version: a word of its own, worded in a message by `recorded_version_line`.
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

/// The fleet enrolment record `eph/<name>.json`, as the VM commands read it.
struct EphEnrolment {
  std::string host;
  std::string env;
  std::string domain;
  std::string host_key;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  bool installed = false;

  bool operator==(const EphEnrolment&) const = default;
};

/// The most memory a VM is given, in GiB (16 TiB): above any PC's, and low enough that its MiB
/// and bytes never wrap.
inline constexpr std::uint64_t kMaxVmMemoryGib = 16384;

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
/// `<root>/vms/<name>/vm.json`.
std::filesystem::path vm_record_path(const std::filesystem::path& root, std::string_view name);
/// `<root>/vms/<name>/rollback.json`.
std::filesystem::path rollback_record_path(const std::filesystem::path& root, std::string_view name);
/// `<root>/vms/<name>/creating`: there from before a new VM's record is written until the
/// hypervisor made the VM, so a record beside it names a VM whose disk never held a guest.
std::filesystem::path creation_marker_path(const std::filesystem::path& root, std::string_view name);
/// Writes the creation marker of the held VM, making its folder; fails "<path>: <error>" (exit 1).
/// Like every writer of a VM's state, it is given the hold of the act it belongs to.
std::expected<void, CommandError> mark_vm_creation(const VmLock& held, const std::filesystem::path& root);
/// The VM's own overlay disk: `disk.qcow2` (libvirt) or `disk.vhdx` (Hyper-V) in its folder.
std::filesystem::path overlay_path(const std::filesystem::path& root, std::string_view name, bool qcow2);
/// Removes the held VM's folder with everything in it; a folder that does not exist is no failure.
/// Fails "cannot remove <folder>: <error>" (exit 1), and refuses a name that breaks the name rule
/// (exit 1) without touching anything.
std::expected<void, CommandError> remove_vm_dir(const VmLock& held, const std::filesystem::path& root);
/// A version a record holds (what a guest's agent said it deployed, or an image's manifest),
/// worded within a line as the guest's text it was: a terminal shows it cut to the rest of its row.
std::string recorded_version_line(std::string_view version);
/// The record of `name`, or none: also none when the name breaks the name rule, the record in its
/// folder names another VM or one of its versions is no word of its own.
std::optional<VmRecord> read_vm_record(const std::filesystem::path& root, std::string_view name);
/// Every recorded VM whose folder name passes the name rule and equals its record's name, by name.
std::vector<VmRecord> list_vm_records(const std::filesystem::path& root);
/// The rollback record of `name`, or none.
std::optional<RollbackRecord> read_rollback_record(const std::filesystem::path& root, std::string_view name);
/// `<root>/eph/<name>.json`.
std::filesystem::path eph_enrolment_path(const std::filesystem::path& root, std::string_view name);
/// The enrolment record of `name`, or none.
std::optional<EphEnrolment> read_eph_enrolment(const std::filesystem::path& root, std::string_view name);
/// Whether `eph/<name>.json` exists, reads, and says the fleet agent's host install finished.
bool vm_is_enrolled(const std::filesystem::path& root, std::string_view name);
/// `<root>/desired`.
std::filesystem::path desired_dir(const std::filesystem::path& root);
/// The names of the VMs described in `<root>/desired` (files `<name>.json` whose name passes the
/// name rule), in the order the system lists them.
std::vector<std::string> desired_vm_names(const std::filesystem::path& root);
/// `<root>/desired/<name>.json`.
std::filesystem::path desired_state_path(const std::filesystem::path& root, std::string_view name);
/// The desired state, none when the file does not exist; fails "cannot read <path>: <error>" or
/// "<path> is not a VM's desired state: <error>" (exit 1), a `memory_gib` above kMaxVmMemoryGib
/// included.
std::expected<std::optional<DesiredState>, CommandError> read_desired_state(const std::filesystem::path& root,
                                                                           std::string_view name);
/// Writes `vm.json` (indented, keys in declaration order, `apps` left out when empty), making the
/// VM's folder first; the file is replaced whole. Fails "<path>: <error>" (exit 1), and "cannot
/// write the record of <name> while holding <held>" (exit 1) for a record of another VM.
std::expected<void, CommandError> write_vm_record(const VmLock& held, const std::filesystem::path& root,
                                                  const VmRecord& record);
/// Writes `rollback.json` the same way, two-space JSON in the fixed order checkpoint {name,
/// taken_at, kind} (null when none), local_only, apps {version, to, at, repair}, unfinished, the
/// flags only when true; fails "cannot write <path>: <error>" (exit 1). Given no record, removes
/// the file; a failure to remove it (a missing file included) is ignored.
std::expected<void, CommandError> write_rollback_record(const VmLock& held, const std::filesystem::path& root,
                                                        const std::optional<RollbackRecord>& record);
/// The checkpoint as it appears in answers: {"kind", "name", "taken_at"}.
nlohmann::json serialize_checkpoint_record(const VmCheckpoint& checkpoint);

}  // namespace tavrel
