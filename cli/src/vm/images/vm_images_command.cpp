// `vm pull`, `vm prune` and `vm lines`: the handlers that sequence the image pieces and answer;
// the applications of a VM record filled from its image, and the enrolment gate.

#include "cli/src/vm/images/vm_images_command.hpp"

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/vm/images/image_pull.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/pull_credential.hpp"
#include "cli/src/vm/images/registry_client.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/core/vm_select.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/text/time.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

std::expected<std::string, CommandError> vm_image_reference(RunContext& ctx, PortalHost host) {
  return vm_image_reference(ctx.env, ctx.config_dir, host);
}

ProgressTarget pull_progress_target(Output& out, Clock& clock) {
  ProgressTarget target;
  target.clock = &clock;
  if (out.is_json()) {
    target.mode = ProgressMode::kJson;
    target.writer = &out.stdout_writer();
  } else {
    target.mode = stderr_is_terminal() ? ProgressMode::kTerminal : ProgressMode::kPlain;
    target.writer = &out.stderr_writer();
  }
  return target;
}

namespace {

Outcome pull(const Matches& m, VmContext& vm) {
  RunContext& ctx = vm.run;
  const std::string variant = m.value("windows").value_or(std::string(kDefaultVariant));
  const std::optional<std::string> set = m.value("set");
  TAVREL_TRY_VOID(check_pull_target(variant, set));
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  PortalHost host{ctx.services.clock, ctx.services.http};
  PullRequest request;
  request.root = root;
  request.variant = variant;
  request.set = set;
  request.qcow2 = vm.hypervisor.disk_is_qcow2();
  // The key before the portal is asked for a robot: without one the pull could verify nothing.
  request.key_path = TAVREL_TRY(resolve_vm_cosign_key(ctx.env, ctx.config_dir, root)).string();
  request.reference = TAVREL_TRY(vm_image_reference(ctx, host));
  PullReport report;
  {
    // The throwaway login goes as soon as the pull is over, whatever it answered.
    LoginFolder login(TAVREL_TRY(fetch_pull_credential(ctx.env, ctx.config_dir, root, request.reference, host)));
    RegistryTools tools{ctx.services.runner, {{"DOCKER_CONFIG", login.path().string()}}, kHostIsWindows};
    HttpRegistryBlobs registry(ctx.services.http, ctx.env);
    BlobSource source{registry, request.reference, login.path().string()};
    auto outcome = pull_image_disk(tools, source, request, pull_progress_target(ctx.out, ctx.services.clock));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    report = ensure_image_pulled(*outcome, variant, set, request.qcow2);
  }
  return ctx.out.emit_result(report.data, report.message);
}

}  // namespace

Outcome run_vm_pull(const Matches& m, VmContext& vm) { return pull(m, vm); }

Outcome run_vm_prune(const Matches& m, VmContext& vm) {
  const std::string variant = m.value("windows").value_or(std::string(kDefaultVariant));
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  nlohmann::json data = TAVREL_TRY(prune_image(root, variant, vm.lock_wait));
  return vm.out().emit_result(data, prune_image_text(data));
}

void record_vm_apps_from_image(const std::filesystem::path& root, std::string_view name, Hypervisor& hypervisor) {
  auto record = read_vm_record(root, name);
  if (!record || !record->apps.empty()) return;
  // Read again under the VM's lock before it is written; a VM another run holds is filled in by a
  // later run.
  const auto held = lock_vm(root, name, std::chrono::milliseconds(0));
  if (!held) return;
  record = read_vm_record(root, name);
  if (!record || !record->apps.empty()) return;
  auto manifest = read_pulled_manifest(root, record->variant);
  if (!manifest || manifest->apps.empty()) return;
  const bool qcow2 = hypervisor.disk_is_qcow2();
  const std::filesystem::path disk = image_disk_path(root, record->variant, qcow2, manifest->disk(qcow2).sha256);
  std::error_code ec;
  if (!std::filesystem::exists(disk, ec) || ec) return;
  // Only the very disk tells what the VM runs: a disk of that name elsewhere may hold another build
  // (and a ".." after a link leads elsewhere too, so it is never folded away).
  const std::filesystem::path base(record->base);
  if (base.native() != disk.native() && base != disk) return;
  record->apps = manifest->apps;
  (void)write_vm_record(*held, root, *record);
}

std::expected<void, CommandError> require_vm_enrolled(const std::filesystem::path& root, std::string_view name,
                                                      Hypervisor& hypervisor) {
  record_vm_apps_from_image(root, name, hypervisor);
  if (vm_is_enrolled(root, name)) return {};
  return fail(with_next_hint(
      new_command_error(exit_code::kRefused, std::string(name) +
                                                 " is not enrolled in the ov fleet: its applications change only with a new VM"),
      "tavrel vm up (it enrols the VM when the portal enrols developer VMs)"));
}

Outcome run_vm_lines(const Matches& m, VmContext& vm, const RefreshRunningVersions& refresh) {
  RunContext& ctx = vm.run;
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  const std::string name = TAVREL_TRY(pick_described_vm(root, m.value("name")));
  record_vm_apps_from_image(root, name, vm.hypervisor);
  const bool enrolled = vm_is_enrolled(root, name);
  // The fleet agent of an enrolled VM knows what is really deployed; the record may lag behind.
  if (enrolled && refresh) refresh(root, name);
  auto desired = TAVREL_TRY(read_desired_state(root, name));
  const LinesByApp lines =
      TAVREL_TRY(fetch_image_lines(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));

  LinesInput input;
  input.name = name;
  if (auto record = read_vm_record(root, name)) input.running = record->apps;
  if (desired) input.wanted = desired->apps;
  input.lines = &lines;
  input.rollback = read_rollback_record(root, name);
  if (input.rollback) {
    const auto overlay = overlay_path(root, name, vm.hypervisor.disk_is_qcow2());
    auto listed = vm.hypervisor.list_checkpoints(name, overlay);
    if (!listed) {
      input.checkpoint = CheckpointState::kUnreadable;
    } else {
      const std::string wanted = input.rollback->checkpoint ? input.rollback->checkpoint->name : std::string();
      const bool present = input.rollback->checkpoint &&
                           std::find(listed->begin(), listed->end(), wanted) != listed->end();
      input.checkpoint = present ? CheckpointState::kPresent : CheckpointState::kGone;
    }
  }
  input.enrolled = enrolled;
  input.apps_filter = m.values("apps");
  // The lines' ages are told against the system's clock (the run's), not a setting.
  input.now = ctx.services.clock.unix_seconds();
  nlohmann::json data = read_image_lines(input);
  return ctx.out.emit_result(data, render_image_lines(data));
}

void add_pull_args(Command& pull) {
  pull.with_arg(Arg::option("windows", "windows", "VARIANT", "The image variant").with_default(std::string(kDefaultVariant)))
      .with_arg(Arg::option("set", "set", "SET",
                            "The image built for an application set (`tavrel vm plan` names it): `<variant>-<SET>`, "
                            "pulled as the variant's"));
}

}  // namespace tavrel
