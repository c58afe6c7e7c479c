#pragma once
// The PC's hypervisor as one interface with two hosts: Hyper-V driven through powershell.exe and
// libvirt driven through virsh, virt-install, qemu-img and the QEMU guest agent. Neither host
// starts a program itself: everything runs through the injected VmRunner, so both hosts' command
// texts are exercised on any system by a scripted runner. The host is chosen by a value
// (`select_hypervisor`), never by the compile target.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/git/input_secret.hpp"

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// Nothing, or the error that ends the operation.
using VmDone = std::expected<void, CommandError>;

/// Told during a copy into a guest how many bytes of its range the guest file holds.
using CopyProgress = std::function<void(std::uint64_t copied)>;

/// The most a script in a guest may print, both streams together: every answer the program asks
/// a guest for is far smaller, and a guest that prints without end must not fill the PC's memory.
inline constexpr std::size_t kGuestAnswerBytes = std::size_t{16} << 20;
/// Where a guest's answer past its bound was refused: the program stopped the script as it
/// printed, or the script had ended and its whole answer was read before it was judged.
enum class GuestAnswerCut { kStopped, kAfterItEnded };
/// "a script in <name> printed more than 16 MiB: " then "it was stopped and its answer dropped",
/// or, where nothing was stopped, "its answer past 16 MiB was dropped".
std::string guest_answer_too_long(std::string_view name, GuestAnswerCut cut);

/// Yes, no, or unknown (a program did not start or an answer did not read).
enum class Tristate { kYes, kNo, kUnknown };

/// How a guest operation obtains the guest Administrator's credential (Hyper-V needs one;
/// libvirt ignores it).
struct GuestCredential {
  enum class Kind {
    kNone,   // no credential: Hyper-V guest operations fail with exit code 6
    kStdin,  // `password` goes as the first line of the operation's standard input
    kFile,   // the protected password file `file` is read on the PC by the host script
  };
  Kind kind = Kind::kNone;
  InputSecret password;
  std::filesystem::path file;

  /// No credential.
  static GuestCredential none() { return {}; }
  /// The password held in memory, handed over on standard input.
  static GuestCredential from_stdin(std::string password) {
    return {Kind::kStdin, InputSecret(std::move(password)), {}};
  }
  /// The kept password file of the VM.
  static GuestCredential from_file(std::filesystem::path file) {
    return {Kind::kFile, {}, std::move(file)};
  }
};

/// The image's boot settings that the hosts read.
struct BootSettings {
  /// Hyper-V generation (1 or 2).
  int hyperv_generation = 2;
  /// Whether secure boot is on.
  bool secure_boot = false;
  /// Hyper-V's secure-boot template, used when secure boot is on.
  std::string secure_boot_template;
  /// libvirt's disk bus ("sata", "scsi", "virtio").
  std::string qemu_disk_bus = "sata";
};

/// What `create_vm` needs.
struct VmSpec {
  std::string name;
  /// Shown after "tavrel vm " in the VM's notes or metadata description.
  std::string description;
  std::filesystem::path base;
  std::filesystem::path overlay;
  BootSettings boot;
  std::uint64_t memory_mib = 0;
  std::uint32_t cpus = 0;
};

/// The answer of `status`.
struct VmStatus {
  /// The host's state word ("Running", "Off"; "running", "shut off").
  std::string state;
  /// The first usable IPv4 address the VM reports.
  std::optional<std::string> ipv4;
  /// The state is the host's running word.
  bool running = false;
  /// Whether the guest's heartbeat answers; unknown unless running, and always on libvirt.
  Tristate responding = Tristate::kUnknown;
};

/// The answer of `vm_stats`.
struct VmStats {
  bool running = false;
  std::vector<std::int64_t> heartbeat;
  std::optional<std::int64_t> uptime_s;
  std::optional<std::int64_t> load;
  std::optional<std::int64_t> cpu_ms;
  std::optional<std::int64_t> disk;
};

/// The answer of `take_checkpoint`: the kind taken and the older names that stayed.
struct CheckpointOutcome {
  std::string kind;
  std::vector<std::string> kept;
};

/// The PC's hypervisor. Operations that answer an optional value, a flag or a Tristate never
/// fail; the others answer a CommandError whose message is "<context>: <detail>" (exit code 1)
/// unless stated otherwise.
class Hypervisor {
 public:
  virtual ~Hypervisor() = default;

  /// "hyperv" or "libvirt", recorded as the VM's `hypervisor`.
  virtual std::string_view kind() const = 0;
  /// True when VM disks are qcow2 (libvirt), false for vhdx (Hyper-V).
  virtual bool disk_is_qcow2() const = 0;
  /// Nothing when this PC can run a VM now; else the error naming the missing piece and its fix.
  virtual VmDone check_ready() = 0;
  /// Memory free for a new VM in MiB, or a sentence saying why it cannot be read.
  virtual std::expected<std::uint64_t, std::string> available_memory() = 0;
  /// Memory in MiB that running VMs may still take, or a sentence.
  virtual std::expected<std::uint64_t, std::string> vm_memory_growth() = 0;
  /// Whether guest operations need a credential other than none.
  virtual bool guest_needs_admin_password() const = 0;
  /// The file name of the kept Administrator password in the VM's folder.
  virtual std::string_view admin_password_file() const = 0;
  /// The file name of the kept site users in the VM's folder.
  virtual std::string_view users_file() const = 0;
  /// Keeps `bytes` so that only this user of this PC can read them back.
  virtual VmDone write_secret(const std::filesystem::path& path, const StandardInput& bytes) = 0;
  /// The bytes `write_secret` kept, as text.
  virtual std::expected<std::string, CommandError> read_secret(const std::filesystem::path& path) = 0;
  /// The password `set_admin_password` kept.
  virtual std::expected<InputSecret, CommandError> read_password_file(
      const std::filesystem::path& path) = 0;
  /// Waits through the runner's pause.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  /// Makes the overlay on the base disk and the VM with its host-only adapter, never
  /// autostarted, and starts it.
  virtual VmDone create_vm(const VmSpec& wanted) = 0;
  /// Starts (or resumes) the VM.
  virtual VmDone start_vm(std::string_view name) = 0;
  /// Makes sure the VM does not start with this computer (a creation cut short may have left it
  /// on).
  virtual VmDone disable_autostart(std::string_view name) = 0;
  /// Runs a PowerShell script in the guest as its Administrator with `input` in `$stdin`,
  /// waiting up to `minutes` for the guest to answer; its standard output, which only
  /// `GuestReader` reads.
  virtual std::expected<GuestAnswer, CommandError> run_in_guest(
      std::string_view name, std::string_view script, const GuestCredential& credential,
      std::uint32_t minutes, const std::optional<StandardInput>& input) = 0;
  /// The largest byte range a caller hands to one `copy_file_into_guest`: 128 MiB on Hyper-V,
  /// 1 MiB on libvirt. A copy goes chunk by chunk, and a cut one resumes at a chunk's start.
  virtual std::uint64_t copy_chunk_bytes() const = 0;
  /// Copies bytes [offset, offset + length) of a PC file to the same offsets of a guest file
  /// that holds exactly `offset` bytes (an offset of 0 empties it), callers handing it at most
  /// `copy_chunk_bytes`: through one connection of libvirt's library on libvirt and one
  /// PowerShell Direct session per 128 MiB on Hyper-V; `progress` is told the bytes of the range
  /// the guest holds after each piece. A failure leaves the guest file with the pieces written
  /// before it, so a later copy resumes from the guest file's length.
  virtual VmDone copy_file_into_guest(std::string_view name, const GuestCredential& credential,
                                      const std::filesystem::path& pc_path,
                                      std::string_view guest_path, std::uint64_t offset,
                                      std::uint64_t length, const CopyProgress& progress) = 0;
  /// Sets the guest's Administrator password; `password_file` holds the new one only once the
  /// guest took it (a ".new" twin is written first).
  virtual VmDone set_admin_password(std::string_view name, const GuestCredential& credential,
                                    const InputSecret& new_password,
                                    const std::filesystem::path& password_file,
                                    std::uint32_t minutes) = 0;
  /// The VM's status; none when the host does not know the VM or cannot tell.
  virtual std::optional<VmStatus> status(std::string_view name) = 0;
  /// Shuts the VM down.
  virtual VmDone shutdown(std::string_view name) = 0;
  /// Turns the VM off and removes its definition (its disks stay); a missing VM is no error.
  virtual VmDone remove_vm(std::string_view name) = 0;
  /// Gives the VM its host-only adapter; true when it was added now.
  virtual std::expected<bool, CommandError> add_hostonly_adapter(std::string_view name) = 0;
  /// Whether the VM has the host-only adapter.
  virtual Tristate has_hostonly_adapter(std::string_view name) = 0;
  /// Whether the hosts-file mechanism of earlier versions is still on the PC.
  virtual bool hosts_block_present() = 0;
  /// One HTTPS request to the local site pinned to the VM's address answered.
  virtual Tristate site_responds() = 0;
  /// The HTTP status of one path of the local site, retried briefly; none without one.
  virtual std::optional<int> site_path_status(std::string_view path) = 0;
  /// Whether the site's certificate verifies against the CA file.
  virtual Tristate site_trusted_by_ca(const std::filesystem::path& ca_file) = 0;
  /// Whether the system's trust store already trusts the CA (unknown where it cannot tell).
  virtual Tristate ca_trusted_in_os(const std::filesystem::path& ca_file) = 0;
  /// The checkpoint names; none when they cannot be read.
  virtual std::optional<std::vector<std::string>> list_checkpoints(
      std::string_view name, const std::filesystem::path& overlay) = 0;
  /// Takes the checkpoint, then deletes the older names as far as possible.
  virtual std::expected<CheckpointOutcome, CommandError> take_checkpoint(
      std::string_view name, const std::filesystem::path& overlay, std::string_view checkpoint,
      const std::vector<std::string>& older) = 0;
  /// Puts the VM back at the checkpoint; it is left not running.
  virtual VmDone restore_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                                    std::string_view checkpoint) = 0;
  /// Deletes the checkpoint.
  virtual VmDone delete_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                                   std::string_view checkpoint) = 0;
  /// Free bytes for this user on the volume of the path's nearest existing ancestor.
  virtual std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) = 0;
  /// The addresses the system resolver gives for the name on port 443; empty on failure.
  virtual std::vector<std::string> resolve_host(std::string_view host) = 0;
  /// The VM's statistics (Hyper-V only); none when there is no answer.
  virtual std::optional<VmStats> vm_stats(std::string_view name,
                                          const std::filesystem::path& vm_folder) = 0;
  /// Reason ids of a pending restart of this PC; none when unknown (always on libvirt).
  virtual std::optional<std::vector<std::string>> host_restart_pending() = 0;
};

/// The network text of the libvirt host: `TAVREL_VM_NETWORK` when set and not empty, else
/// "bridge=virbr0".
std::string libvirt_network_text(const Env& env);

/// Hyper-V over the runner when `windows`, else libvirt with `libvirt_network_text`. The runner
/// must outlive the answer.
std::unique_ptr<Hypervisor> select_hypervisor(bool windows, const Env& env, VmRunner& runner);

/// The first text that, cut at its first "/", is a dotted IPv4 address of at most 15 characters
/// outside 127.0.0.0/8 and 169.254.0.0/16; none when there is none.
std::optional<std::string> first_usable_ipv4(const std::vector<std::string>& addresses);

/// Free bytes for this user on the volume holding the path's nearest existing ancestor.
std::optional<std::uint64_t> free_disk_bytes_at(const std::filesystem::path& path);

/// The addresses the resolver gives for `host` on port 443, in its order; empty on failure.
std::vector<std::string> resolve_host_addresses(std::string_view host);

}  // namespace tavrel
