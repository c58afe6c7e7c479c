/*
 * Runs prepare_vm_host on hand-written plans and compares everything it leaves behind: step lines,
 * commands, flags and batch marks. FakeRunner plays the machine with scripted answers, and
 * FakeBatch records administrator scripts instead of running them. Prep owns the outputs and lists
 * that the code under test writes to, and turns them into text or JSON records for comparison.
 * Since the code looks at the machine again after its changes, a test scripts the state as it
 * should be after the change, while the plan holds the state before it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/host/prepare_vm_host.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

// One recorded request for administrator work; powershell tells which of the two entry points
// received it.
struct BatchCall {
  AdminStep step;
  std::string script;
  bool powershell;
};

// By default it lists both steps as not done, has no Windows approval and lets every script
// succeed; a test changes only what it is about.
class FakeBatch final : public VmAdminRunner {
 public:
  // Both flags start false, so a true seen at the end can only come from mark. A false may also
  // mean that mark was not called.
  AdminSteps admin{{AdminStep::kHypervisor, false}, {AdminStep::kHostonlyNetwork, false}};
  bool windows_approval = false;
  // The steps that setup's batch is taken to have finished before the preparation starts.
  std::set<AdminStep> done_in_batch;
  // Receives the step, so a test can let one script succeed and another fail, and can change the
  // fake machine as a side effect.
  std::function<bool(AdminStep)> sudo_result = [](AdminStep) { return true; };
  ElevatedOutcome elevated{ElevatedOutcome::Kind::kDone, std::nullopt};
  std::vector<BatchCall> calls;
  bool run_admin_steps_with_sudo(AdminStep step, std::string_view script) override {
    // Recorded before the answer is given, so failed scripts count too. The script is copied,
    // because the view need not outlive the call.
    calls.push_back({step, std::string(script), false});
    return sudo_result(step);
  }
  ElevatedOutcome run_admin_script(AdminStep step, std::string_view script) override {
    calls.push_back({step, std::string(script), true});
    return elevated;
  }
  bool covers(AdminStep step) override {
    // An empty list covers every step, as the interface says. A declined approval is played
    // through elevated instead.
    return windows_approval && (admin.empty() || admin.contains(step));
  }
  bool completed(AdminStep step) override { return done_in_batch.contains(step); }
  void mark(AdminStep step, bool done) override { mark_admin_step(admin, step, done); }
};

// One preparation run and everything it leaves behind.
struct Prep {
  explicit Prep(bool json) : out(out_text, err_text, json) {}
  // Declared before out, which is built on both writers and so needs them constructed first.
  StringWriter out_text, err_text;
  Output out;
  StepList steps;
  std::vector<std::string> commands;
  bool reboot = false, sign_out = false;
  FakeBatch batch;
  // Holds references to the members above, so a Prep must not be copied or moved: the copy's run
  // would still write to the first one's lists.
  VmSetupRun run{steps, commands, reboot, sign_out, batch};

  // "name state: message [-> next]" per step line.
  std::vector<std::string> lines() const {
    // For example, name "oras", state "skip", message "oras is installed" and a null next give
    // "oras skip: oras is installed".
    std::vector<std::string> out_lines;
    for (const auto& s : steps) {
      std::string line = s["name"].get<std::string>() + " " + s["state"].get<std::string>() +
                         ": " + s["message"].get<std::string>();
      // The key must be present even without a next action, because reading a missing key of a
      // const json object is not allowed; null stands for none.
      if (s["next"].is_string()) line += " -> " + s["next"].get<std::string>();
      out_lines.push_back(line);
    }
    return out_lines;
  }
  // Splits the standard output into one JSON value per line. It needs a Prep made with json set,
  // and relies on every record, the last one too, ending in a newline.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> all;
    std::size_t start = 0;
    const auto& text = out_text.text();
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      all.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return all;
  }
};

const std::string kSid = "S-1-5-21-7";
// Compared character by character with the produced script, so the spaces at the joins of the
// literals matter.
const std::string kFeatureCmd =
    "Enable-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V, "
    "Microsoft-Hyper-V-Management-PowerShell -All -NoRestart";
// Repeats the value of kSid; the two must change together, or the expected scripts no longer match
// the plan's SID.
const std::string kGroupCmd = "Add-LocalGroupMember -SID S-1-5-32-578 -Member 'S-1-5-21-7'";

// Lists no missing or outdated tools, so both tools report "skip" and the runner is not asked
// about them.
VmHostPlan windows_plan(HypervState state) {
  VmHostPlan plan;
  plan.hypervisor = std::move(state);
  return plan;
}

// The starting point of the Windows tests: the flags keep their defaults, which stand for Hyper-V
// off and a person outside the group.
HypervState pro_without_hyperv() {
  HypervState s;
  s.edition = "Professional";
  s.sid = kSid;
  return s;
}

TEST(PrepareVmHost, WindowsFirstRunAsksOnceThenWaitsForTheRestart) {
  Prep prep(false);
  FakeRunner runner;
  // The state read after the elevated script: the feature is on but not running, and the person is
  // a member without the rights in the token. That leads to both a restart and a new sign-in.
  runner.on_any("powershell", FakeAnswer::ok("edition=Professional\nfeature=True\nready=False\n"
                                             "member=True\ntoken=False\nsid=" + kSid));
  SetupHost host{runner, "tavrel", true};
  ASSERT_TRUE(prepare_vm_host(prep.out, prep.run, host, windows_plan(pro_without_hyperv())));

  // Feature and group membership travel in one script, so Windows asks for approval once.
  ASSERT_EQ(prep.batch.calls.size(), 1u);
  EXPECT_EQ(prep.batch.calls[0].step, AdminStep::kHypervisor);
  // The first line makes PowerShell stop at the first error instead of going on to the next
  // command.
  EXPECT_EQ(prep.batch.calls[0].script,
            "$ErrorActionPreference = 'Stop'\n" + kFeatureCmd + "\n" + kGroupCmd);
  // In text mode the notice goes to the error stream, before the approval is asked for.
  EXPECT_NE(prep.err_text.text().find("Windows asks to confirm the administrator changes (Hyper-V, "
                                      "Hyper-V Administrators, the host-only network): choose Yes"),
            std::string::npos);
  EXPECT_EQ(prep.lines(),
            (std::vector<std::string>{
                "hyperv manual: Hyper-V is enabled: it starts once Windows restarts -> restart Windows",
                "hyperv_group manual: you are added to Hyper-V Administrators: sign out and sign in "
                "again to finish -> sign out and sign in again",
                "vm_network manual: the host-only network is created once Hyper-V runs: restart, then "
                "tavrel setup --vm again -> tavrel setup --vm",
                "oras skip: oras is installed", "cosign skip: cosign is installed"}));
  EXPECT_TRUE(prep.reboot);
  EXPECT_TRUE(prep.sign_out);
  // The network is marked done although its line says manual: until Hyper-V runs there is no
  // script for it. For the same reason no command is left for the person.
  EXPECT_EQ(prep.batch.admin, (AdminSteps{{AdminStep::kHypervisor, true}, {AdminStep::kHostonlyNetwork, true}}));
  EXPECT_TRUE(prep.commands.empty());
}

// In JSON mode without an approved batch nothing is elevated, so the planned state is also what
// gets reported.
TEST(PrepareVmHost, WindowsJsonWithoutAnApprovedBatchHandsTheCommandsOver) {
  Prep prep(true);
  FakeRunner runner;  // nothing may run
  SetupHost host{runner, "tavrel", true};
  ASSERT_TRUE(prepare_vm_host(prep.out, prep.run, host, windows_plan(pro_without_hyperv())));
  EXPECT_TRUE(prep.batch.calls.empty());
  // Not even the state is read again, since nothing was changed.
  EXPECT_TRUE(runner.calls().empty());

  // The same two commands in two forms: on separate lines for pasting, and joined by "; " for the
  // warning and the step lines.
  const std::string text = kFeatureCmd + "\n" + kGroupCmd;
  const std::string summary = kFeatureCmd + "; " + kGroupCmd;
  std::vector<std::string> types;
  for (const auto& record : prep.records()) {
    types.push_back(record["type"]);
    if (record["type"] == "action") {
      EXPECT_EQ(record["message"], "run this in an administrator PowerShell, then tavrel setup --vm again");
      EXPECT_EQ(record["data"], (nlohmann::json{{"command", text}}));
    }
    if (record["type"] == "step") {
      EXPECT_NE(record["key"], "vm.uac");
    }
  }
  // The commands are handed over exactly once, however many step lines mention them.
  EXPECT_EQ(std::count(types.begin(), types.end(), "action"), 1);
  EXPECT_EQ(prep.out.warnings(), (std::vector<std::string>{"in an administrator PowerShell, run: " + summary}));
  EXPECT_EQ(prep.commands, (std::vector<std::string>{text}));
  const auto lines = prep.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hyperv manual: Hyper-V is not enabled (administrator PowerShell) -> " + summary);
  EXPECT_EQ(lines[1], "hyperv_group manual: you are not in Hyper-V Administrators (administrator "
                      "PowerShell) -> " + summary);
  EXPECT_FALSE(prep.reboot);
}

TEST(PrepareVmHost, AnApprovedBatchElevatesWithoutAskingAgain) {
  Prep prep(true);
  // With approval given, covers is true, so the script runs even in JSON mode and no notice about
  // a prompt is written.
  prep.batch.windows_approval = true;
  prep.batch.elevated = {ElevatedOutcome::Kind::kDeclined, std::nullopt};
  FakeRunner runner;
  // A failing answer makes the second reading yield nothing, which is the case in which the
  // planned state is kept.
  runner.on_any("powershell", FakeAnswer::exit(1));  // the state cannot be read again
  SetupHost host{runner, "tavrel", true};
  ASSERT_TRUE(prepare_vm_host(prep.out, prep.run, host, windows_plan(pro_without_hyperv())));
  ASSERT_EQ(prep.batch.calls.size(), 1u);
  for (const auto& record : prep.records()) {
    // Uses a default because not every record has a key.
    EXPECT_NE(record.value("key", ""), "vm.uac");
    EXPECT_NE(record["type"], "action");
  }
  // The planned state stands: everything is still left to do by hand.
  EXPECT_EQ(prep.out.warnings().front(),
            "the administrator PowerShell did not end well: Windows declined the approval");
  EXPECT_EQ(prep.lines()[0], "hyperv manual: Hyper-V is not enabled (administrator PowerShell) -> " +
                                 kFeatureCmd + "; " + kGroupCmd);
  // The hypervisor step is false because the kept state has neither the feature nor the
  // membership. The network step is true because there is no script to run for it yet.
  EXPECT_EQ(prep.batch.admin, (AdminSteps{{AdminStep::kHypervisor, false}, {AdminStep::kHostonlyNetwork, true}}));
}

// The plan already sees the network as ready, since the batch made it earlier in the run. Only
// completed can tell this from a network that was there before, and it turns "skip" into "done".
TEST(PrepareVmHost, ANetworkTheBatchJustMadeIsReportedMade) {
  Prep prep(true);
  prep.batch.done_in_batch = {AdminStep::kHostonlyNetwork};
  FakeRunner runner;
  // With all programs present the libvirt step is skipped and the run gets as far as the session
  // probe.
  for (auto program : kLinuxVmPrograms) runner.add_program(std::string(program), "/usr/bin/x");
  runner.on_any("virsh", FakeAnswer::ok());
  SetupHost host{runner, "tavrel", false};
  VmHostPlan plan;
  HostOnlyState ready;
  ready.ready = true;
  // In order: no missing programs, a ready network, and no package install on offer.
  plan.hypervisor = LinuxHypervisorPart{{}, ready, std::nullopt};
  ASSERT_TRUE(prepare_vm_host(prep.out, prep.run, host, plan));
  // Index 1, because the libvirt line comes first.
  EXPECT_TRUE(prep.lines()[1].starts_with("vm_network done: "));
  EXPECT_EQ(prep.lines().back(), "libvirt_session skip: libvirt answers on qemu:///session");
}

// When the plan finds everything in place, its state is enough: neither the batch nor the runner
// is used, and every line says "skip".
TEST(PrepareVmHost, WindowsWithEverythingInPlaceRunsNothing) {
  Prep prep(true);
  FakeRunner runner;
  SetupHost host{runner, "tavrel", true};
  HypervState s = pro_without_hyperv();
  s.feature = s.ready = s.member = s.token = true;
  s.network.ready = true;
  ASSERT_TRUE(prepare_vm_host(prep.out, prep.run, host, windows_plan(s)));
  EXPECT_TRUE(prep.batch.calls.empty());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(prep.lines(),
            (std::vector<std::string>{
                "hyperv skip: Hyper-V is enabled", "hyperv_group skip: you are in Hyper-V Administrators",
                "vm_network skip: the host-only network 172.31.250.0/24 is there: this PC is "
                "172.31.250.1, tavrel vm up gives the VM 172.31.250.10",
                "oras skip: oras is installed", "cosign skip: cosign is installed"}));
}

TEST(PrepareVmHost, LinuxWithoutAPackageManagerOrLibvirt) {
  Prep prep(true);
  FakeRunner runner;
  SetupHost host{runner, "tavrel", false};
  VmHostPlan plan;
  // No package install is offered, so the message falls back to the general advice instead of a
  // sudo command.
  plan.hypervisor = LinuxHypervisorPart{{"virsh", "virt-install", "qemu-img", "certutil"}, {}, std::nullopt};
  ASSERT_TRUE(prepare_vm_host(prep.out, prep.run, host, plan));
  const std::string docs =
      "install libvirt, QEMU, virt-install and OVMF with your package manager (docs/runbooks/dev-vm.md)";
  const auto lines = prep.lines();
  // The lines are libvirt, vm_network, oras and cosign; the session is not probed while programs
  // are missing.
  ASSERT_EQ(lines.size(), 4u);  // no libvirt_session line
  EXPECT_EQ(lines[0], "libvirt manual: libvirt is not installed: virsh, virt-install, qemu-img, "
                      "certutil missing -> " + docs);
  EXPECT_EQ(lines[1], "vm_network manual: the host-only network needs libvirt, which is not "
                      "installed -> tavrel setup --vm");
  // Only the libvirt advice is listed. The network line points back to setup in its next field and
  // adds no command.
  EXPECT_EQ(prep.commands, (std::vector<std::string>{docs}));
  // Looking up whether a program exists does not count as a call, so the list stays empty.
  EXPECT_TRUE(runner.calls().empty());
}

// Covers the mixed case: the packages install, the network commands fail, one tool stays too old,
// and the session answers in the end.
TEST(PrepareVmHost, LinuxInstallNetworkToolsAndSession) {
  Prep prep(true);
  FakeRunner runner;
  // Everything but virt-install, which matches the plan's list of missing programs.
  for (auto program : {"virsh", "qemu-img", "certutil"}) runner.add_program(program, "/usr/bin/x");
  // Adding virt-install here plays the package manager's effect. Without it the second lookup
  // would still miss the program, and the step would be manual despite the successful script.
  prep.batch.sudo_result = [&](AdminStep step) {
    if (step == AdminStep::kHypervisor) runner.add_program("virt-install", "/usr/bin/virt-install");
    return step == AdminStep::kHypervisor;  // the network commands fail
  };
  runner.on_any("stat", FakeAnswer::ok("-rwsr-xr-x"));
  // The exact arguments get their own answer for the session probe. Other virsh calls get empty
  // output, in which the network probe finds no network.
  runner.on("virsh", {"-c", "qemu:///session", "list"}, FakeAnswer::ok(" Id   Name   State"));
  runner.on_any("virsh", FakeAnswer::ok(""));
  // The version stays 1.1.0 throughout, below the minimum of 1.2.0, so the tool is still too old
  // after the upgrade attempt.
  runner.add_program("oras", "/usr/bin/oras").on("oras", {"version"}, FakeAnswer::ok("Version: 1.1.0"));
  SetupHost host{runner, "tavrel", false};

  VmHostPlan plan;
  HostOnlyState fresh;
  fresh.commands = {"virsh -c qemu:///system net-start tavrel"};
  plan.hypervisor = LinuxHypervisorPart{
      {"virt-install"}, fresh, PackageInstall{"sudo -n apt-get update", "if root; fi >&2"}};
  // Points into the real table, because the code matches tools by address; entry 0 is oras.
  plan.outdated_tools = {{&managed_tools()[0], ToolVersion{1, 1, 0}}};
  ASSERT_TRUE(prepare_vm_host(prep.out, prep.run, host, plan));

  ASSERT_EQ(prep.batch.calls.size(), 2u);
  EXPECT_EQ(prep.batch.calls[0].script, "if root; fi >&2");
  EXPECT_EQ(prep.batch.calls[1].step, AdminStep::kHostonlyNetwork);
  // The script picks its form when it runs: plain virsh for root, otherwise "sudo -n", which fails
  // rather than asking for a password.
  EXPECT_EQ(prep.batch.calls[1].script,
            "if [ \"$(id -u)\" = 0 ]; then virsh -c qemu:///system net-start tavrel; else sudo -n "
            "virsh -c qemu:///system net-start tavrel; fi >&2");
  // The command for the person drops "-n", so that sudo can ask for the password.
  const std::string by_hand = "sudo virsh -c qemu:///system net-start tavrel";
  const std::string oras_manual = "install oras 1.3.1 from its release page into a folder on your PATH";
  EXPECT_EQ(prep.lines(),
            (std::vector<std::string>{
                "libvirt done: libvirt, QEMU, virt-install and OVMF are installed",
                "vm_network manual: the host-only network 172.31.250.0/24 is not there -> " + by_hand,
                "oras manual: oras 1.1.0 is older than 1.2.0 and was not upgraded (another one may "
                "come first on PATH) -> " + oras_manual,
                "cosign skip: cosign is installed",
                "libvirt_session done: libvirt answers on qemu:///session"}));
  // In the order in which the steps failed: the network first, then the tool.
  EXPECT_EQ(prep.commands, (std::vector<std::string>{by_hand, oras_manual}));
  EXPECT_EQ(prep.batch.admin, (AdminSteps{{AdminStep::kHypervisor, true}, {AdminStep::kHostonlyNetwork, false}}));
  // Collects the progress steps, which carry a key but no name. No "oras.upgrading" is expected,
  // because install_tool returns before writing it when it has only a text to show.
  std::vector<std::string> keys;
  for (const auto& record : prep.records())
    if (record["type"] == "step" && !record.contains("name")) keys.push_back(record["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"hypervisor.installing", "vm_network.making"}));
}

// The one outcome that ends in an error: all programs are there, but the session does not answer.
TEST(PrepareVmHost, LinuxSessionThatDoesNotAnswerEndsSetup) {
  Prep prep(true);
  FakeRunner runner;
  for (auto program : kLinuxVmPrograms) runner.add_program(std::string(program), "/usr/bin/x");
  runner.on("virsh", {"-c", "qemu:///session", "list"}, FakeAnswer::exit(1, "", "error: failed to connect"));
  SetupHost host{runner, "tavrel", false};
  VmHostPlan plan;
  HostOnlyState ready;
  ready.ready = true;
  plan.hypervisor = LinuxHypervisorPart{{}, ready, std::nullopt};
  // A missing tool is added so that the error has a command to carry along.
  plan.missing_tools = {&managed_tools()[1]};
  auto done = prepare_vm_host(prep.out, prep.run, host, plan);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, 6);
  EXPECT_EQ(done.error().message, "libvirt does not answer on qemu:///session");
  EXPECT_EQ(done.error().next, "check that KVM is enabled (BIOS virtualization, /dev/kvm) and that "
                               "virsh -c qemu:///session list answers");
  const std::string cosign_manual = "install cosign 3.0.2 from its release page into a folder on your PATH";
  // The braces build an array with one element, matching the list of commands.
  EXPECT_EQ((*done.error().data)["commands"], (nlohmann::json{cosign_manual}));
  // libvirt, vm_network, oras, cosign and the failed libvirt_session itself, which is recorded
  // before the error is made.
  EXPECT_EQ((*done.error().data)["steps"].size(), 5u);
  EXPECT_EQ(prep.lines().back(), "libvirt_session fail: libvirt does not answer on qemu:///session -> "
                                 "check that KVM is enabled (BIOS virtualization, /dev/kvm) and that "
                                 "virsh -c qemu:///session list answers");
}

}  // namespace
}  // namespace tavrel
