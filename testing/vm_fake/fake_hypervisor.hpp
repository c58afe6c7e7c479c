#pragma once
// A Hypervisor for the tests of the VM commands' sequences: VMs as plain state, guest scripts
// answered by the first rule whose marker the script holds, kept secrets as plain files, and a
// log of every operation in order, so a test checks what a sequence asked and in which order.
// The hosts' own command texts are tested against the scripted runner (VmFake) instead.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel::testing {

/// One run of a guest script as the sequence asked for it.
struct GuestRun {
  std::string name;
  std::string script;
  GuestCredential credential;
  std::uint32_t minutes = 0;
  std::optional<std::string> input;
};

/// The answer to a guest script: its standard output, or an error.
using ScriptedAnswer = std::expected<std::string, CommandError>;

class FakeHypervisor final : public Hypervisor {
 public:
  /// One VM the fake knows.
  struct Vm {
    bool running = false;
    std::optional<std::string> ipv4;
    bool adapter = true;
    Tristate responding = Tristate::kUnknown;
  };

  /// "libvirt" (qcow2, no admin password) or "hyperv" (vhdx, admin password).
  explicit FakeHypervisor(std::string kind = "libvirt");

  // The state a test sets up and reads back.
  std::map<std::string, Vm> vms;
  std::uint64_t available_mib = 65536;
  std::uint64_t growth_mib = 0;
  std::optional<std::string> memory_error;
  std::optional<CommandError> ready_error;
  std::optional<CommandError> create_error;
  std::optional<CommandError> start_error;
  std::optional<CommandError> admin_error;
  /// Samples `vm_stats` answers in turn; once used up it answers none.
  std::deque<std::optional<VmStats>> stats;
  std::optional<std::vector<std::string>> restart_reasons;
  /// What the site probes answer: the hosts-file block, HTTPS, the certificate against the VM's
  /// CA, the system's trust in it, and what the site's name resolves to.
  bool hosts_block = false;
  Tristate https = Tristate::kYes;
  Tristate serves_ca = Tristate::kYes;
  Tristate os_trusts_ca = Tristate::kYes;
  std::vector<std::string> resolved{"172.31.250.10"};
  /// `status` answers in turn for the address wait (overrides the VM's ipv4 while not empty).
  std::deque<std::optional<std::string>> addresses;

  /// Answers scripts holding `marker` with `answer`, `times` times (always when none).
  FakeHypervisor& on_guest(std::string marker, ScriptedAnswer answer, std::optional<int> times = std::nullopt);
  /// Answers the next script holding `marker` once, before every rule given with `on_guest`
  /// (several such answers come in the order they were given).
  FakeHypervisor& on_guest_next(std::string marker, ScriptedAnswer answer);

  /// Every operation in order ("create_vm dev1", "run_in_guest dev1", "sleep 30000"...).
  std::vector<std::string> log;
  /// Guards `log`: `vm ls` asks the host from a second thread while it lists (shared, so that
  /// the fake stays copyable).
  std::shared_ptr<std::mutex> log_mutex = std::make_shared<std::mutex>();
  /// Called with each operation as it is logged, before it acts (a test of two runs at once
  /// holds one there until the other has tried).
  std::function<void(const std::string& operation)> on_operation;
  /// Every guest run in order.
  std::vector<GuestRun> guest_runs;
  /// One range `copy_file_into_guest` was asked to copy.
  struct Copy {
    std::string guest_path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::vector<Copy> copies;
  /// Called for every piece of `chunk_bytes` a copy moves (a benchmark reads the bytes there);
  /// its error fails the copy.
  std::function<VmDone(const std::filesystem::path& pc_path, const Copy& range)> on_copy;
  /// `copy_chunk_bytes`, and the pieces in which a copy moves its range and tells its progress.
  std::uint64_t chunk_bytes = 1048576;
  /// When set, `write_secret` fails with it and writes nothing.
  std::optional<CommandError> secret_write_error;
  /// Total milliseconds slept.
  std::int64_t slept_ms = 0;

  /// The guest runs whose script holds `marker`.
  std::vector<GuestRun> runs_with(std::string_view marker) const;

  std::string_view kind() const override { return kind_; }
  bool disk_is_qcow2() const override { return kind_ == "libvirt"; }
  VmDone check_ready() override;
  std::expected<std::uint64_t, std::string> available_memory() override;
  std::expected<std::uint64_t, std::string> vm_memory_growth() override;
  bool guest_needs_admin_password() const override { return kind_ == "hyperv"; }
  std::string_view admin_password_file() const override {
    return kind_ == "hyperv" ? "admin.dpapi" : "admin.password";
  }
  std::string_view users_file() const override { return kind_ == "hyperv" ? "users.dpapi" : "users.json"; }
  VmDone write_secret(const std::filesystem::path& path, const StandardInput& bytes) override;
  std::expected<std::string, CommandError> read_secret(const std::filesystem::path& path) override;
  std::expected<InputSecret, CommandError> read_password_file(const std::filesystem::path& path) override;
  void sleep(std::chrono::milliseconds duration) override;
  VmDone create_vm(const VmSpec& wanted) override;
  VmDone start_vm(std::string_view name) override;
  VmDone disable_autostart(std::string_view name) override;
  std::expected<GuestAnswer, CommandError> run_in_guest(std::string_view name, std::string_view script,
                                                        const GuestCredential& credential, std::uint32_t minutes,
                                                        const std::optional<StandardInput>& input) override;
  std::uint64_t copy_chunk_bytes() const override { return chunk_bytes; }
  VmDone copy_file_into_guest(std::string_view name, const GuestCredential& credential,
                              const std::filesystem::path& pc_path, std::string_view guest_path, std::uint64_t offset,
                              std::uint64_t length, const CopyProgress& progress) override;
  VmDone set_admin_password(std::string_view name, const GuestCredential& credential, const InputSecret& new_password,
                            const std::filesystem::path& password_file, std::uint32_t minutes) override;
  std::optional<VmStatus> status(std::string_view name) override;
  VmDone shutdown(std::string_view name) override;
  VmDone remove_vm(std::string_view name) override;
  std::expected<bool, CommandError> add_hostonly_adapter(std::string_view name) override;
  Tristate has_hostonly_adapter(std::string_view name) override;
  bool hosts_block_present() override { return hosts_block; }
  Tristate site_responds() override { return https; }
  std::optional<int> site_path_status(std::string_view) override { return 200; }
  Tristate site_trusted_by_ca(const std::filesystem::path&) override { return serves_ca; }
  Tristate ca_trusted_in_os(const std::filesystem::path&) override { return os_trusts_ca; }
  std::optional<std::vector<std::string>> list_checkpoints(std::string_view name,
                                                           const std::filesystem::path& overlay) override;
  std::expected<CheckpointOutcome, CommandError> take_checkpoint(std::string_view name,
                                                                 const std::filesystem::path& overlay,
                                                                 std::string_view checkpoint,
                                                                 const std::vector<std::string>& older) override;
  VmDone restore_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                            std::string_view checkpoint) override;
  VmDone delete_checkpoint(std::string_view name, const std::filesystem::path& overlay,
                           std::string_view checkpoint) override;
  std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path&) override { return free_bytes; }
  std::vector<std::string> resolve_host(std::string_view) override { return resolved; }
  std::optional<VmStats> vm_stats(std::string_view name, const std::filesystem::path& vm_folder) override;
  std::optional<std::vector<std::string>> host_restart_pending() override;

  /// The checkpoints per VM.
  std::map<std::string, std::vector<std::string>> checkpoints;
  /// The checkpoint lists cannot be read (`list_checkpoints` answers none).
  bool checkpoints_unreadable = false;
  /// The kind `take_checkpoint` reports; by default "production" (hyperv) or "disk" (libvirt).
  std::optional<std::string> checkpoint_kind;
  /// Older checkpoints that `take_checkpoint` cannot delete (reported as kept).
  std::vector<std::string> undeletable;
  std::optional<CommandError> take_error;
  /// Called once a checkpoint is taken and the older ones deleted, before `take_checkpoint`
  /// answers (a test of two runs at once holds one there while the other goes on).
  std::function<void(const std::string& checkpoint)> on_checkpoint_taken;
  std::optional<CommandError> restore_error;
  std::optional<CommandError> delete_error;
  /// What `free_disk_bytes` answers.
  std::optional<std::uint64_t> free_bytes = 1ULL << 40;

 private:
  struct Rule {
    std::string marker;
    ScriptedAnswer answer;
    std::optional<int> remaining;
  };
  void note(std::string operation);

  std::string kind_;
  std::vector<Rule> rules_;
  std::size_t next_rules_ = 0;
};

/// A CommandError with exit code 1 and this message.
CommandError guest_error(std::string message);

}  // namespace tavrel::testing
