// `vm config`, `vm plan`, `vm apply` and `vm recreate`: the handlers that read the VM's files,
// reach the portal and the registry where the command needs them, make the VM again through the
// up sequence, and answer.

#include "cli/src/vm/state/vm_state_command.hpp"

#include <limits>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/vm/images/vm_images_command.hpp"
#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/pull_credential.hpp"
#include "cli/src/vm/images/small_records.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/core/vm_select.hpp"
#include "cli/src/vm/core/vm_texts.hpp"
#include "cli/src/vm/core/vm_settings.hpp"
#include "cli/src/vm/state/desired_state.hpp"
#include "cli/src/vm/state/vm_apply.hpp"
#include "cli/src/vm/state/vm_plan.hpp"
#include "cli/src/vm/state/vm_recreate.hpp"
#include "cli/src/vm/up_command/up_command.hpp"
#include "cli/src/vm/up/vm_secrets.hpp"
#include "cli/src/vm/update/rollback_record.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

constexpr const char* kNameHelp = "The VM's name (default: your only VM)";

PortalHost portal_host(RunContext& ctx) { return {ctx.services.clock, ctx.services.http}; }

// The lab's lines with the person's session.
std::expected<LinesByApp, CommandError> fetch_image_lines(RunContext& ctx) {
  return fetch_image_lines(ctx.config_dir, ctx.env, portal_host(ctx));
}

std::expected<DesiredChoices, CommandError> read_set_choices(const Matches& m) {
  DesiredChoices choices;
  choices.reset = m.flag("reset");
  choices.windows = m.value("windows");
  choices.memory_gib = TAVREL_TRY(memory_gib_option(m));
  // The grammar held it to 32 bits.
  if (auto cpus = m.unsigned_value("cpus")) choices.cpus = static_cast<std::uint32_t>(*cpus);
  choices.apps = m.values("apps");
  return choices;
}

// The sources of a plan on this computer: the portal's lines, the pull credential and the image
// repository, and the run's command runner.
PlanSources plan_sources(RunContext& ctx, const std::filesystem::path& root) {
  PlanSources sources;
  sources.lines = [&ctx] { return fetch_image_lines(ctx); };
  sources.reference = [&ctx] { return vm_image_reference(ctx.env, ctx.config_dir, portal_host(ctx)); };
  sources.credential = [&ctx, root](std::string_view reference) {
    return fetch_pull_credential(ctx.env, ctx.config_dir, root, reference, portal_host(ctx));
  };
  sources.runner = &ctx.services.runner;
  return sources;
}

// The sources of an apply: the lines as a plan has them, the registry of the up run that makes
// the VM.
PlanSources apply_sources(RunContext& ctx, UpRun& run) {
  PlanSources sources;
  sources.lines = [&ctx] { return fetch_image_lines(ctx); };
  sources.reference = run.image_reference;
  sources.credential = [&run](std::string_view) { return run.registry.fetch_credential(); };
  sources.runner = &run.runner;
  return sources;
}

std::string disk_name(Hypervisor& hypervisor) { return hypervisor.disk_is_qcow2() ? "disk.qcow2" : "disk.vhdx"; }

// The pulled image, by the digest its pull recorded, against the one the portal publishes for its
// variant; no freshness when the portal cannot be asked.
void attach_freshness(VmPlan& plan, RunContext& ctx, const std::filesystem::path& root) {
  if (!plan.image) return;
  auto published = sync_vm_image_tags(ctx.config_dir, ctx.env, portal_host(ctx), {plan.variant});
  if (!published) return;
  for (const DevvmImage& image : *published) {
    if (image.variant == plan.variant) {
      plan.freshness =
          compare_with_published_image(*plan.image, read_pulled_image_digest(root, plan.variant), image);
      return;
    }
  }
  ImageFreshness unknown;
  unknown.why = "the portal did not answer for " + plan.variant;
  plan.freshness = unknown;
}

}  // namespace

Command vm_config_command() {
  Command config("config", "What a VM should be: its applications one by one, memory, CPUs, Windows variant (kept on this PC)");
  config.with_subcommand(Command("show", "A VM's wanted state, what it runs and the versions the catalog offers")
                             .with_arg(Arg::positional_arg("name", "NAME", kNameHelp)));
  config.with_subcommand(
      Command("set", "Choose what a VM should be; `tavrel vm plan` shows the difference, `tavrel vm apply` makes it")
          .with_arg(Arg::positional_arg("name", "NAME",
                                        "The VM's name (default: your only VM; a new name describes a VM `apply` creates)"))
          .with_arg(Arg::option("apps", "app", "APP=VERSION|next|release|off",
                                "An application at a version of the catalog, on a line (next, release) or off to leave "
                                "it out (repeatable)")
                        .with_append())
          .with_arg(Arg::option("memory", "memory", "GIB", "Memory in GiB").with_type(grammar::ValueType::kUnsigned))
          .with_arg(cpus_option("Virtual CPUs"))
          .with_arg(Arg::option("windows", "windows", "VARIANT", "The image variant"))
          .with_arg(Arg::flag("reset", "reset", "Forget the earlier choices first (the VM as it is)")));
  return std::move(config.requiring_subcommand());
}

Command vm_plan_command() {
  return Command("plan",
                 "The difference between what a VM runs and what its config wants, and what apply would do (changes nothing)")
      .with_long_about(
          "The difference between what a VM runs and what its config wants, and what apply would do (changes "
          "nothing)\n\nOffline: when the pulled image does not carry the wanted applications and versions, it names the "
          "image built for that set (needs_image) without asking the registry; --check-registry asks it (with the "
          "one-day pull login): there, apply pulls it; not there, it says which to build. --app plans a choice over "
          "the config without saving it (`tavrel vm config set` keeps it).")
      .with_arg(Arg::positional_arg("name", "NAME", kNameHelp))
      .with_arg(Arg::option("apps", "app", "APP=VERSION|off",
                            "An application at a version, or off: planned over the config, never saved (repeatable)")
                    .with_append())
      .with_arg(Arg::flag("check_registry", "check-registry",
                          "Ask the registry whether the image of the wanted set exists (a one-day pull login from the "
                          "portal)"));
}

Command vm_apply_command() {
  return Command("apply", "Make a VM what its config wants: create it, or make it again from the pulled image (asks for --yes)")
      .with_long_about(
          "Make a VM what its config wants: create it, or make it again from the pulled image (asks for --yes)\n\nA "
          "change of applications, memory, CPUs or variant makes the VM again from the pulled image of its variant, "
          "which must carry exactly the wanted applications and versions; the site users keep their passwords, what "
          "was written inside the VM is lost. When the registry has the image of that set it pulls it first; without "
          "such an image it refuses and says which image is needed.")
      .with_arg(Arg::positional_arg("name", "NAME", kNameHelp))
      .with_arg(Arg::flag("yes", "yes", "Really do it (`tavrel vm plan` first)"));
}

Outcome run_vm_config(const Matches& config, VmContext& vm) {
  RunContext& ctx = vm.run;
  auto [word, sub] = TAVREL_TRY(matched_subcommand(config));
  if (word != "show" && word != "set") return fail(unknown_subcommand(word));
  const bool set = word == "set";
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  const std::optional<std::string> given = sub->value("name");
  std::string name;
  if (set && given && is_vm_name(*given)) {
    name = *given;
  } else {
    name = TAVREL_TRY(pick_described_vm(root, given));
  }
  DesiredChoices choices;
  if (set) choices = TAVREL_TRY(read_set_choices(*sub));

  std::variant<OfferedVersions, std::string> catalog;
  if (auto lines = fetch_image_lines(ctx)) {
    catalog = offered_from_lines(*lines);
  } else {
    catalog = lines.error().message;
  }
  // A change is read, merged and written under the VM's lock, so that a second `config set` or
  // a running `apply` never loses its choice to this one.
  std::optional<VmLock> held;
  if (set) held.emplace(TAVREL_TRY(vm.lock(name)));
  DesiredState desired = TAVREL_TRY(read_desired_state(root, name)).value_or(DesiredState{});
  if (set) {
    const auto* offered = std::get_if<OfferedVersions>(&catalog);
    desired = TAVREL_TRY(merge_desired_choices(desired, choices, offered));
    TAVREL_TRY_VOID(write_desired_state(*held, desired, root));
  }
  record_vm_apps_from_image(root, name, vm.hypervisor);
  const auto record = read_vm_record(root, name);
  const nlohmann::json report = desired_state_report(root, name, desired, record, catalog);
  return ctx.out.emit_result(report, render_desired_state_text(report));
}

Outcome run_vm_plan(const Matches& m, VmContext& vm) {
  RunContext& ctx = vm.run;
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  const std::string name = TAVREL_TRY(pick_described_vm(root, m.value("name")));
  const std::vector<std::string> apps = m.values("apps");
  VmPlan plan =
      TAVREL_TRY(build_vm_plan(root, name, apps, m.flag("check_registry"), vm.hypervisor, plan_sources(ctx, root)));
  // The plan only asked whether the set image exists: the throwaway login goes now.
  std::optional<LoginFolder> login;
  if (plan.credential) login.emplace(*plan.credential);
  attach_freshness(plan, ctx, root);
  const nlohmann::json data = plan_result_json(plan, apps);
  return ctx.out.emit_result(data, render_plan_text(data));
}

Outcome run_vm_apply(const Matches& m, VmContext& vm) {
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  UpRun run = up_run_for(vm, root);
  return run_vm_apply_over(m, vm, run);
}

Outcome run_vm_apply_over(const Matches& m, VmContext& vm, UpRun& run) {
  RunContext& ctx = vm.run;
  const std::filesystem::path& root = run.root;
  const std::string name = TAVREL_TRY(pick_described_vm(root, m.value("name")));
  const bool yes = m.flag("yes");
  VmPlan plan = TAVREL_TRY(build_vm_plan(root, name, {}, yes, vm.hypervisor, apply_sources(ctx, run)));
  // The login the registry check used goes before the gate, on every path.
  std::optional<LoginFolder> login;
  if (plan.credential) login.emplace(*plan.credential);
  // Making a recorded VM again would drop the checkpoint an unfinished update needs: refused
  // before anything is pulled or removed.
  const bool remakes = plan.action == PlanAction::kRecreate || plan.action == PlanAction::kNeedsPull;
  if (yes && plan.record && remakes) TAVREL_TRY(detect_unfinished_update(vm.hypervisor, root, name, false, plan.record->apps));
  // The registry holds the image of the wanted set: pull it with that login, then plan again
  // over it.
  if (yes && plan.action == PlanAction::kNeedsPull && plan.set && plan.set->status == RegistryStatus::kFound &&
      plan.credential) {
    const auto key = TAVREL_TRY(resolve_vm_cosign_key(run.env, run.config_dir, root));
    const std::string disk = disk_name(vm.hypervisor);
    run.out.emit_progress(name, "vm.pulling", 0, 6, std::nullopt, {{"variant", plan.variant}, {"disk", disk}},
                          "pulling " + plan.set->tag + " (" + disk + ")");
    (void)TAVREL_TRY(run.registry.pull_image(*plan.credential, plan.variant, plan.set->hash, key));
    plan = evaluate_vm_plan(root, name, plan.desired, vm.hypervisor);
  }
  login.reset();
  plan.credential.reset();
  const bool go_on = TAVREL_TRY(gate_vm_apply(plan, yes));
  nlohmann::json data;
  if (!go_on) {
    data = nlohmann::json{{"applied", false}, {"plan", plan_to_json(plan)}};
  } else {
    const SecretsHost secrets{run.env, run.config_dir, root, run.portal, run.runner, run.windows};
    const VmObservability observability = TAVREL_TRY(prepare_vm_observability(secrets, run.out));
    // The VM is made again: the image's own password, never a kept file.
    const AdminCredential password = TAVREL_TRY(vault_vm_admin_password(secrets, vm.hypervisor));
    const MakeVmStep make = [&](const MadeVm& made) {
      return make_vm_from_image(
          MakeVm{made.name, made.variant, made.memory_gib, made.cpus, made.kept_users, observability, password}, run);
    };
    data = TAVREL_TRY(apply_vm_plan(run.out, vm.hypervisor, root, plan, read_vm_margin_mib(run.env), make));
    if (data["applied"] == true) finish_vm_fleet_steps(run, name, data["vm"]);
  }
  run.seams.mark_failed_enrolment(data);
  return ctx.out.emit_result(data, apply_text(data, render_plan_text, run.seams.up_text));
}

Outcome run_vm_recreate(const Matches& m, VmContext& vm) {
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  UpRun run = up_run_for(vm, root);
  return run_vm_recreate_over(m, vm, run);
}

namespace {

// Pulls the image the VM is made again from: its applications' set when the registry has it,
// else the variant's current image; "vm.pulling" first. The pull's report with its tag.
std::expected<nlohmann::json, CommandError> pull_recreate_image(UpRun& run, const VmRecord& record,
                                                                const std::filesystem::path& docker_config,
                                                                const std::filesystem::path& key) {
  const bool qcow2 = run.hypervisor.disk_is_qcow2();
  const std::string disk = disk_name(run.hypervisor);
  run.out.emit_progress(record.name, "vm.pulling", 0, 6, std::nullopt, {{"variant", record.variant}, {"disk", disk}},
                        "checking the image " + record.variant + " (" + disk + ") and pulling it when it changed");
  std::optional<std::string> set;
  if (!record.apps.empty()) {
    const std::string hash = compute_app_set_hash(record.apps);
    // A lookup that fails only means the variant's image is pulled.
    if (auto reference = run.image_reference ? run.image_reference() : std::expected<std::string, CommandError>()) {
      const AppSetCheck check = find_set_image(run.runner, docker_config_env(docker_config), *reference, record.variant, hash);
      if (check.status == RegistryStatus::kFound) set = hash;
    }
  }
  const PullOutcome pulled = TAVREL_TRY(run.registry.pull_image(docker_config, record.variant, set, key));
  return ensure_image_pulled(pulled, record.variant, set, qcow2).data;
}

}  // namespace

Outcome run_vm_recreate_over(const Matches& m, VmContext& vm, UpRun& run) {
  const std::filesystem::path& root = run.root;
  const std::string name = TAVREL_TRY(pick_vm(root, m.value("name")));
  // A confirmation names the VM picked where the line named none, as its refusal does.
  const PickedTarget picked(m.value("name") ? std::nullopt : std::optional<std::string>(name));
  const VmRecord record = TAVREL_TRY(confirm_vm_recreate(vm.hypervisor, root, name, m.flag("yes")));
  const auto key = TAVREL_TRY(resolve_vm_cosign_key(run.env, run.config_dir, root));
  nlohmann::json data;
  {
    // The pull credential lives until the VM is made again, on every path.
    LoginFolder login(TAVREL_TRY(run.registry.fetch_credential()));
    const SecretsHost secrets{run.env, run.config_dir, root, run.portal, run.runner, run.windows};
    const VmObservability observability = TAVREL_TRY(prepare_vm_observability(secrets, run.out));
    const AdminCredential password = TAVREL_TRY(vault_vm_admin_password(secrets, vm.hypervisor));
    nlohmann::json image = TAVREL_TRY(pull_recreate_image(run, record, login.path(), key));
    const VmPlan plan = TAVREL_TRY(plan_recreate_from_image(root, record, vm.hypervisor));
    const MakeVmStep make = [&](const MadeVm& made) {
      return make_vm_from_image(
          MakeVm{made.name, made.variant, made.memory_gib, made.cpus, made.kept_users, observability, password}, run);
    };
    nlohmann::json applied = TAVREL_TRY(apply_vm_plan(run.out, vm.hypervisor, root, plan, read_vm_margin_mib(run.env), make));
    data = nlohmann::json{{"name", record.name},
                          {"recreated", true},
                          {"image", std::move(image)},
                          {"plan", applied.value("plan", nlohmann::json(nullptr))},
                          {"vm", applied.value("vm", nlohmann::json(nullptr))},
                          {"loses", kRecreateLoses},
                          {"keeps", kRecreateKeeps}};
  }
  if (data["vm"].is_object()) finish_vm_fleet_steps(run, record.name, data["vm"]);
  run.seams.mark_failed_enrolment(data);
  return vm.out().emit_result(data, recreate_text(data, run.seams.up_text));
}

}  // namespace tavrel
