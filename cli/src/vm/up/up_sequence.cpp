// `vm up` from its settings to its answer.

#include "cli/src/vm/up/up_sequence.hpp"

#include <limits>

#include "cli/src/vm/images/image_pull.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/pull_credential.hpp"
#include "cli/src/vm/images/registry_client.hpp"
#include "cli/src/vm/images/vm_images_command.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/core/vm_settings.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/vm/up/bring_up.hpp"

namespace tavrel {

std::vector<std::pair<std::string, std::string>> docker_config_env(const std::filesystem::path& credential) {
  return {{"DOCKER_CONFIG", credential.string()}};
}

UpRegistry lab_registry(const Env& env, const std::filesystem::path& config_dir, const std::filesystem::path& root,
                        RunContext& ctx, std::function<std::expected<std::string, CommandError>()> reference,
                        bool qcow2) {
  auto shared_reference = std::make_shared<std::optional<std::string>>();
  auto resolve = [reference, shared_reference]() -> std::expected<std::string, CommandError> {
    if (!*shared_reference) *shared_reference = TAVREL_TRY(reference());
    return **shared_reference;
  };
  UpRegistry registry;
  registry.fetch_credential = [&env, &config_dir, root, &ctx, resolve]() -> std::expected<std::filesystem::path, CommandError> {
    const std::string ref = TAVREL_TRY(resolve());
    return fetch_pull_credential(env, config_dir, root, ref, PortalHost{ctx.services.clock, ctx.services.http});
  };
  registry.pull_image = [&env, root, &ctx, resolve, qcow2](
                            const std::filesystem::path& docker_config, std::string_view variant,
                            const std::optional<std::string>& set,
                            const std::optional<std::filesystem::path>& key) -> std::expected<PullOutcome, CommandError> {
    PullRequest request;
    request.root = root;
    request.reference = TAVREL_TRY(resolve());
    request.key_path = key ? key->string() : std::string();
    request.variant = std::string(variant);
    request.set = set;
    request.qcow2 = qcow2;
    // A VM is made from what this pull brings: the image stays locked until the outcome goes.
    request.keep_image_lock = true;
    RegistryTools tools{ctx.services.runner, docker_config_env(docker_config), !qcow2};
    HttpRegistryBlobs blobs(ctx.services.http, env);
    BlobSource source{blobs, request.reference, docker_config.string()};
    return pull_image_disk(tools, source, request, pull_progress_target(ctx.out, ctx.services.clock));
  };
  registry.pull = [pull_image = registry.pull_image](const std::filesystem::path& docker_config, std::string_view variant,
                                                     const UpSettings& settings) -> std::expected<PulledImage, CommandError> {
    PullOutcome outcome = TAVREL_TRY(pull_image(docker_config, variant, std::nullopt, settings.key));
    return PulledImage{std::move(outcome.manifest), std::move(outcome.path), std::move(outcome.image_lock)};
  };
  return registry;
}

AdminCredential pick_guest_credential(const std::filesystem::path& root, Hypervisor& hypervisor, std::string_view name,
                                      AdminCredential fallback) {
  const auto kept = admin_password_path(root, hypervisor, name);
  std::error_code ec;
  (void)std::filesystem::status(kept, ec);
  if (!ec && std::filesystem::exists(kept, ec) && !ec) return AdminCredential::from_file(kept);
  return fallback;
}

namespace {

std::uint32_t read_boot_minutes(const Env& env) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(read_env_number(env, "TAVREL_VM_BOOT_MINUTES", 20), std::numeric_limits<std::uint32_t>::max()));
}

// The preparation, with a pull credential only when a new VM needs an image; the credential's
// folder is gone when this returns, whatever the preparation answered.
std::expected<UpPlan, CommandError> prepare_with_pull(UpRun& run, const UpSettings& settings) {
  std::optional<LoginFolder> login;
  if (needs_image_pull(run.root, settings.name, settings.variant, run.hypervisor.disk_is_qcow2()))
    login.emplace(TAVREL_TRY(run.registry.fetch_credential()));
  PullImage pull = [&](std::string_view variant) -> std::expected<PulledImage, CommandError> {
    if (!login) return fail(exit_code::kUnexpected, "the image " + std::string(variant) + " needs a pull credential");
    return run.registry.pull(login->path(), variant, settings);
  };
  return prepare_vm_up(run.out, run.hypervisor, pull, run.root, settings);
}

// The settings of `args` on this run's host, with the image-signing key when it resolves.
UpSettings up_settings_of(UpRun& run, const VmUpArgs& args) {
  auto key = resolve_vm_cosign_key(run.env, run.config_dir, run.root);
  return make_up_settings(run.env, args, key ? std::optional<std::filesystem::path>(*key) : std::nullopt, run.windows);
}

UpSeamContext seam_context_of(UpRun& run, std::uint32_t boot_minutes) {
  return UpSeamContext{run.out,    run.hypervisor, run.root,           run.config_dir, run.env,
                       run.runner, run.portal,     run.image_reference, boot_minutes};
}

}  // namespace

void finish_vm_fleet_steps(UpRun& run, std::string_view name, nlohmann::json& vm) {
  const std::uint32_t boot_minutes = read_boot_minutes(run.env);
  UpSeamContext context = seam_context_of(run, boot_minutes);
  const AdminCredential guest = pick_guest_credential(run.root, run.hypervisor, name, AdminCredential::none());
  vm["ov"] = run.seams.update_guest_fleet_agent(context, name, guest, boot_minutes);
  vm["eph"] = run.seams.ensure_vm_enrolled(context, name, guest, boot_minutes, std::nullopt);
  run.seams.ensure_site_certificate(context, name, guest, vm);
}

std::expected<nlohmann::json, CommandError> make_vm_from_image(const MakeVm& make, UpRun& run) {
  VmUpArgs args;
  args.name = make.name;
  args.windows = make.variant;
  args.memory = make.memory_gib;
  args.cpus = make.cpus;
  const UpSettings settings = up_settings_of(run, args);
  UpPlan plan = TAVREL_TRY(prepare_with_pull(run, settings));
  plan.site_users = make.kept_users;
  const std::uint32_t boot_minutes = read_boot_minutes(run.env);
  // The making is one act on the VM's files: the remake's own hold, shared.
  const VmLock held = TAVREL_TRY(lock_vm(run.root, plan.record.name));
  nlohmann::json data = TAVREL_TRY(bring_vm_up(held, run.out, run.hypervisor, run.seams, run.root, plan,
                                               make.observability, make.image_password, boot_minutes));
  record_vm_apps_from_image(run.root, plan.record.name, run.hypervisor);
  return data;
}

std::expected<std::pair<nlohmann::json, std::string>, CommandError> run_vm_up(const VmUpArgs& args, UpRun& run) {
  Hypervisor& hv = run.hypervisor;
  UpSeamContext seam_context = seam_context_of(run, 20);
  const UpSettings settings = up_settings_of(run, args);
  TAVREL_TRY_VOID(run.seams.guard_vm_repair(seam_context, settings.name, args.renew_fleet));

  const SecretsHost secrets{run.env, run.config_dir, run.root, run.portal, run.runner, run.windows};
  const VmObservability observability = TAVREL_TRY(prepare_vm_observability(secrets, run.out));

  UpPlan plan = TAVREL_TRY(prepare_with_pull(run, settings));
  const AdminCredential credential = TAVREL_TRY(vm_admin_password(secrets, hv, settings.name));
  const std::uint32_t boot_minutes = read_boot_minutes(run.env);
  seam_context.boot_minutes = boot_minutes;
  // The bring-up is one act on the VM's files: the word's own hold, shared.
  const VmLock held = TAVREL_TRY(lock_vm(run.root, plan.record.name));
  nlohmann::json data =
      TAVREL_TRY(bring_vm_up(held, run.out, hv, run.seams, run.root, plan, observability, credential, boot_minutes));
  record_vm_apps_from_image(run.root, plan.record.name, run.hypervisor);

  const AdminCredential guest = pick_guest_credential(run.root, hv, plan.record.name, credential);
  data["ov"] = run.seams.update_guest_fleet_agent(seam_context, plan.record.name, guest, boot_minutes);
  if (args.renew_fleet) TAVREL_TRY_VOID(run.seams.guard_vm_repair(seam_context, plan.record.name, args.renew_fleet));
  data["eph"] = run.seams.ensure_vm_enrolled(seam_context, plan.record.name, guest, boot_minutes, args.renew_fleet);
  run.seams.ensure_site_certificate(seam_context, plan.record.name, guest, data);
  run.seams.mark_failed_enrolment(data);
  std::string text = run.seams.up_text(data);
  return std::make_pair(std::move(data), std::move(text));
}

std::string recreate_text(const nlohmann::json& data, const std::function<std::string(const nlohmann::json&)>& up_text) {
  const bool named = data.is_object() && data.contains("name") && data["name"].is_string();
  const std::string name = named ? data["name"].get<std::string>() : "the VM";
  const nlohmann::json vm = data.is_object() && data.contains("vm") ? data["vm"] : nlohmann::json(nullptr);
  return name + " made again from its image\n" + up_text(vm);
}

}  // namespace tavrel
