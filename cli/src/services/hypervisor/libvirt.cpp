/*
 * Manages VMs by building command lines for virsh, virt-install and qemu-img and reading what they
 * print. The session's virsh calls pass through one helper that fixes the connection and the
 * locale, so answers can be compared with plain words such as "running". Work inside the guest
 * goes through the QEMU guest agent, and scripts are sent only once it answers. A checkpoint is
 * either a libvirt snapshot or one that qemu-img made in the qcow2 overlay, so deleting and
 * restoring look the name up in libvirt first and fall back to the disk. The VM's state is asked
 * of virsh anew wherever a step depends on it, not remembered between calls.
 */
#include "cli/src/services/hypervisor/libvirt.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/guest_agent.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/base/records/json_entries.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/kit/small.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSession = kLibvirtSession;
// The shutdown wait of a disk checkpoint: 30 checks, 10 seconds apart.
constexpr int kShutdownChecks = 30;

// Puts the session connection before the caller's arguments, so callers pass only the subcommand
// and its operands.
std::optional<CapturedOutput> virsh(VmRunner& runner, const std::vector<std::string>& args,
                                    const std::optional<std::string>& input) {
  std::vector<std::string> full{"-c", std::string(kSession)};
  full.insert(full.end(), args.begin(), args.end());
  // Keeps virsh's words untranslated. `status` and `start_vm` compare them with "running" and
  // "paused"; in another language a running VM would look stopped.
  auto c_locale = runner.with_env({{"LC_ALL", "C"}});
  return c_locale->run("virsh", full, input);
}

}  // namespace

// Hands back the raw result without judging it, so a caller must check both that there is a result
// and that `success` is set.
std::optional<CapturedOutput> run_virsh(VmRunner& runner, const std::vector<std::string>& args) {
  return virsh(runner, args, std::nullopt);
}

namespace {

// The most of libvirt's reason a message quotes.
constexpr std::size_t kVirshReasonLines = 10;

// virsh's first line says only what failed ("error: Failed to start domain 'x'"); libvirt's
// reason follows on the next lines, quoted under the message as outside text.
std::expected<std::string, CommandError> virsh_output(VmRunner& runner,
                                                      const std::vector<std::string>& args,
                                                      std::string_view context) {
  auto run = run_virsh(runner, args);
  auto out = describe_command_failure(run, "virsh", context);
  // On success the text goes straight back. With no result at all there is nothing printed to
  // quote, so the error stays as it is.
  if (out || !run) return out;
  // Falls back to standard output when standard error is blank, so a reason printed there is still
  // quoted.
  const std::string_view source =
      trim_unicode_space(run->stderr_text).empty() ? run->stdout_text : run->stderr_text;
  std::string after_first;
  bool first = true;
  // Skips the first non-blank line and gathers the other non-blank ones: "error: Failed to start
  // domain 'x'", an empty line and "error: no such bridge" leave just "error: no such bridge".
  for (auto line : text_lines(source)) {
    if (trim_unicode_space(line).empty()) continue;
    if (first) {
      first = false;
      continue;
    }
    after_first.append(line).push_back('\n');
  }
  out.error().message = with_guest_text(std::move(out.error().message), after_first, kVirshReasonLines);
  return out;
}

}  // namespace

// Like `run_virsh`, but feeds `input` to virsh's standard input, which keeps long or private text
// out of the argument list.
std::optional<CapturedOutput> run_virsh_with_input(VmRunner& runner,
                                                   const std::vector<std::string>& args,
                                                   const std::string& input) {
  return virsh(runner, args, input);
}

// For programs whose output does not matter on success. It uses the runner's own environment,
// without the C locale that virsh gets.
VmDone run_program_checked(VmRunner& runner, std::string_view program,
                           const std::vector<std::string>& args, std::string_view context) {
  auto out = describe_command_failure(runner.run(program, args, std::nullopt), program, context);
  if (!out) return fail(std::move(out.error()));
  return {};
}

// Unlike `run_program_checked` it answers the output text, which `list_checkpoints` reads as JSON.
std::expected<std::string, CommandError> run_qemu_img(VmRunner& runner,
                                                      const std::vector<std::string>& args,
                                                      std::string_view context) {
  return describe_command_failure(runner.run("qemu-img", args, std::nullopt), "qemu-img", context);
}

// Only builds the list and runs nothing. Several values are comma-separated key=value lists, such
// as "path=/vm/a.qcow2,format=qcow2,bus=sata", so a comma in the overlay path would split it;
// `create_vm` refuses such a path first. `network` gets ",model=virtio" appended, so it must not
// name a model itself. The second `--network` carries the fixed MAC address by which the adapter
// is later recognised. `--import` boots the overlay as it is instead of running an installer, and
// `--noautoconsole` keeps virt-install from attaching a console.
std::vector<std::string> virt_install_arguments(const VmSpec& wanted, std::string_view network) {
  std::vector<std::string> args{
      "--connect", std::string(kSession),
      "--name", wanted.name,
      "--memory", std::to_string(wanted.memory_mib),
      "--vcpus", std::to_string(wanted.cpus),
      "--import",
      "--disk", "path=" + wanted.overlay.string() + ",format=qcow2,bus=" + wanted.boot.qemu_disk_bus,
      "--boot",
      wanted.boot.secure_boot
          ? "uefi,firmware.feature0.name=secure-boot,firmware.feature0.enabled=yes,"
            "firmware.feature1.name=enrolled-keys,firmware.feature1.enabled=yes"
          : "uefi",
      "--os-variant", "win2k22",
      "--clock", "offset=utc",
      "--network", std::string(network) + ",model=virtio",
      "--network", "bridge=" + std::string(kLibvirtHostonlyBridge) + ",mac=" +
                       std::string(kLibvirtHostonlyMac) + ",model=virtio",
      "--channel", "unix,target.type=virtio,target.name=org.qemu.guest_agent.0",
      "--graphics", "vnc,listen=127.0.0.1",
      "--metadata", "description=tavrel vm " + wanted.description,
      "--noautoconsole"};
  // Fixes the controller's model for a SCSI disk; without it libvirt would choose its own default,
  // which the guest may have no driver for.
  if (wanted.boot.qemu_disk_bus == "scsi") {
    args.emplace_back("--controller");
    args.emplace_back("type=scsi,model=virtio-scsi");
  }
  return args;
}

// Finds the first line whose first field is exactly `key` and answers its second field: for
// "actual 4194304" and key "actual" that is 4194304. That line decides alone, so a missing or
// malformed number there gives none even if a later line would match.
std::optional<std::uint64_t> memstat_value(std::string_view output, std::string_view key) {
  for (auto line : text_lines(output)) {
    const auto words = split_blank_fields(line);
    if (words.empty() || words[0] != key) continue;
    if (words.size() < 2) return std::nullopt;
    std::string_view number = words[1];
    // `std::from_chars` takes no leading plus sign, so one is dropped here.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole field must be digits that fit 64 bits: "12x", an empty field and an overflowing
    // number all give none.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size())
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// None means the text is not JSON, while an empty list means it is but names no snapshots;
// qemu-img leaves the "snapshots" member out for a disk without any. Entries without a readable
// name are skipped.
std::optional<std::vector<std::string>> parse_disk_snapshot_names(std::string_view output) {
  auto value = records::parse_json_value(trim_ascii_space(output));
  if (!value) return std::nullopt;
  std::vector<std::string> names;
  if (!value->is_object()) return names;
  auto it = value->find("snapshots");
  if (it == value->end() || !it->is_array()) return names;
  for (const auto& snapshot : *it) {
    if (auto name = json_name_member(snapshot)) names.push_back(std::move(*name));
  }
  return names;
}

// A failed query gives the same empty list as a VM without snapshots, so the delete and restore
// paths then turn to the disk.
std::vector<std::string> list_libvirt_snapshots(VmRunner& runner, std::string_view name) {
  std::vector<std::string> names;
  auto run = run_virsh(runner, {"snapshot-list", std::string(name), "--name"});
  if (!run || !run->success) return names;
  for (auto line : text_lines(run->stdout_text))
    if (auto trimmed = trim_ascii_space(line); !trimmed.empty()) names.emplace_back(trimmed);
  return names;
}

// A name libvirt knows must be deleted through virsh, so that libvirt's own record goes along with
// the data. Other names are taken for snapshots that qemu-img made in the overlay; deleting those
// writes to the image, which a running VM keeps locked.
VmDone delete_libvirt_checkpoint(VmRunner& runner, std::string_view name,
                                 const std::filesystem::path& overlay,
                                 std::string_view checkpoint) {
  const std::string context = "cannot delete the checkpoint " + std::string(checkpoint) + " of " +
                              std::string(name);
  const auto libvirt_names = list_libvirt_snapshots(runner, name);
  if (std::find(libvirt_names.begin(), libvirt_names.end(), checkpoint) != libvirt_names.end()) {
    auto out = virsh_output(runner, {"snapshot-delete", std::string(name), std::string(checkpoint)},
                            context);
    if (!out) return fail(std::move(out.error()));
    return {};
  }
  auto out = run_qemu_img(runner, {"snapshot", "-d", std::string(checkpoint), overlay.string()},
                          context);
  if (!out) return fail(std::move(out.error()));
  return {};
}

// The marker must be the whole line apart from blanks around it; a line that merely contains it
// does not count.
bool hosts_block_present_in(std::string_view hosts_text) {
  for (auto line : text_lines(hosts_text))
    if (trim_ascii_space(line) == "# tavrel vm begin") return true;
  return false;
}

// Asks the system daemon instead of the user's session, over a read-only connection (`-r`) that
// cannot change anything. Each failure, a refused connection included, becomes none.
std::optional<std::string> virsh_system_readonly(CommandRunner& runner,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> full{"-r", "-c", "qemu:///system"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = runner.run_program("virsh", full);
  if (!run || !run->success) return std::nullopt;
  return run->stdout_text;
}

// Both errors name the path and the reason but never quote the content, since it is a secret.
std::expected<std::string, CommandError> read_secret_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text)
    return fail(exit_code::kUnexpected,
                "cannot read " + path.string() + ": " + std::strerror(text.error().error));
  if (!is_valid_utf8(*text))
    return fail(exit_code::kUnexpected, "cannot read " + path.string() + ": it is not UTF-8 text");
  return std::move(*text);
}

// Drops the output on success; on failure the error keeps libvirt's quoted reason from
// `virsh_output`.
VmDone LibvirtHypervisor::virsh_checked(const std::vector<std::string>& args,
                                        std::string_view context) {
  auto out = virsh_output(runner_, args, context);
  if (!out) return fail(std::move(out.error()));
  return {};
}

// Each check relies on the one before: the programs exist, the daemon answers, then the bridge is
// there. The first failure ends it with its own hint.
VmDone LibvirtHypervisor::check_ready() {
  std::vector<std::string> missing;
  for (const char* program : {"virsh", "virt-install", "qemu-img"})
    if (!runner_.program_exists(program)) missing.emplace_back(program);
  // Missing programs are gathered first, so one message names them together, such as "virsh,
  // qemu-img missing".
  if (!missing.empty())
    return fail(with_next_hint(
        new_command_error(exit_code::kIncomplete,
                          "libvirt is not installed: " + join_texts(missing, ", ") + " missing"),
        "run tavrel setup --vm (it installs libvirt, QEMU, virt-install and OVMF with your "
        "package manager)"));
  // `virsh uri` has to open the connection to answer, so its success shows that the session daemon
  // responds.
  auto uri = virsh_output(runner_, {"uri"}, "libvirt does not answer on qemu:///session");
  if (!uri)
    return fail(with_next_hint(std::move(uri.error()),
                               "check that KVM is enabled and libvirt's session daemon runs "
                               "(virsh -c qemu:///session list); or run tavrel setup --vm"));
  // The kernel keeps a folder here for each network interface, so a readable address shows that
  // the bridge exists. The session connection could not tell, as it does not see networks defined
  // on the system one.
  if (!runner_.read_file("/sys/class/net/" + std::string(kLibvirtHostonlyBridge) + "/address"))
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kIncomplete,
                                         "the bridge " + std::string(kLibvirtHostonlyBridge) +
                                             " is missing: the host-only network the site is "
                                             "reached on"),
                       "tavrel setup --vm (it defines libvirt's network tavrel, once)"),
        {{"fix", "tavrel setup --vm"}, {"state", "no_network"}}));
  return {};
}

std::expected<std::uint64_t, std::string> LibvirtHypervisor::available_memory() {
  auto meminfo = runner_.read_file("/proc/meminfo");
  if (!meminfo) return std::unexpected("meminfo cannot be read");
  auto bytes = kit::meminfo_bytes(*meminfo, "MemAvailable");
  if (!bytes) return std::unexpected("no MemAvailable in meminfo");
  // Bytes to MiB, rounded down: 8000000 kB is 8192000000 bytes, which gives 7812.
  return *bytes / 1048576;
}

// Adds up, over the running VMs, the memory each was given (`actual`) less what it already holds
// on the PC (`rss`), both in KiB. A VM with 8388608 given and 3145728 held adds 5242880 KiB, or
// 5120 MiB. If one VM cannot be read the whole answer fails, because a partial sum would
// understate the growth.
std::expected<std::uint64_t, std::string> LibvirtHypervisor::vm_memory_growth() {
  auto list = run_virsh(runner_, {"list", "--name"});
  if (!list || !list->success) return std::unexpected("virsh list did not answer");
  std::uint64_t kib = 0;
  for (auto line : text_lines(list->stdout_text)) {
    const std::string domain(trim_ascii_space(line));
    if (domain.empty()) continue;
    auto stats = run_virsh(runner_, {"dommemstat", domain});
    if (!stats || !stats->success)
      return std::unexpected("virsh dommemstat " + domain + " did not answer");
    auto actual = memstat_value(stats->stdout_text, "actual");
    auto rss = memstat_value(stats->stdout_text, "rss");
    if (!actual || !rss)
      return std::unexpected(domain + " reports no actual and rss memory: its growth cannot be counted");
    // QEMU's own overhead can push `rss` above `actual`; the unsigned subtraction would then wrap
    // to a huge number, so such a VM adds nothing.
    if (*actual > *rss) kib += *actual - *rss;
  }
  return kib / 1024;
}

VmDone LibvirtHypervisor::create_vm(const VmSpec& wanted) {
  // virt-install would take the text after the comma for another disk option. Checked before
  // anything is made, so a refusal leaves nothing behind.
  if (wanted.overlay.string().find(',') != std::string::npos)
    return fail(exit_code::kUsage,
                "the VM's directory has a comma, which virt-install cannot take: set TAVREL_VM_DIR");
  // The overlay records only what differs from the base, so the base must stay in place and
  // unchanged for as long as the overlay is used. `-F` states the base's format instead of letting
  // qemu-img probe it.
  if (auto made = run_program_checked(runner_, "qemu-img",
                                      {"create", "-f", "qcow2", "-F", "qcow2", "-b",
                                       wanted.base.string(), wanted.overlay.string()},
                                      "cannot create the overlay");
      !made)
    return made;
  if (auto made = run_program_checked(runner_, "virt-install", virt_install_arguments(wanted, network_),
                                      "virt-install could not create " + wanted.name);
      !made)
    return made;
  return disable_autostart(wanted.name);
}

// Turning it off when it is already off succeeds, so this can be repeated on an existing VM.
VmDone LibvirtHypervisor::disable_autostart(std::string_view name) {
  return virsh_checked({"autostart", std::string(name), "--disable"}, "cannot turn autostart off");
}

// A paused VM is still active to libvirt, which refuses "start" for it and wants "resume";
// `restore_checkpoint` can leave a VM in that state. When the state cannot be read, "start" is
// tried and virsh reports what is wrong.
VmDone LibvirtHypervisor::start_vm(std::string_view name) {
  auto now = status(name);
  const bool paused = now && now->state == "paused";
  return virsh_checked({paused ? "resume" : "start", std::string(name)},
                       "cannot start " + std::string(name));
}

VmDone write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
  // Whole or not at all, owner-only from its first byte: the secret goes to a file of its own
  // beside the old one and is renamed over it, so a writer killed or short of space midway
  // leaves the old secret, and a second name the old file had (a hard link) keeps its content.
  auto written = write_state_file(path, bytes, StateFileMode::kOwnerOnly);
  if (!written) return fail(exit_code::kUnexpected, state_file_write_failure(path, written.error()));
  return {};
}

VmDone LibvirtHypervisor::write_secret(const std::filesystem::path& path, const StandardInput& bytes) {
  return write_secret_file(path, bytes.bytes());
}

// The credential is unused because the agent already runs inside the guest and needs no login.
// `minutes` bounds the wait for the agent, not the script's own run.
std::expected<GuestAnswer, CommandError> LibvirtHypervisor::run_in_guest(
    std::string_view name, std::string_view script, const GuestCredential&, std::uint32_t minutes,
    const std::optional<StandardInput>& input) {
  if (auto ready = wait_for_guest_agent(runner_, name, minutes); !ready)
    return std::unexpected(std::move(ready.error()));
  if (!input) return GuestAnswer(TAVREL_TRY(run_guest_exec(runner_, name, script, std::nullopt)));
  // The added first line reads standard input to its end into `$stdin`, so the script must use
  // that variable: a later read from the console finds nothing.
  return GuestAnswer(TAVREL_TRY(run_guest_exec(runner_, name, "$stdin = [Console]::In.ReadToEnd()\n" + std::string(script), input->bytes())));
}

// Adds no wait of its own for the agent, unlike `run_in_guest`.
VmDone LibvirtHypervisor::copy_file_into_guest(std::string_view name, const GuestCredential&,
                                               const std::filesystem::path& pc_path,
                                               std::string_view guest_path, std::uint64_t offset,
                                               std::uint64_t length, const CopyProgress& progress) {
  return copy_into_guest_file(runner_, name, pc_path, guest_path, offset, length, progress);
}

// The order keeps the new password from being lost: it is written to the twin, then set in the
// guest, then the twin replaces the kept file. If the guest refuses, the kept file still holds the
// old password; if the program dies after the guest accepted, the twin holds the new one.
VmDone LibvirtHypervisor::set_admin_password(std::string_view name, const GuestCredential&,
                                             const InputSecret& new_password,
                                             const std::filesystem::path& password_file,
                                             std::uint32_t minutes) {
  if (auto ready = wait_for_guest_agent(runner_, name, minutes); !ready) return ready;
  std::filesystem::path twin = password_file;
  twin += ".new";
  if (auto kept = write_secret_file(twin, StandardInput().secret(new_password).bytes()); !kept)
    return fail(exit_code::kUnexpected, "cannot keep the VM's password: " + kept.error().message);
  // The password travels as a line on standard input, so it appears in neither the script text nor
  // a command line. `Stop` turns a cmdlet's error into a failed script; otherwise the script could
  // go on and seem to succeed.
  auto set = run_guest_exec(runner_, name,
                            "$ErrorActionPreference = 'Stop'\nSet-LocalUser -Name Administrator "
                            "-Password (ConvertTo-SecureString ([Console]::In.ReadLine()) "
                            "-AsPlainText -Force)\n",
                            StandardInput().secret_line(new_password).bytes());
  if (!set) return fail(std::move(set.error()));
  std::error_code ec;
  // Both names are in one folder, so the rename replaces the old file in one step and no reader
  // finds half a password.
  std::filesystem::rename(twin, password_file, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot keep the VM's password: " + ec.message());
  return {};
}

// None covers both a VM libvirt does not know and a virsh that did not answer. `running` is true
// for the exact word "running" alone, so "paused" or "in shutdown" count as not running.
std::optional<VmStatus> LibvirtHypervisor::status(std::string_view name) {
  auto run = run_virsh(runner_, {"domstate", std::string(name)});
  if (!run || !run->success) return std::nullopt;
  VmStatus status;
  status.state = std::string(trim_ascii_space(run->stdout_text));
  status.running = status.state == "running";
  if (status.running) {
    // Only a running guest can answer the agent. A silent agent just leaves the address empty and
    // does not fail the status.
    if (auto answer = guest_agent_command(runner_, name,
                                          R"({"execute":"guest-network-get-interfaces"})"))
      status.ipv4 = first_usable_ipv4(guest_ipv4_addresses(*answer));
  }
  return status;
}

// Only asks the guest to shut down: virsh returns before the VM is off, so a caller that needs it
// off must poll `status`, as `take_checkpoint` does.
VmDone LibvirtHypervisor::shutdown(std::string_view name) {
  return virsh_checked({"shutdown", std::string(name)}, "cannot stop " + std::string(name));
}

VmDone LibvirtHypervisor::remove_vm(std::string_view name) {
  auto now = status(name);
  if (!now) return {};
  const std::string n(name);
  // `destroy` cuts the power and deletes nothing. It comes first because undefining a running VM
  // would leave it running without a stored definition.
  if (now->state == "running")
    if (auto off = virsh_checked({"destroy", n}, "cannot turn " + n + " off"); !off) return off;
  // libvirt refuses to undefine a VM that still has a UEFI variables file or snapshot records
  // unless these flags say to drop them. The overlay itself is not touched.
  return virsh_checked({"undefine", n, "--nvram", "--snapshots-metadata"}, "cannot remove " + n);
}

std::expected<bool, CommandError> LibvirtHypervisor::add_hostonly_adapter(std::string_view name) {
  const std::string n(name);
  auto list = TAVREL_TRY(
      virsh_output(runner_, {"domiflist", n}, "cannot list " + n + "'s adapters"));
  // The fixed MAC address identifies the adapter, so a second call finds it and adds no duplicate.
  // The listing is lowercased because the comparison is exact.
  if (ascii_lower(list).find(kLibvirtHostonlyMac) != std::string::npos) return false;
  auto state = run_virsh(runner_, {"domstate", n});
  const bool running =
      state && state->success && trim_ascii_space(state->stdout_text) == "running";
  std::vector<std::string> args{"attach-interface", n,
                                "--type", "bridge",
                                "--source", std::string(kLibvirtHostonlyBridge),
                                "--mac", std::string(kLibvirtHostonlyMac),
                                "--model", "virtio",
                                "--config"};
  // `--config` changes the stored definition, for the next start; `--live` also plugs the adapter
  // in now, which virsh refuses for a VM that is off. An unreadable state counts as not running.
  if (running) args.emplace_back("--live");
  if (auto attached = virsh_checked(args, "cannot give " + n + " the host-only adapter"); !attached)
    return std::unexpected(std::move(attached.error()));
  return true;
}

// A virsh failure answers unknown, not no, so a caller can tell a missing adapter from a missing
// answer.
Tristate LibvirtHypervisor::has_hostonly_adapter(std::string_view name) {
  auto run = run_virsh(runner_, {"domiflist", std::string(name)});
  if (!run || !run->success) return Tristate::kUnknown;
  return ascii_lower(run->stdout_text).find(kLibvirtHostonlyMac) != std::string::npos
             ? Tristate::kYes
             : Tristate::kNo;
}

// A hosts file that cannot be read counts as having no block.
bool LibvirtHypervisor::hosts_block_present() {
  auto hosts = read_file_text("/etc/hosts", 1u << 20);
  return hosts && hosts_block_present_in(*hosts);
}

std::optional<std::vector<std::string>> LibvirtHypervisor::list_checkpoints(
    std::string_view, const std::filesystem::path& overlay) {
  // `-U` lets qemu-img read the image while a running VM holds its lock; without it the listing
  // would fail for such a VM. The context is empty because the error is dropped.
  auto out = run_qemu_img(runner_, {"info", "-U", "--output=json", overlay.string()}, "");
  if (!out) return std::nullopt;
  return parse_disk_snapshot_names(*out);
}

// Tries a libvirt snapshot first, which needs no shutdown. If virsh refuses, the VM is shut down
// when running, qemu-img takes the snapshot in the overlay, and the VM is started again.
std::expected<CheckpointOutcome, CommandError> LibvirtHypervisor::take_checkpoint(
    std::string_view name, const std::filesystem::path& overlay, std::string_view checkpoint,
    const std::vector<std::string>& older) {
  const std::string n(name);
  CheckpointOutcome outcome;
  bool stopped = false;
  // `--atomic` makes libvirt either take the whole snapshot or change nothing, so the fallback
  // starts from an untouched VM.
  auto live = run_virsh(runner_, {"snapshot-create-as", n, std::string(checkpoint), "--description",
                                  "tavrel vm update", "--atomic"});
  if (live && live->success) {
    outcome.kind = "live";
  } else {
    // qemu-img must not write to an image in use, so the VM has to be off first. `stopped`
    // remembers that this call shut it down, and so owes it a start.
    if (auto now = status(name); now && now->running) {
      if (auto down = virsh_checked({"shutdown", n}, "cannot shut " + n + " down"); !down)
        return std::unexpected(std::move(down.error()));
      stopped = true;
      bool still_running = true;
      // 30 checks with 10 seconds after each make the 5 minutes of the message. The check comes
      // before the wait, so a VM already off costs none; a status that cannot be read also ends
      // the wait.
      for (int i = 0; i < kShutdownChecks; ++i) {
        auto check = status(name);
        if (!check || !check->running) {
          still_running = false;
          break;
        }
        runner_.sleep(10s);
      }
      if (still_running) {
        // The last round slept after its check, so one more look catches a VM that went off during
        // those 10 seconds.
        auto after = status(name);
        still_running = after && after->running;
      }
      if (still_running)
        return fail(with_next_hint(
            new_command_error(exit_code::kUnexpected,
                              n + " did not shut down within 5 minutes for its checkpoint"),
            shown_command({"tavrel", "vm", "up", "--name", n}) + ", then the update again"));
    }
    auto disk = run_qemu_img(runner_, {"snapshot", "-c", std::string(checkpoint), overlay.string()},
                             "cannot take a checkpoint of " + n);
    if (!disk) {
      // Brings the VM back before reporting. The start's own result is ignored so that the caller
      // gets the checkpoint's error.
      if (stopped) (void)start_vm(name);
      return std::unexpected(std::move(disk.error()));
    }
    outcome.kind = "disk";
  }
  // Older checkpoints go only after the new one exists, so a failure above leaves them all in
  // place. One that cannot be deleted is listed in `kept` and does not fail the call. After a disk
  // checkpoint this runs before the restart, while qemu-img can still write to the overlay.
  for (const auto& old : older)
    if (!delete_libvirt_checkpoint(runner_, name, overlay, old)) outcome.kept.push_back(old);
  // The new checkpoint stays on the disk even when this start fails and its error is answered
  // instead of the outcome.
  if (stopped)
    if (auto started = start_vm(name); !started) return std::unexpected(std::move(started.error()));
  return outcome;
}

VmDone LibvirtHypervisor::restore_checkpoint(std::string_view name,
                                             const std::filesystem::path& overlay,
                                             std::string_view checkpoint) {
  const std::string n(name);
  const std::string context =
      "cannot restore the checkpoint " + std::string(checkpoint) + " of " + n;
  // Cuts the power instead of asking for a shutdown, as the current state is about to be replaced
  // anyway. A paused VM is included because it still holds the disk.
  if (auto now = status(name); now && (now->state == "running" || now->state == "paused"))
    if (auto off = virsh_checked({"destroy", n}, "cannot turn " + n + " off"); !off) return off;
  const auto names = list_libvirt_snapshots(runner_, name);
  // A snapshot of a running VM would come back running; `--paused` holds it still until `start_vm`
  // resumes it. The disk branch below leaves the VM off, and `start_vm` handles both.
  if (std::find(names.begin(), names.end(), checkpoint) != names.end())
    return virsh_checked({"snapshot-revert", n, std::string(checkpoint), "--paused"}, context);
  auto out = run_qemu_img(runner_, {"snapshot", "-a", std::string(checkpoint), overlay.string()},
                          context);
  if (!out) return fail(std::move(out.error()));
  return {};
}

}  // namespace tavrel
