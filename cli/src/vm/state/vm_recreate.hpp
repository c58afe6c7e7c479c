#pragma once
// `vm recreate`: the refusals before anything is asked of the portal or the registry, and the
// plan that makes a VM again from its pulled image.

#include <expected>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/state/vm_plan.hpp"

namespace tavrel {

inline constexpr std::string_view kRecreateLoses =
    "everything written inside the VM since it was made: the site's data becomes the image's sample data and test users";
inline constexpr std::string_view kRecreateKeeps = "its name, memory, CPUs, its config and its site users' passwords";

/// `vm recreate [NAME] [--yes]`.
grammar::Command vm_recreate_command();

/// The VM's record when it may be made again: refused without a record (5), while an update did
/// not finish (5, state "update_interrupted"), and without `yes` (5, {name, variant, loses, keeps}).
std::expected<VmRecord, CommandError> confirm_vm_recreate(Hypervisor& hypervisor, const std::filesystem::path& root,
                                                          std::string_view name, bool yes);

/// The recreate plan: the record's variant, the larger of its size and the image's minimum, the
/// image's applications; fails "the image <variant> is not pulled here" (6).
std::expected<VmPlan, CommandError> plan_recreate_from_image(const std::filesystem::path& root, const VmRecord& record,
                                                             Hypervisor& hypervisor);

}  // namespace tavrel
