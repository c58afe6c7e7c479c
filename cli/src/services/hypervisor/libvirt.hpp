#pragma once
// The libvirt host: the user's own session "qemu:///session" through virsh (in the C locale),
// virt-install and qemu-img; inside the guest through the QEMU guest agent (guest_agent.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"

namespace tavrel {

/// The user's own libvirt connection.
inline constexpr std::string_view kLibvirtSession = "qemu:///session";
/// The bridge of the host-only network.
inline constexpr std::string_view kLibvirtHostonlyBridge = "virbr-tavrel";
/// The MAC address of the VM's host-only adapter, written and compared in lower case.
inline constexpr std::string_view kLibvirtHostonlyMac = "52:54:00:52:4e:10";
/// The bytes one copy into a libvirt guest is handed at most.
inline constexpr std::uint64_t kLibvirtCopyChunkBytes = 1048576;

/// "virsh -c qemu:///session <args>" through a runner copy with LC_ALL=C; unjudged.
std::optional<CapturedOutput> run_virsh(VmRunner& runner, const std::vector<std::string>& args);
/// The same with `input` on standard input.
std::optional<CapturedOutput> run_virsh_with_input(VmRunner& runner,
                                                   const std::vector<std::string>& args,
                                                   const std::string& input);
/// Runs a program without input or extra environment: nothing, or "<context>: <detail>".
VmDone run_program_checked(VmRunner& runner, std::string_view program,
                           const std::vector<std::string>& args, std::string_view context);
/// Runs "qemu-img" with four arguments: its standard output, or "<context>: <detail>".
std::expected<std::string, CommandError> run_qemu_img(VmRunner& runner,
                                                      const std::vector<std::string>& args,
                                                      std::string_view context);
/// The virt-install arguments of the wanted (28, or 30 with the SCSI controller pair).
std::vector<std::string> virt_install_arguments(const VmSpec& wanted, std::string_view network);
/// The second word of the first "dommemstat" line whose first word is `key`, as an unsigned
/// decimal (a leading "+" allowed).
std::optional<std::uint64_t> memstat_value(std::string_view output, std::string_view key);
/// The snapshot names of `qemu-img info --output=json`; none when it is not JSON.
std::optional<std::vector<std::string>> parse_disk_snapshot_names(std::string_view output);
/// libvirt's own snapshot names of the domain; empty when virsh fails.
std::vector<std::string> list_libvirt_snapshots(VmRunner& runner, std::string_view name);
/// Deletes the checkpoint: libvirt's snapshot when libvirt lists it, else the disk's.
VmDone delete_libvirt_checkpoint(VmRunner& runner, std::string_view name,
                                 const std::filesystem::path& overlay, std::string_view checkpoint);
/// True when a trimmed line of a hosts file is "# tavrel vm begin".
bool hosts_block_present_in(std::string_view hosts_text);
/// "virsh -r -c qemu:///system <args>" through the setup's runner: the standard output of a
/// successful run, else none.
std::optional<std::string> virsh_system_readonly(CommandRunner& runner,
                                                 const std::vector<std::string>& args);
/// Replaces `path` with `bytes`, readable and writable by its owner only, whole or not at all (a
/// state file's write: a failed or killed write leaves the old file): nothing, or
/// "cannot write <path>: <system message>".
VmDone write_secret_file(const std::filesystem::path& path, std::string_view bytes);
/// The whole file as UTF-8 text, or "cannot read <path>: <message>".
std::expected<std::string, CommandError> read_secret_file(const std::filesystem::path& path);

/// The libvirt host over a borrowed runner.
class LibvirtHypervisor final : public Hypervisor {
 public:
  LibvirtHypervisor(std::string network, VmRunner& runner)
      : network_(std::move(network)), runner_(runner) {}

  /// The network option of the VM's first adapter.
  const std::string& network() const { return network_; }

  std::string_view kind() const override { return "libvirt"; }
  bool disk_is_qcow2() const override { return true; }
  VmDone check_ready() override;
  std::expected<std::uint64_t, std::string> available_memory() override;
  std::expected<std::uint64_t, std::string> vm_memory_growth() override;
  bool guest_needs_admin_password() const override { return false; }
  std::string_view admin_password_file() const override { return "admin.password"; }
  std::string_view users_file() const override { return "users.json"; }
  VmDone write_secret(const std::filesystem::path& path, const StandardInput& bytes) override;
  std::expected<std::string, CommandError> read_secret(const std::filesystem::path& path) override {
    return read_secret_file(path);
  }
  std::expected<InputSecret, CommandError> read_password_file(
      const std::filesystem::path& path) override {
    auto text = read_secret_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return InputSecret(std::move(*text));
  }
  void sleep(std::chrono::milliseconds duration) override { runner_.sleep(duration); }
  VmDone create_vm(const VmSpec& wanted) override;
  VmDone start_vm(std::string_view name) override;
  VmDone disable_autostart(std::string_view name) override;
  std::expected<GuestAnswer, CommandError> run_in_guest(
      std::string_view name, std::string_view script, const GuestCredential& credential,
      std::uint32_t minutes, const std::optional<StandardInput>& input) override;
  std::uint64_t copy_chunk_bytes() const override { return kLibvirtCopyChunkBytes; }
  VmDone copy_file_into_guest(std::string_view name, const GuestCredential& credential,
                              const std::filesystem::path& pc_path, std::string_view guest_path,
                              std::uint64_t offset, std::uint64_t length, const CopyProgress& progress) override;
  VmDone set_admin_password(std::string_view name, const GuestCredential& credential,
                            const InputSecret& new_password,
                            const std::filesystem::path& password_file,
                            std::uint32_t minutes) override;
  std::optional<VmStatus> status(std::string_view name) override;
  VmDone shutdown(std::string_view name) override;
  VmDone remove_vm(std::string_view name) override;
  std::expected<bool, CommandError> add_hostonly_adapter(std::string_view name) override;
  Tristate has_hostonly_adapter(std::string_view name) override;
  bool hosts_block_present() override;
  Tristate site_responds() override { return site_responds_with(runner_, "curl"); }
  // The body goes to this system's null device, not to a file named NUL in the folder.
  std::optional<int> site_path_status(std::string_view path) override {
    return site_path_status_with(runner_, "curl", path, "/dev/null");
  }
  Tristate site_trusted_by_ca(const std::filesystem::path& ca_file) override {
    return site_trusted_by_ca_with(runner_, "curl", ca_file);
  }
  Tristate ca_trusted_in_os(const std::filesystem::path&) override { return Tristate::kUnknown; }
  std::optional<std::vector<std::string>> list_checkpoints(
      std::string_view name, const std::filesystem::path& overlay) override;
  std::expected<CheckpointOutcome, CommandError> take_checkpoint(
      std::string_view name, const std::filesystem::path& overlay, std::string_view checkpoint,
      const std::vector<std::string>& older) override;
  VmDone restore_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                            std::string_view checkpoint) override;
  VmDone delete_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                           std::string_view checkpoint) override {
    return delete_libvirt_checkpoint(runner_, name, overlay, checkpoint);
  }
  std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) override {
    return free_disk_bytes_at(path);
  }
  std::vector<std::string> resolve_host(std::string_view host) override {
    return resolve_host_addresses(host);
  }
  std::optional<VmStats> vm_stats(std::string_view, const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> host_restart_pending() override { return std::nullopt; }

 private:
  // virsh with the words; nothing or "<context>: <detail>".
  VmDone virsh_checked(const std::vector<std::string>& args, std::string_view context);

  std::string network_;
  VmRunner& runner_;
};

}  // namespace tavrel
