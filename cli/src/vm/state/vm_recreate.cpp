// The refusals and the plan of `vm recreate`.

#include "cli/src/vm/state/vm_recreate.hpp"

#include <algorithm>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/update/rollback_record.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;

// Defines the grammar of the recreate command, decides whether a VM may be made again, and builds
// the plan for doing it. The record that confirm_vm_recreate returns is what
// plan_recreate_from_image takes, so the refusals come before any look at the image. Both return
// either a value or an error that carries an exit code. The plan leaves the desired state aside:
// its size comes from the record and the image, and its applications from the image alone.
Command vm_recreate_command() {
  return Command("recreate",
                 "Make a VM again from its image, its site back to the image's sample data and test users (asks for --yes)")
      .with_long_about(
          "Make a VM again from its image, its site back to the image's sample data and test users (asks for "
          "--yes)\n\nThe repair of a site nothing else fixes: the image is pulled first when the registry has a newer "
          "one (the image of the VM's applications' set when it is there, else the variant's), then the VM is removed "
          "and made again from it as `apply` does (memory checked first, name, size, config and site users' passwords "
          "kept). What was written inside the VM is lost. Refused while an update of the VM did not finish (continue "
          "it or roll it back first).")
      .with_arg(Arg::positional_arg("name", "NAME", "The VM's name (default: your only VM)"))
      .with_arg(Arg::flag("yes", "yes", "Really do it (what was written inside the VM is lost)"));
}

std::expected<VmRecord, CommandError> confirm_vm_recreate(Hypervisor& hypervisor, const std::filesystem::path& root,
                                                          std::string_view name, bool yes) {
  const std::string vm(name);
  auto record = read_vm_record(root, name);
  if (!record) {
    return fail(with_next_hint(new_command_error(exit_code::kRefused, "no VM named " + vm + " was made by tavrel vm"),
                               "tavrel vm list"));
  }
  // Stands before the check of yes, so that --yes cannot override an unfinished update, and needs
  // the record read above for its applications.
  TAVREL_TRY(detect_unfinished_update(hypervisor, root, name, false, record->apps));
  if (!yes) {
    return fail(with_error_data(
        with_confirmation_hint(new_command_error(exit_code::kRefused, record->name + " would be made again from its image and lose " +
                                                                          std::string(kRecreateLoses) + ": not done without --yes")),
        {{"name", record->name}, {"variant", record->variant}, {"loses", kRecreateLoses}, {"keeps", kRecreateKeeps}}));
  }
  return std::move(*record);
}

std::expected<VmPlan, CommandError> plan_recreate_from_image(const std::filesystem::path& root, const VmRecord& record,
                                                             Hypervisor& hypervisor) {
  // Read before any field is filled, since both the size and the applications depend on its
  // manifest.
  auto image = read_pulled_image(root, record.variant, hypervisor);
  if (!image) {
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, "the image " + record.variant + " is not pulled here"),
                               shown_command({"tavrel", "vm", "pull", "--windows", record.variant})));
  }
  VmPlan plan;
  plan.name = record.name;
  plan.variant = record.variant;
  plan.action = PlanAction::kRecreate;
  // The record counts MiB and the manifest GiB, hence the 1024: a VM of 4096 MiB under an 8 GiB
  // minimum gets 8192, while one of 16384 keeps its size.
  plan.memory_mib = std::max<std::uint64_t>(record.memory_mib, image->manifest.requirements.min_memory_gib * 1024);
  plan.vcpus = std::max<std::uint32_t>(record.cpus, image->manifest.requirements.min_vcpus);
  plan.record = record;
  // Taken as recorded, even when empty; unlike an evaluated plan, nothing is looked up from the
  // disk.
  plan.running = record.apps;
  plan.running_from_record = true;
  plan.wanted = image->manifest.apps;
  plan.changes = {"made again from its image"};
  // Must come after the lines that read the manifest, because the move empties it.
  plan.image = std::move(*image);
  return plan;
}

}  // namespace tavrel
