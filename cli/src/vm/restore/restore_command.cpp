// `vm restore`: which steps run, in which order, on which conditions.

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/core/vm_lifecycle.hpp"
#include "cli/src/vm/core/vm_select.hpp"
#include "cli/src/vm/restore/restore_command.hpp"

#include <algorithm>
#include <limits>

#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/core/vm_settings.hpp"
#include "cli/src/vm/restore/restore_guest.hpp"

namespace tavrel::vm_restore {

using grammar::Arg;
using nlohmann::json;

// Declares the options and the combinations the grammar refuses, so the run never sees --plan with
// --undo or --yes, nor --db without --undo. The VM name and the files share one repeatable
// positional, which is split later. The first text of each argument is the key the run looks it up
// by: --target is read as "maps" and --db as "dbs".
void add_restore_args(grammar::Command& restore) {
  restore
      .with_arg(Arg::positional_arg("args", "[NAME] FILE.bak...",
                                    "Optional VM name (default: your only VM), followed by one or more local .bak files "
                                    "(or .zip holding them)")
                    .with_append())
      .with_arg(Arg::option("maps", "target", "FILE=DB",
                            "The database a backup goes to: FILE=DATABASE (repeatable; default: the catalog's, else the "
                            "backup's own)")
                    .with_append()
                    .with_shown_alias("map"))
      .with_arg(Arg::flag("plan", "plan",
                          "Copy the backups into the VM and read them: the proposal (what each replaces or creates), "
                          "nothing restored")
                    .with_conflicts({"undo", "yes"}))
      .with_arg(Arg::flag("undo", "undo",
                          "Put back the site's own data of the databases a restore replaced (drop those it created)"))
      .with_arg(Arg::option("dbs", "db", "DATABASE",
                            "With --undo: only this database (repeatable; default: every restored one)")
                    .with_append()
                    .with_requires({"undo"}))
      .with_arg(Arg::flag("yes", "yes", "Really do it (without it, only the plan is shown)"));
}

// Uses the same split as the run itself, so both agree on which argument is the VM's name.
std::optional<std::string> restore_vm_name(const grammar::Matches& m) {
  const auto args = m.values("args");
  return split_restore_arguments(args).name;
}

// Checks go from cheap to costly: the VM is picked, the backups are mapped and an unconfirmed
// restore is refused before the hypervisor is asked anything. Each TAVREL_TRY returns the failure
// at once, so later steps can rely on earlier ones.
Outcome run_restore_command(const grammar::Matches& m, Output& out, const Env& env, Hypervisor& hypervisor,
                            VmRunner& runner, const std::filesystem::path& root, const LoadCatalogue& load_catalogue) {
  const bool plan = m.flag("plan"), undo = m.flag("undo"), yes = m.flag("yes");
  const auto args = m.values("args");
  const SplitArguments split = split_restore_arguments(args);
  // Only a VM made here holds databases to restore into: one only described by `vm config set`
  // is none, named or not.
  const std::string name = TAVREL_TRY(pick_vm(root, split.name));
  // A confirmation names the VM picked where the line named none, as its refusal does.
  const PickedTarget picked(split.name ? std::nullopt : std::optional<std::string>(name));
  // Loaded only after the VM is picked, so a bad name fails without reading the catalogue. Undo
  // needs it too.
  const std::vector<devkit::AppManifest> apps = load_catalogue();
  const Catalogue catalogue = apps;
  // Stays empty for an undo, which works without backup files; it is dereferenced only on paths
  // where `undo` is false.
  std::optional<RestoreMapping> mapping;
  if (!undo) {
    mapping = TAVREL_TRY(map_backups(name, split.backups, m.values("maps"), catalogue));
    if (!plan && !yes) return fail(refuse_unconfirmed_restore(*mapping));
  }
  // A VM that runs but whose Windows lost its heartbeat gets its own refusal, not "must be running".
  if (!TAVREL_TRY(vm_is_up(hypervisor, name)))
    return fail(with_next_hint(new_command_error(exit_code::kRefused, name + " must be running to restore backups"),
                               shown_command({"tavrel", "vm", "up", "--name", name})));
  // Clamps before narrowing: 5000000000 becomes 4294967295, where a bare cast would wrap to
  // 705032704.
  const auto minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      read_env_number(env, "TAVREL_VM_BOOT_MINUTES", 20), std::numeric_limits<std::uint32_t>::max()));
  const GuestCredential credential = TAVREL_TRY(kept_admin_credential(hypervisor, root, name));
  // The clock captures `runner` by reference, so `guest` must not outlive this call.
  GuestAccess guest{hypervisor, root, name, credential, minutes, &runner, [&runner] { return runner.steady_now(); }};
  json data;
  if (undo) {
    // An undo without --yes is not refused above; `yes` is handed on, and the callee deals with
    // it.
    data = TAVREL_TRY(undo_vm_restore(out, guest, catalogue, m.values("dbs"), yes));
  } else {
    // A plan copies and reads the backups just as a restore does; the two part only at the next
    // step.
    const RestoreProposal proposal = TAVREL_TRY(copy_backups_into_vm(out, guest, *mapping, catalogue));
    data = plan ? proposal_json(proposal) : TAVREL_TRY(run_vm_restore(out, guest, proposal));
  }
  return out.emit_result(data, render_restore_text(data));
}

}  // namespace tavrel::vm_restore
