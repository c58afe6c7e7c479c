// `vm up`'s checks before anything changes, and the pull a new VM needs.

#include "cli/src/vm/up/prepare_up.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/up/up_shared.hpp"

namespace tavrel {

namespace {

// One name for the record's overlay path, the check for a leftover disk and the pull's progress
// line. If they differed, a disk left by an earlier VM would be missed by the check.
std::string disk_file_name(bool qcow2) { return qcow2 ? "disk.qcow2" : "disk.vhdx"; }

// Whether anything is at the path (a dangling link counts).
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // exists() gets a finished status here, not the path, so it judges only the type found and does
  // not follow a link to a missing target.
  return std::filesystem::exists(link_status(path, ec));
}

// Drops the reason of a failed read: the caller treats a manifest it cannot read the same way as
// one that is not valid.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Nothing is checked here: prepare_vm_up refuses a bad variant or name later, so the result may
// hold either. The memory stays in GiB as given, while the margin is in MiB.
UpSettings make_up_settings(const Env& env, const VmUpArgs& args, std::optional<std::filesystem::path> key,
                            bool windows_host) {
  UpSettings settings;
  settings.variant = args.windows;
  // Without --name the variant makes the name, so "ws2025-core" gives "tavrel-ws2025-core". The
  // result passes the same name check as a given one.
  settings.name = args.name ? *args.name : "tavrel-" + args.windows;
  settings.memory = args.memory;
  settings.cpus = args.cpus;
  settings.margin_mib = margin_mib_of(env.get_nonempty("TAVREL_VM_MARGIN_GB"));
  settings.key = std::move(key);
  settings.windows_host = windows_host;
  return settings;
}

std::optional<PulledImage> read_pulled_image(const std::filesystem::path& root, std::string_view variant,
                                             Hypervisor& hypervisor) {
  auto found = find_pulled_disk(root, variant, hypervisor.disk_is_qcow2());
  if (!found) return std::nullopt;
  // The lock stays empty here: the caller that holds the image's lock has to put it in.
  return PulledImage{std::move(found->first), std::move(found->second)};
}

// Reads the available memory, then what the running VMs may still take, and leaves the verdict to
// check_memory_for_vm. With 10240 MiB available, no growth, a need of 8192 and a margin of 2048
// the VM just fits; with 10239 it is refused.
std::expected<std::pair<std::uint64_t, std::uint64_t>, CommandError> check_create_memory(
    Hypervisor& hypervisor, std::uint64_t need_mib, std::uint64_t margin_mib, std::string_view name) {
  // Only a start value, since each branch below replaces it.
  MemoryRead read = std::unexpected(std::string());
  auto available = hypervisor.available_memory();
  if (!available) {
    // A failed read is not returned from here: it goes on as the reading, and check_memory_for_vm
    // decides what it means.
    read = std::unexpected(available.error());
  } else if (auto growth = hypervisor.vm_memory_growth(); !growth) {
    read = std::unexpected(growth.error());
  } else {
    read = std::make_pair(*available, *growth);
  }
  return check_memory_for_vm(read, need_mib, margin_mib, name);
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, CommandError> check_start_memory(
    Hypervisor& hypervisor, const VmRecord& record, std::uint64_t margin_mib) {
  // The need is the recorded memory, not the --memory of this up, because an existing VM keeps its
  // size.
  return check_create_memory(hypervisor, record.memory_mib, margin_mib, record.name);
}

void warn_pending_download(Output& out, const std::filesystem::path& root, std::string_view variant, bool qcow2) {
  if (auto text = pending_download_message(root, variant, qcow2)) out.emit_warning(*text);
}

// Goes from the cheapest refusal to the dearest: the texts first, then the hypervisor, then the
// record, and the pull only when nothing stands against a new VM. An existing VM returns early
// with its own record. The plan's record is only filled in here, not saved.
std::expected<UpPlan, CommandError> prepare_vm_up(Output& out, Hypervisor& hypervisor, const PullImage& pull,
                                                  const std::filesystem::path& root, const UpSettings& settings) {
  const bool qcow2 = hypervisor.disk_is_qcow2();
  // The variant comes before the name because a default name contains it: a bad variant is then
  // reported as such and not as a bad name.
  if (!is_image_variant(settings.variant)) return fail(exit_code::kUsage, settings.variant + " is no image variant");
  if (!is_vm_name(settings.name))
    return fail(exit_code::kUsage,
                settings.name + " is no VM name: letters, digits and -, up to 40, starting with a letter");
  if (!is_vm_file_name(settings.name, settings.windows_host))
    return fail(exit_code::kUsage, settings.name + " is no VM name on Windows, which opens a file of that name as a device");
  TAVREL_TRY_VOID(hypervisor.check_ready());

  // A creation cut short before the hypervisor made the VM left its marker: that VM's disk never
  // held a guest, so it is made again. Without the marker, nothing of a VM tavrel does not know
  // from its record is taken over or written over.
  const bool unfinished = path_exists(creation_marker_path(root, settings.name));
  // Record and status together choose the way: both mean an existing VM, neither a new one. One
  // without the other is refused, except a record without a VM when the marker shows a creation
  // cut short.
  auto record = read_vm_record(root, settings.name);
  auto status = hypervisor.status(settings.name);
  const std::string kind(hypervisor.kind());
  if (record && !status && !unfinished)
    return fail(with_next_hint(new_command_error(exit_code::kRefused, record->name + " is recorded but " + kind +
                                                                          " does not know it"),
                               shown_command({"tavrel", "vm", "rm", record->name}) + ", then tavrel vm up again"));
  // The marker does not help here: a VM the hypervisor has without a record is refused even then.
  if (!record && status)
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused, settings.name + " exists in " + kind + ", but tavrel vm has no record of it"),
        "give the new VM another --name, or remove " + settings.name + " from " + kind + " first"));
  // A vm.json that cannot be read or is damaged is no record: the VM is made anew over it. Only a
  // disk that may hold a guest is never written over.
  const std::filesystem::path folder = vm_dir(root, settings.name);
  // The hypervisor has no such VM at this point, since the checks above returned otherwise. Only
  // the disk name of this hypervisor's kind is looked for.
  if (!record && !unfinished && path_exists(folder / disk_file_name(qcow2)))
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused, folder.string() + " holds a VM's disk but no record of " + settings.name),
        "give the new VM another --name, or move " + folder.string() + " away first"));

  // From here the record decides: the variant, memory and cpus of this up are not read, and
  // `created` and `remake` stay false.
  if (record && status) {
    auto text = read_whole(image_manifest_path(root, record->variant));
    auto manifest = text ? validate_image_manifest(*text, record->variant) : std::unexpected(std::string());
    // Comes before the running check, because the plan needs the manifest in both cases. A running
    // VM whose image is gone is therefore refused too.
    if (!manifest)
      return fail(with_next_hint(new_command_error(exit_code::kIncomplete, "the image " + record->variant + " is not pulled"),
                                 shown_command({"tavrel", "vm", "pull", "--windows", record->variant})));
    UpPlan plan;
    // A running VM has its memory already, so it is not checked and the plan's memory stays empty.
    if (!status->running) {
      auto memory = check_start_memory(hypervisor, *record, settings.margin_mib);
      if (!memory) return fail(add_memory_minimum(std::move(memory.error()), manifest->requirements.min_memory_gib * 1024));
      plan.memory = *memory;
      plan.start = true;
    }
    warn_pending_download(out, root, record->variant, qcow2);
    // Moved only now, as the warning above still reads the record's variant.
    plan.record = std::move(*record);
    plan.manifest = std::move(*manifest);
    return plan;
  }

  // The image stays as it is read until the VM's record names its disk: a prune waits for that.
  auto held = std::make_shared<LockFile>(TAVREL_TRY(lock_image(root, settings.variant)));
  auto pulled = read_pulled_image(root, settings.variant, hypervisor);
  // The lock taken before the read goes with the image into the plan, so no gap opens in which a
  // prune could take the disk.
  if (pulled) pulled->image_lock = std::move(held);
  held.reset();  // the pull takes the lock of its own
  if (!pulled) {
    const std::string disk = disk_file_name(qcow2);
    out.emit_progress(settings.name, "vm.pulling", 0, 6, std::nullopt, {{"variant", settings.variant}, {"disk", disk}},
                      "pulling " + settings.variant + " (" + disk + ")");
    // A failed pull ends the up with the pull's own error, code and hint unchanged.
    auto fetched = pull(settings.variant);
    if (!fetched) return fail(std::move(fetched.error()));
    pulled = std::move(*fetched);
  }
  warn_pending_download(out, root, settings.variant, qcow2);

  // A reference into `pulled`: everything read through it has to come before the manifest is moved
  // into the plan.
  const Manifest& manifest = pulled->manifest;
  const std::uint64_t min_mib = manifest.requirements.min_memory_gib * 1024;
  // A given 0 is a value, not a missing one: it becomes 0 MiB and is refused below. A given 7
  // becomes 7168 MiB, which is under an 8 GiB minimum of 8192.
  const std::uint64_t memory_mib = settings.memory ? *settings.memory * 1024 : min_mib;
  if (memory_mib < min_mib)
    return fail(exit_code::kUsage, std::to_string(memory_mib) + " MiB is below the image's minimum of " +
                                       std::to_string(manifest.requirements.min_memory_gib) + " GiB");
  const std::uint32_t cpus = settings.cpus ? *settings.cpus : manifest.requirements.min_vcpus;
  if (cpus < manifest.requirements.min_vcpus)
    return fail(exit_code::kUsage, "--cpus " + std::to_string(cpus) + " is below the image's minimum of " +
                                       std::to_string(manifest.requirements.min_vcpus));
  // Can only follow the pull, as the need may come from the image's manifest.
  auto memory = check_create_memory(hypervisor, memory_mib, settings.margin_mib, settings.name);
  if (!memory) return fail(add_memory_minimum(std::move(memory.error()), min_mib));

  UpPlan plan;
  plan.memory = *memory;
  plan.record.name = settings.name;
  plan.record.variant = settings.variant;
  plan.record.hypervisor = std::string(hypervisor.kind());
  plan.record.base = pulled->disk.string();
  // Only the path is worked out; the folder and the disk are not made here.
  plan.record.overlay = (vm_dir(root, settings.name) / disk_file_name(qcow2)).string();
  plan.record.memory_mib = memory_mib;
  plan.record.cpus = cpus;
  plan.record.apps = manifest.apps;
  plan.manifest = std::move(pulled->manifest);
  plan.created = true;
  // Tells the second half that a disk already lying at the overlay path may be replaced.
  plan.remake = unfinished;
  plan.image_lock = std::move(pulled->image_lock);
  return plan;
}

}  // namespace tavrel
