// The `vm` front: one row per subcommand (its help, its arguments, its handler). A family serves
// its word by filling the row's argument builder and handler; until then the word accepts any
// words and answers "not available".

#include "cli/src/vm/front/vm_command.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/vm/images/vm_images_command.hpp"
#include "cli/src/services/site/trust_stores.hpp"
#include "cli/src/vm/front/vm_connect.hpp"
#include "cli/src/vm/front/vm_manage.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/core/vm_select.hpp"
#include "cli/src/vm/up/up_args.hpp"
#include "cli/src/vm/up_command/up_command.hpp"
#include "cli/src/vm/db/vm_db.hpp"
#include "cli/src/vm/restore/restore_command.hpp"
#include "cli/src/vm/state/vm_recreate.hpp"
#include "cli/src/vm/state/vm_state_command.hpp"
#include "cli/src/vm/update/vm_update_command.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

using VmHandler = Outcome (*)(const Matches& sub, VmContext& vm);
using ArgsBuilder = void (*)(Command& sub);
// The VM a word's line works on throughout, whose lock the front holds around the handler; none
// when it changes none (or names none the handler would take: it refuses in its own words). A
// write of a VM's state takes the lock itself, held or not; this holds it for the whole run.
using ChangedVm = std::optional<std::string> (*)(const Matches& sub, const std::filesystem::path& root);

struct VmWord {
  const char* word;
  const char* about;
  // The paragraph the long help adds after the short help; null when it has none.
  const char* more;
  // The word's arguments (or its own subcommands); null while its family is not built.
  ArgsBuilder add_args;
  // The word's handler; null while its family is not built.
  VmHandler run;
  // `config` and `db` need a subcommand of their own and answer with their help without one.
  bool needs_subcommand = false;
  // Null for the words whose every step is one write at most (each takes the lock itself).
  ChangedVm changes = nullptr;
};

constexpr const char* kNameHelp = "The VM's name (default: your only VM)";

void optional_name(Command& sub) { sub.with_arg(Arg::positional_arg("name", "NAME", kNameHelp)); }

void add_prune_args(Command& sub) {
  sub.with_arg(Arg::option("windows", "windows", "VARIANT", "The image variant").with_default("ws2025-core"));
}

void add_lines_args(Command& sub) {
  optional_name(sub);
  sub.with_arg(Arg::option("apps", "app", "APP", "Only this application (repeatable)").with_append());
}

// The desired-state words build their whole subcommand and run over the run context.
void add_config_args(Command& sub) {
  sub = vm_config_command();
  sub.requiring_subcommand();
}
void add_plan_args(Command& sub) { sub = vm_plan_command(); }
void add_apply_args(Command& sub) { sub = vm_apply_command(); }
void add_recreate_args(Command& sub) { sub = vm_recreate_command(); }

// The update words run over the VM folders' root.
template <Outcome (*Handler)(const Matches&, VmUpdateCall&)>
Outcome run_update_word(const Matches& sub, VmContext& vm) {
  auto root = TAVREL_TRY(vm.require_root());
  VmUpdateCall call{vm.run, vm.hypervisor, std::move(root)};
  return Handler(sub, call);
}

// `vm lines` asks the fleet agent of a running VM what it really runs before it compares.
Outcome run_lines(const Matches& sub, VmContext& vm) {
  return run_vm_lines(sub, vm, [&vm](const std::filesystem::path& root, const std::string& name) {
    VmUpdateCall call{vm.run, vm.hypervisor, root};
    refresh_running_versions(call, name);
  });
}

Outcome run_restore(const Matches& sub, VmContext& vm) {
  const auto root = TAVREL_TRY(vm.require_root());
  // The portal's catalogue, as every run that maps work to apps reads it: a database or backup
  // pattern it added since this build is the one the backups go to.
  RunContext& run = vm.run;
  const auto load = [&run] {
    return load_app_catalog(run.out, run.env,
                            portal_catalog_fetch(run.config_dir, run.env, run.services.clock, run.services.http))
        .apps;
  };
  return vm_restore::run_restore_command(sub, vm.out(), vm.env(), vm.hypervisor, vm.vm_runner, root, load);
}

Outcome run_db(const Matches& sub, VmContext& vm) {
  const auto root = TAVREL_TRY(vm.require_root());
  return vm_db::run_vm_db_command(sub, vm.out(), vm.env(), vm.hypervisor, vm.run.services.clock, root);
}

void add_no_args(Command&) {}

// The named VM, else the only one recorded or described, as the update, state, restore and db
// words choose it.
std::optional<std::string> named_or_described(const std::optional<std::string>& name, const std::filesystem::path& root) {
  if (name) return name;
  auto only = pick_described_vm(root, std::nullopt);
  return only ? std::optional<std::string>(*only) : std::nullopt;
}

std::optional<std::string> changed_by_up(const Matches& sub, const std::filesystem::path&) {
  if (auto name = sub.value("name")) return name;
  return "tavrel-" + sub.value("windows").value_or("ws2025-core");
}
std::optional<std::string> changed_by_stop(const Matches& sub, const std::filesystem::path&) {
  if (auto name = sub.value("name")) return name;
  return sub.value("vm");
}
std::optional<std::string> changed_by_rm(const Matches& sub, const std::filesystem::path&) { return sub.value("name"); }
// The named VM, else the only one recorded, as `recreate`, `checkpoint`, `restore`, `update` and
// `rollback` choose it.
std::optional<std::string> named_or_recorded(const std::optional<std::string>& name, const std::filesystem::path& root) {
  if (name) return name;
  auto only = pick_vm(root, std::nullopt);
  return only ? std::optional<std::string>(*only) : std::nullopt;
}
std::optional<std::string> changed_recorded(const Matches& sub, const std::filesystem::path& root) {
  return named_or_recorded(sub.value("name"), root);
}
std::optional<std::string> changed_named(const Matches& sub, const std::filesystem::path& root) {
  return named_or_described(sub.value("name"), root);
}
std::optional<std::string> changed_by_restore(const Matches& sub, const std::filesystem::path& root) {
  return named_or_recorded(vm_restore::restore_vm_name(sub), root);
}
std::optional<std::string> changed_by_db(const Matches& sub, const std::filesystem::path& root) {
  const vm_db::DbChange change = vm_db::vm_db_change(sub);
  if (!change.changes) return std::nullopt;
  return named_or_described(change.name, root);
}

// `vm rm` with the step that takes the VM's site authority out of this user's trust stores (the
// handler has made sure of the root before it calls the step).
nlohmann::json forget_site_ca(VmContext& vm, std::string_view name) {
  return forget_site_certificate(site_ca_trust_target(vm.hypervisor.kind(), vm.env(), vm.run.services.runner),
                                 *vm.root, vm.hypervisor, name);
}

Outcome run_vm_rm(const Matches& m, VmContext& vm) { return run_vm_rm_with(m, vm, forget_site_ca); }

// The rows, in the order `vm --help` lists them.
const VmWord kVmWords[] = {
    {"pull", "Download the image's disk for this machine's hypervisor",
     "The vhdx on Windows (Hyper-V), the qcow2 on Linux (libvirt), into your cache directory, after its signature "
     "verifies (cosign) and checked against its digest; skipped when it is already there. Uses oras and cosign with a "
     "one-day pull login the portal makes for you; without one it stops and says why.",
     add_pull_args, run_vm_pull},
    {"up", "Create (or start) a local Windows VM running the Tavrel site",
     "Checks this PC's memory first, creates an overlay on the pulled image, starts the VM, waits for Windows, rotates "
     "its Administrator password at the first up (kept only on this PC), then labels its logs for the lab (owner: "
     "you), gives the site's users passwords of this PC and says how to open the site.",
     add_vm_up_args, run_vm_up_command, false, changed_by_up},
    {"list", "Your local VMs, their state and address", nullptr, add_no_args, run_vm_list},
    {"users", "The users of a VM's site and their passwords (kept only on this PC)",
     "Synthetic users of the VM's own data, with the passwords its first up gave them: sign in to the site as the "
     "first one (administrator of every instance); the others are for role tests (a blocked one is refused).",
     add_users_args, run_vm_users},
    {"connect", "Open Remote Desktop (credentials filled in) or a PowerShell session on a VM",
     "--rdp (default): Windows saves the VM's Administrator credential (Credential Manager) and starts mstsc; Linux starts "
     "xfreerdp3 or xfreerdp (the password on its stdin), else remmina. --powershell: ssh into the VM, with this "
     "device's key when `tavrel vm up` installed it, else ssh asks for the password. The password is the one `up` made "
     "and kept on this PC; it is never shown. --print shows what would run and starts nothing.",
     add_connect_args, run_vm_connect},
    {"stop", "Shut a VM down", nullptr, add_stop_args, run_vm_stop, false, changed_by_stop},
    {"rm", "Remove a VM and its overlay (the pulled image stays)", nullptr, add_rm_args, run_vm_rm, false, changed_by_rm},
    {"prune", "Remove a pulled image no VM is made from (its disks, partial downloads and manifest)",
     "Frees the tens of GB `tavrel vm pull` downloaded, once `tavrel vm rm` removed the VMs made from it. While a VM "
     "is made from it, only the older disks no VM is made from go. `tavrel vm pull` brings it back.",
     add_prune_args, run_vm_prune},
    {"config", "What a VM should be: its applications one by one, memory, CPUs, Windows variant (kept on this PC)",
     nullptr, add_config_args, run_vm_config, true},
    {"plan",
     "The difference between what a VM runs and what its config wants, and what apply would do (changes nothing)",
     "Offline: when the pulled image does not carry the wanted applications and versions, it names the image built for "
     "that set (needs_image) without asking the registry; --check-registry asks it (with the one-day pull login): "
     "there, apply pulls it; not there, it says which to build. --app plans a choice over the config without saving it "
     "(`tavrel vm config set` keeps it).",
     add_plan_args, run_vm_plan},
    {"lines", "The builds each application has on the lab's lines, against what the VM runs",
     "Per application: what the VM runs, the newest build of `next` and `release` (version and age) and the latest "
     "release. Choose one with `tavrel vm config set --app APP=next`.",
     add_lines_args, run_lines},
    {"update", "Update applications of a running VM in place (data, users and configuration kept; asks for --yes)",
     "Each chosen application goes to the newest build of its line (the config's `--app APP=next|release`, else the "
     "line it runs on) or to the version chosen. A checkpoint of the VM is taken first (the way back, `tavrel vm "
     "rollback`; refused when the disk has not the room for it), the VM's request in the ov fleet changes, the ov agent "
     "installs, and each application is checked. Needs a VM enrolled in the fleet (`tavrel vm up`). Exits non-zero "
     "when an application failed and says which.",
     add_update_args, run_update_word<run_vm_update_words>, false, changed_recorded},
    {"rollback",
     "Bring back the checkpoint the latest update took: the whole VM as it was before it (asks for --yes)",
     "`tavrel vm update` takes a checkpoint of the VM before it changes anything; this restores it (the VM turned off "
     "and started again), tells the ov fleet the previous versions and deletes the checkpoint. Everything done on the "
     "site since the update is lost, data included.",
     add_rollback_args, run_update_word<run_vm_rollback_command>, false, changed_recorded},
    {"checkpoint", "Take a checkpoint of a VM now, the way back `vm rollback` brings (asks for --yes)",
     "The whole VM as it is now (a production checkpoint on Hyper-V, a qcow2 snapshot on libvirt). It replaces the "
     "VM's earlier checkpoint of ours (one per VM); refused over the checkpoint of an update that did not finish.",
     add_checkpoint_args, run_update_word<run_vm_checkpoint_command>, false, changed_recorded},
    {"apply",
     "Make a VM what its config wants: create it, or make it again from the pulled image (asks for --yes)",
     "A change of applications, memory, CPUs or variant makes the VM again from the pulled image of its variant, which "
     "must carry exactly the wanted applications and versions; the site users keep their passwords, what was written "
     "inside the VM is lost. When the registry has the image of that set it pulls it first; without such an image it "
     "refuses and says which image is needed.",
     add_apply_args, run_vm_apply, false, changed_named},
    {"recreate",
     "Make a VM again from its image, its site back to the image's sample data and test users (asks for --yes)",
     "The repair of a site nothing else fixes: the image is pulled first when the registry has a newer one (the image "
     "of the VM's applications' set when it is there, else the variant's), then the VM is removed and made again from "
     "it as `apply` does (memory checked first, name, size, config and site users' passwords kept). What was written "
     "inside the VM is lost. Refused while an update of the VM did not finish (continue it or roll it back first).",
     add_recreate_args, run_vm_recreate, false, changed_recorded},
    {"restore",
     "Restore your own SQL Server backups (.bak, or .zip holding them) into a running VM (asks for --yes)",
     "Each backup goes to the site database the catalog matches (file name, else its own header), or to a new "
     "database of its own name (--target FILE=DB to choose). --plan copies them in and reads them first. A restore "
     "point is kept of each replaced database (--undo puts it back); the services that use them are restarted, "
     "replication removed, orphan users repaired, your dev logins given the databases, and the apps checked.",
     vm_restore::add_restore_args, run_restore, false, changed_by_restore},
    {"db", "The databases of a VM's SQL Server: list them, read tables and rows, and your own login there",
     "Read in the guest as its Administrator (nothing written for ls, tables and rows). `connect` makes your own SQL "
     "login once (db_owner of the site's databases, not sysadmin), its password kept on this PC as the VM's other "
     "passwords, and prints ready-to-paste connection strings.",
     vm_db::add_vm_db_grammar, run_db, true, changed_by_db},
};

const VmWord* find_word(std::string_view word) {
  for (const VmWord& row : kVmWords) {
    if (word == row.word) return &row;
  }
  return nullptr;
}

}  // namespace

void add_vm_grammar(Command& vm) {
  for (const VmWord& row : kVmWords) {
    Command sub(row.word, row.about);
    if (row.more) sub.with_long_about(std::string(row.about) + "\n\n" + row.more);
    if (row.needs_subcommand) sub.requiring_subcommand();
    if (row.add_args) {
      row.add_args(sub);
    } else {
      sub.as_placeholder();
    }
    vm.with_subcommand(std::move(sub));
  }
}

Outcome run_vm_command(const CommandCall& call, VmContext& vm) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(call.matches));
  const VmWord* row = find_word(word);
  if (!row) return std::unexpected(unknown_subcommand(word));
  if (!row->run) return not_available(call, vm.run);
  // One run per VM at a time: a word whose steps must not interleave with another run's holds
  // its VM from the start, so that a second one waits a short while, then gives up before it has
  // looked at (or touched) anything. Every write of a VM's state takes the lock in any case.
  std::optional<VmLock> lock;
  if (row->changes && vm.root) {
    if (auto name = row->changes(*sub, *vm.root); name && is_vm_name(*name))
      lock.emplace(TAVREL_TRY(lock_vm(*vm.root, *name, vm.lock_wait)));
  }
  return row->run(*sub, vm);
}

Outcome run_vm_family(const CommandCall& call, RunContext& ctx) {
  SystemVmRunner runner(ctx.services.runner, ctx.services.clock);
  std::unique_ptr<Hypervisor> hypervisor = select_hypervisor(kHostIsWindows, ctx.env, runner);
  VmContext vm{ctx, vm_root_dir(kHostIsWindows, ctx.env), runner, *hypervisor};
  return run_vm_command(call, vm);
}

}  // namespace tavrel
