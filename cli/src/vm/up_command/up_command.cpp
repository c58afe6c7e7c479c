// `vm up` over the run's VM context.

#include "cli/src/vm/up_command/up_command.hpp"

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/vm/images/vm_images_command.hpp"
#include "cli/src/vm/up/up_args.hpp"
#include "cli/src/vm/up/up_sequence.hpp"

namespace tavrel {

// Runs `vm up` by wrapping the VM context in an UpRun, driving the sequence and emitting its data
// and text. Arguments are parsed and the root resolved before the run is built, so a failure in
// either returns early.
Outcome run_vm_up_command(const grammar::Matches& matches, VmContext& vm) {
  return run_vm_up_with(matches, vm, make_up_seams());
}

UpRun up_run_for(VmContext& vm, const std::filesystem::path& root) {
  RunContext& ctx = vm.run;
  PortalHost portal{ctx.services.clock, ctx.services.http};
  // The closure outlives this function inside the returned run, so it copies the local portal; ctx
  // is held by reference and must outlive the run.
  auto reference = [&ctx, portal] { return vm_image_reference(ctx, portal); };
  UpRegistry registry = lab_registry(ctx.env, ctx.config_dir, root, ctx, reference, vm.hypervisor.disk_is_qcow2());
  return UpRun{ctx.out,       ctx.env, ctx.config_dir,      root, vm.hypervisor, ctx.services.runner, portal,
               kHostIsWindows, std::move(registry), make_up_seams(), reference};
}

Outcome run_vm_up_with(const grammar::Matches& matches, VmContext& vm, VmUpSeams seams) {
  const VmUpArgs args = TAVREL_TRY(parse_vm_up_args(matches));
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  UpRun run = up_run_for(vm, root);
  run.seams = std::move(seams);
  auto [data, text] = TAVREL_TRY(run_vm_up(args, run));
  return vm.run.out.emit_result(data, text);
}

}  // namespace tavrel
