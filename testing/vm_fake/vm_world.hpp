#pragma once
// A scripted VM world behind the runner, for tests that run whole `vm` commands through the real
// hosts. On libvirt it keeps the domains' state and answers virsh, virt-install and qemu-img as
// they would (the QEMU guest agent's exec included); on Hyper-V it answers the encoded
// powershell.exe scripts by the first rule whose marker the decoded script holds, and the host's
// own status, shut-down, removal and restart-probe scripts from the same VM table. Guest scripts
// on both hosts are answered by marker rules and recorded in order.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel::testing {

/// The runner of a VM world: the fake runner and clock, with files of its own for the paths the
/// hosts read (meminfo, the host-only bridge), other paths read from disk.
class WorldVmRunner final : public VmRunner {
 public:
  WorldVmRunner(FakeRunner& runner, FakeClock& clock, std::shared_ptr<std::map<std::filesystem::path, std::string>> files,
                EnvPairs env = {});
  std::optional<CapturedOutput> run_program(std::string_view program, const std::vector<std::string>& args,
                                            const std::optional<std::string>& input,
                                            std::size_t max_output = kNoOutputCap) override;
  std::unique_ptr<ChildDialogue> start_dialogue(std::string_view program, const std::vector<std::string>& args) override;
  bool program_exists(std::string_view name) override;
  std::optional<std::string> read_file(const std::filesystem::path& path) override;
  void sleep(std::chrono::milliseconds duration) override;
  std::chrono::steady_clock::time_point steady_now() override;
  std::unique_ptr<VmRunner> with_env(const EnvPairs& pairs) override;
  std::expected<std::unique_ptr<GuestAgentLink>, std::string> open_guest_agent(std::string_view uri,
                                                                              std::string_view name) override;

 private:
  FakeRunner& runner_;
  FakeClock& clock_;
  std::shared_ptr<std::map<std::filesystem::path, std::string>> files_;
  SystemVmRunner system_;
  EnvPairs env_;
};

class VmWorld {
 public:
  /// One libvirt domain.
  struct Domain {
    std::string state = "running";  // "running", "shut off", "paused"
    std::optional<std::string> ipv4;
    bool hostonly = true;
    bool agent = true;  // the guest agent answers
    bool responding = true;  // Hyper-V: the heartbeat reaches the guest of a running VM
    bool autostart = false;  // the VM starts with this computer
  };
  /// One guest script as the VM ran it.
  struct GuestRun {
    std::string script;
    std::optional<std::string> input;
  };

  /// Installs its rules on `runner`; `hyperv` picks the host it plays.
  VmWorld(FakeRunner& runner, bool hyperv);

  /// Guest scripts holding `marker` print `out` and exit with `code`, `times` times.
  VmWorld& guest(std::string marker, std::string out, int code = 0, std::optional<int> times = std::nullopt);
  /// Hyper-V host scripts holding `marker` answer `answer`, `times` times (checked before the
  /// guest rules, whose scripts a PowerShell Direct host script carries).
  VmWorld& host(std::string marker, FakeAnswer answer, std::optional<int> times = std::nullopt);

  /// The VMs the host knows, by name (libvirt's domains; on Hyper-V the VMs its status,
  /// shut-down and removal scripts see).
  std::map<std::string, Domain> domains;
  /// Names whose shut-down the host refuses.
  std::set<std::string> refuse_shutdown;
  /// Hyper-V's answer to its restart probe (none: the world has no answer of its own).
  std::optional<std::vector<std::string>> restart_reasons;
  /// The host operations answered from the VM table, in order ("status dev1", "shutdown dev1",
  /// "remove dev1", "restart probe", Hyper-V's "autostart off dev1").
  std::vector<std::string> operations;
  /// What virt-install makes.
  Domain made;
  /// virt-install fails with this message, and makes nothing.
  std::optional<std::string> refuse_install;
  /// Every guest script in order (libvirt: decoded from guest-exec; Hyper-V: the host scripts
  /// that matched a guest rule).
  std::vector<GuestRun> guest_runs;
  /// Files the world's runner reads instead of the disk.
  std::shared_ptr<std::map<std::filesystem::path, std::string>> files =
      std::make_shared<std::map<std::filesystem::path, std::string>>();

  /// The guest runs whose script holds `marker`.
  std::vector<GuestRun> runs_with(std::string_view marker) const;

 private:
  struct Rule {
    std::string marker;
    FakeAnswer answer;
    std::optional<int> remaining;
  };
  FakeAnswer virsh(const FakeCall& call);
  FakeAnswer agent(const std::string& domain, const std::string& message, const std::optional<std::string>& input);
  std::optional<FakeAnswer> take(std::vector<Rule>& rules, const std::string& script);
  FakeAnswer powershell(const FakeCall& call);
  std::optional<FakeAnswer> hyperv_vm_script(const std::string& script);

  std::vector<Rule> guest_rules_;
  std::vector<Rule> host_rules_;
  std::map<std::int64_t, FakeAnswer> execs_;
  std::int64_t next_pid_ = 100;
};

/// A VM world with a fake runner and clock of its own and the host over them
/// (`select_hypervisor`), for tests of the `vm` words that sit above the hosts.
struct HostedVmWorld {
  explicit HostedVmWorld(bool hyperv, Env host_env = Env({}, "/"))
      : windows(hyperv), env(std::move(host_env)), world(fake.runner, hyperv),
        hypervisor(select_hypervisor(hyperv, env, fake.vm)) {}
  HostedVmWorld(const HostedVmWorld&) = delete;
  HostedVmWorld& operator=(const HostedVmWorld&) = delete;

  bool windows;
  Env env;
  VmFake fake;
  VmWorld world;
  std::unique_ptr<Hypervisor> hypervisor;
};

}  // namespace tavrel::testing
