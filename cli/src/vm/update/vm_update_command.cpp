// The handlers of `vm checkpoint`, `vm rollback` and `vm update`: the VM chosen, its target made,
// the neighbours plugged in, the result printed.

#include "cli/src/base/host/clock.hpp"
#include "cli/src/vm/core/vm_select.hpp"
#include "cli/src/vm/core/vm_settings.hpp"
#include "cli/src/vm/update/vm_update_command.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/site/site_cert_step.hpp"
#include "cli/src/services/site/site_check.hpp"
#include "cli/src/services/site/site_data.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/vm/up/up_shared.hpp"
#include "cli/src/vm/up/vm_secrets.hpp"
#include "cli/src/vm/update/fleet_portal.hpp"
#include "cli/src/vm/update/guest_agent.hpp"
#include "cli/src/vm/update/update.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace tavrel {

namespace {

using grammar::Arg;
using grammar::Matches;

// The site after the VM runs again: the HTTPS probe and the certificate step of the site family.
class RunSite final : public SitePort {
 public:
  RunSite(VmUpdateCall& call, std::int64_t now) : call_(call), now_(now) {}
  SiteCheck probe_site(const VmUpdateTarget& vm) override {
    return probe_site_https(vm.hypervisor, vm.root, vm.name, Tristate::kYes);
  }
  void ensure_vm_site(Output& out, const VmUpdateTarget& vm, nlohmann::json& result) override {
    SiteCertContext ctx{out,     vm.hypervisor, call_.run.services.runner, call_.run.env, vm.root, vm.name,
                        vm.credential, vm.boot_minutes, now_};
    tavrel::ensure_vm_site(ctx, result);
  }

 private:
  VmUpdateCall& call_;
  std::int64_t now_;
};

// The time of a checkpoint, an update or a rollback: the system's clock (the run's), read once.
std::int64_t now_of(VmUpdateCall& call) { return static_cast<std::int64_t>(call.run.services.clock.unix_seconds()); }

std::expected<VmUpdateTarget, CommandError> target_named(VmUpdateCall& call, const std::string& name, bool guest) {
  GuestCredential credential = GuestCredential::none();
  if (guest && call.hypervisor.guest_needs_admin_password()) {
    SecretsHost host{call.run.env, call.run.config_dir, call.root,
                     PortalHost{call.run.services.clock, call.run.services.http}, call.run.services.runner,
                     kHostIsWindows};
    credential = TAVREL_TRY(vm_admin_password(host, call.hypervisor, name));
  }
  // A wait longer than the guest calls can carry is their longest, never a wrapped-round short one.
  const auto minutes = std::min<std::uint64_t>(read_env_number(call.run.env, "TAVREL_VM_BOOT_MINUTES", 20),
                                               std::numeric_limits<std::uint32_t>::max());
  const auto margin = margin_mib_of(call.run.env.get("TAVREL_VM_MARGIN_GB"));
  return VmUpdateTarget{call.hypervisor, call.root, name, credential, static_cast<std::uint32_t>(minutes), margin};
}

// The person's portal client and the fleet over it, made only when a command really changes something.
struct FleetOnDemand {
  VmUpdateCall& call;
  std::optional<PortalClient> client;
  std::unique_ptr<PortalFleet> fleet;

  std::expected<FleetPort*, CommandError> operator()() {
    if (!fleet) {
      client = TAVREL_TRY(portal_client(call.run.config_dir, call.run.env,
                                        PortalHost{call.run.services.clock, call.run.services.http}));
      eph::EnrolAccess access{call.run.out, call.hypervisor, call.root, call.run.config_dir, call.run.env,
                              call.run.services.clock, call.run.services.http, nullptr};
      fleet = std::make_unique<PortalFleet>(std::move(access), *client);
    }
    return fleet.get();
  }
};

}  // namespace

void add_checkpoint_args(grammar::Command& command) {
  command.with_arg(Arg::positional_arg("name", "NAME", "The VM's name (default: your only VM)"))
      .with_arg(Arg::flag("yes", "yes", "Really do it (the earlier checkpoint, if any, is deleted)"));
}

void add_rollback_args(grammar::Command& command) {
  command.with_arg(Arg::positional_arg("name", "NAME", "The VM's name (default: your only VM)"))
      .with_arg(Arg::flag("yes", "yes", "Really do it (what was done on the site since the update is lost)"));
}

void add_update_args(grammar::Command& command) {
  command.with_arg(Arg::positional_arg("name", "NAME", "The VM's name (default: your only VM)"))
      .with_arg(Arg::option("apps", "app", "APP", "Update this application (repeatable)").with_append())
      .with_arg(Arg::flag("all", "all", "Update every application that has a newer build of its line")
                    .with_conflicts({"apps"}))
      .with_arg(Arg::flag("continue", "continue",
                          "Finish an update that did not finish, reusing its checkpoint (alone: the versions it asked for)"))
      .with_arg(Arg::flag("reinstall", "reinstall",
                          "Install the named applications again at the version they run (the repair of one whose "
                          "service is gone or whose page answers 5xx, as `tavrel doctor` says)")
                    .with_requires({"apps"})
                    .with_conflicts({"all", "continue"}))
      .with_arg(Arg::flag("yes", "yes", "Really do it (without it, the changes are only listed)"));
}

Outcome run_vm_checkpoint_command(const Matches& sub, VmUpdateCall& call) {
  // Only a VM made here has a disk to keep: one that `vm config set` only describes is none.
  const std::string name = TAVREL_TRY(pick_vm(call.root, sub.value("name")));
  // A confirmation names the VM picked where the line named none, as its refusal does.
  const PickedTarget picked(sub.value("name") ? std::nullopt : std::optional<std::string>(name));
  CommandResult result =
      TAVREL_TRY(take_vm_checkpoint(call.run.out, call.hypervisor, call.root, name, sub.flag("yes"), now_of(call)));
  return call.run.out.emit_result(result.data, result.text);
}

Outcome run_vm_rollback_command(const Matches& sub, VmUpdateCall& call) {
  // The guard and the state check come before the administrator password is sought (Vault may
  // be asked): the guest is opened only for a rollback they let through.
  // Only a VM made here has a checkpoint to go back to: one only described has none.
  const std::string name = TAVREL_TRY(pick_vm(call.root, sub.value("name")));
  // A confirmation names the VM picked where the line named none, as its refusal does.
  const PickedTarget picked(sub.value("name") ? std::nullopt : std::optional<std::string>(name));
  const VmUpdateTarget vm = TAVREL_TRY(target_named(call, name, false));
  const std::int64_t now = now_of(call);
  RunSite site(call, now);
  GuestAgent agent;
  RollbackWorld world{call.run.out, site, agent, now};
  FleetOnDemand fleet{call, std::nullopt, nullptr};
  auto open_guest = [&]() -> std::expected<GuestCredential, CommandError> {
    return TAVREL_TRY(target_named(call, vm.name, true)).credential;
  };
  CommandResult result = TAVREL_TRY(run_vm_rollback(world, vm, sub.flag("yes"), std::ref(fleet), open_guest));
  return call.run.out.emit_result(result.data, result.text);
}

Outcome run_vm_update_words(const Matches& sub, VmUpdateCall& call) {
  UpdateArgs args{sub.values("apps"), sub.flag("all"), sub.flag("continue"), sub.flag("reinstall"), sub.flag("yes")};
  // Only a VM made here is updated: a desired state alone describes a VM that does not run yet.
  // Nothing named, a VM outside the fleet or one that is off is refused before the password is
  // sought (Vault may be asked).
  const std::string name = TAVREL_TRY(pick_vm(call.root, sub.value("name")));
  // A confirmation names the VM picked where the line named none, as its refusal does.
  const PickedTarget picked(sub.value("name") ? std::nullopt : std::optional<std::string>(name));
  TAVREL_TRY_VOID(refuse_update_before_password(call.hypervisor, call.root, name, args));
  const VmUpdateTarget vm = TAVREL_TRY(target_named(call, name, true));
  const std::int64_t now = now_of(call);
  RunSite site(call, now);
  GuestAgent agent;
  FleetOnDemand fleet{call, std::nullopt, nullptr};
  std::optional<PortalClient> lines_client;
  UpdateWorld world{call.run.out,
                    site,
                    agent,
                    std::ref(fleet),
                    [&]() -> std::expected<LinesByApp, CommandError> {
                      return fetch_image_lines(call.run.config_dir, call.run.env,
                                               PortalHost{call.run.services.clock, call.run.services.http});
                    },
                    devkit::builtin_app_catalog(),
                    now};
  CommandResult result = TAVREL_TRY(run_vm_update_command(world, vm, args));
  return call.run.out.emit_result(result.data, result.text);
}

void refresh_running_versions(VmUpdateCall& call, std::string_view name) {
  auto status = call.hypervisor.status(name);
  if (!status || !status->running || status->responding == Tristate::kNo) return;
  auto vm = target_named(call, std::string(name), true);
  if (!vm) return;
  GuestAgent agent;
  (void)agent.refresh_recorded_versions(*vm);
}

}  // namespace tavrel
