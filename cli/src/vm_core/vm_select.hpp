#pragma once
// Which local VM a command means: the named one, else the computer's only one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/output/command_error.hpp"
#include "cli/src/vm_core/vm_records.hpp"

namespace tavrel {

/// The VM made by `tavrel vm` that a command means: the named one (its record's own name), else
/// the only recorded one. Fails "no VM named <name> was made by tavrel vm" (5), "no VM yet" (5)
/// or "several VMs: name one" (2).
std::expected<std::string, CommandError> pick_vm(const std::filesystem::path& root,
                                                 const std::optional<std::string>& name);

/// The same among the recorded VMs and those only described by `tavrel vm config set`; with
/// `allow_new` a name that passes the name rule is accepted as a VM to come; a name that breaks
/// the rule is never accepted. Fails "no VM yet"
/// (5), "several VMs: name one" (2) or "no VM named <name> was made by tavrel vm, nor described
/// by tavrel vm config set" (5).
std::expected<std::string, CommandError> pick_described_vm(const std::filesystem::path& root,
                                                           const std::optional<std::string>& name,
                                                           bool allow_new = false);

/// The VM's record, or "no VM named <name> was made by tavrel vm" (5, next "tavrel vm list").
std::expected<VmRecord, CommandError> require_vm_record(const std::filesystem::path& root, std::string_view name);

}  // namespace tavrel
