#pragma once
// The Hyper-V host: every operation is one powershell.exe run with an encoded command; guest
// work goes through PowerShell Direct from that host PowerShell.

#include <optional>
#include <string>
#include <string_view>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"

namespace tavrel {

/// What a host PowerShell run gave: the runner's record with both streams cleaned of CLIXML, or
/// none when powershell.exe did not start; an error only when the script is too long for the
/// command line.
using HostPowerShellRun = std::expected<std::optional<CapturedOutput>, CommandError>;

/// Runs `script` in "powershell.exe" with the encoded-command arguments and `input` on standard
/// input, stopping it once it printed more than `max_output` bytes; judges nothing.
HostPowerShellRun run_host_powershell(VmRunner& runner, std::string_view script,
                                      const std::optional<StandardInput>& input,
                                      std::size_t max_output = kNoOutputCap);

/// The run's standard output, or "<context>: <detail>" (exit code 1).
std::expected<std::string, CommandError> judge_host_powershell(const HostPowerShellRun& run,
                                                               std::string_view context);

/// A guest-reaching script run: as `judge_host_powershell` with the context "cannot run in
/// <name> (PowerShell Direct)" and, on failure, the next hint to retry once the VM has booted. A
/// guest that prints more than `kGuestAnswerBytes` is stopped and its answer refused.
std::expected<std::string, CommandError> run_powershell_direct(
    VmRunner& runner, std::string_view name, std::string_view script,
    const std::optional<StandardInput>& input);

/// The Hyper-V host over a borrowed runner.
class HyperVHypervisor final : public Hypervisor {
 public:
  explicit HyperVHypervisor(VmRunner& runner) : runner_(runner) {}

  std::string_view kind() const override { return "hyperv"; }
  bool disk_is_qcow2() const override { return false; }
  VmDone check_ready() override;
  std::expected<std::uint64_t, std::string> available_memory() override;
  std::expected<std::uint64_t, std::string> vm_memory_growth() override { return 0; }
  bool guest_needs_admin_password() const override { return true; }
  std::string_view admin_password_file() const override { return "admin.dpapi"; }
  std::string_view users_file() const override { return "users.dpapi"; }
  VmDone write_secret(const std::filesystem::path& path, const StandardInput& bytes) override;
  std::expected<std::string, CommandError> read_secret(const std::filesystem::path& path) override;
  std::expected<InputSecret, CommandError> read_password_file(
      const std::filesystem::path& path) override;
  void sleep(std::chrono::milliseconds duration) override { runner_.sleep(duration); }
  VmDone create_vm(const VmSpec& wanted) override;
  VmDone start_vm(std::string_view name) override;
  VmDone disable_autostart(std::string_view name) override;
  std::expected<GuestAnswer, CommandError> run_in_guest(
      std::string_view name, std::string_view script, const GuestCredential& credential,
      std::uint32_t minutes, const std::optional<StandardInput>& input) override;
  std::uint64_t copy_chunk_bytes() const override;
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
  Tristate site_responds() override { return site_responds_with(runner_, "curl.exe"); }
  std::optional<int> site_path_status(std::string_view path) override {
    return site_path_status_with(runner_, "curl.exe", path, "NUL");
  }
  Tristate site_trusted_by_ca(const std::filesystem::path& ca_file) override {
    return site_trusted_by_ca_with(runner_, "curl.exe", ca_file);
  }
  Tristate ca_trusted_in_os(const std::filesystem::path& ca_file) override {
    return ca_trusted_by_certutil(runner_, ca_file);
  }
  std::optional<std::vector<std::string>> list_checkpoints(
      std::string_view name, const std::filesystem::path& overlay) override;
  std::expected<CheckpointOutcome, CommandError> take_checkpoint(
      std::string_view name, const std::filesystem::path& overlay, std::string_view checkpoint,
      const std::vector<std::string>& older) override;
  VmDone restore_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                            std::string_view checkpoint) override;
  VmDone delete_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                           std::string_view checkpoint) override;
  std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) override {
    return free_disk_bytes_at(path);
  }
  std::vector<std::string> resolve_host(std::string_view host) override {
    return resolve_host_addresses(host);
  }
  std::optional<VmStats> vm_stats(std::string_view name,
                                  const std::filesystem::path& vm_folder) override;
  std::optional<std::vector<std::string>> host_restart_pending() override;

 private:
  // Runs a script and answers its output or the error with `context`.
  std::expected<std::string, CommandError> checked(std::string_view script,
                                                   std::string_view context,
                                                   const std::optional<StandardInput>& input = {});
  // The output of a successful run, none otherwise.
  std::optional<std::string> answered(std::string_view script);

  VmRunner& runner_;
};

}  // namespace tavrel
