/*
 * Checks how the VM planning turns what a machine reports into a plan, a refusal or administrator
 * commands, without touching a real machine. A fake runner holds scripted answers for each
 * program; a SetupHost wraps it, and check_hypervisors or read_hyperv_state reads through that
 * host. The parsing and command-building functions are also called directly on text and on
 * hand-filled states. The planning tests compare the returned plan or error together with the step
 * list, which the call fills as a side effect.
 */
#include <gtest/gtest.h>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/host/vm_host_plan.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

class NoInterfaces final : public InterfaceLister {
 public:
  std::vector<InterfaceAddress> interface_addresses() override { return {}; }
};

// Feature, ready, token and the network facts stay False, so a planning case differs from another
// only by edition, SID, membership and other hypervisors.
std::string probe_answer(std::string edition, std::string sid, bool member,
                         std::string others = "") {
  return "edition=" + edition + "\nfeature=False\nready=False\nmember=" +
         (member ? "True" : "False") + "\ntoken=False\nsid=" + sid + "\nothers=" + others +
         "\nnet_ready=False\nold_hosts=False\n";
}

TEST(VmHostPlan, ReadingTheWindowsProbe) {
  // The input is deliberately uneven: spaces, a carriage return and mixed case around the values.
  // The old_hosts line is left out, so that field has to come out false by itself.
  const auto state = parse_hyperv_state(
      "edition= Professional \r\nfeature=True\nready=FALSE\nmember=true \nmemberx=False\n"
      "token=Tru\nsid=S-1-5-21-1-2-3\nothers=VirtualBox,,VMware Player\nnet_ready=true\n");
  EXPECT_EQ(state.edition, "Professional");
  EXPECT_TRUE(state.feature);
  EXPECT_FALSE(state.ready);
  EXPECT_TRUE(state.member);
  // Only the whole word counts as true, in any case: "Tru" reads as false, while "True" and "true"
  // both pass.
  EXPECT_FALSE(state.token);
  // The empty entry between the two commas is dropped, and the space inside "VMware Player" does
  // not split the name.
  EXPECT_EQ(state.others, (std::vector<std::string>{"VirtualBox", "VMware Player"}));
  EXPECT_TRUE(state.network.ready);
  EXPECT_FALSE(state.network.old_hosts_block);
  EXPECT_EQ(find_key_value("a=1\nb = 2", "b"), "");  // the key is the text before "="
  EXPECT_TRUE(has_exact_line("x\n  wanted \n", "wanted"));

  struct Sid {
    std::string text;
    bool sid;
  };
  // The check covers shape only: a bare "S-1-" passes because nothing has to follow the prefix,
  // while a lower-case "s" or a trailing letter fails.
  for (const auto& c : {Sid{"S-1-5-21-100-200", true}, Sid{"S-1-", true}, Sid{"S-1-5-21x", false},
                        Sid{"s-1-5", false}, Sid{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_sid(c.text), c.sid);
  }
}

TEST(VmHostPlan, ProbeScriptRunsEncoded) {
  FakeRunner runner;
  runner.on_any("powershell", FakeAnswer::ok(probe_answer("Enterprise", "S-1-5-21-9", true)));
  SetupHost host{runner, "tavrel", true};
  ASSERT_TRUE(read_hyperv_state(host));
  // The probe must carry the common run limit, so that a hanging PowerShell cannot hold setup
  // forever.
  EXPECT_EQ(runner.calls_to("powershell")[0].limit, std::optional<std::chrono::nanoseconds>(kRunProgramLimit));
  // The script travels encoded in the arguments, so it has to be decoded before its text can be
  // compared.
  auto script = testing::decode_encoded_command(runner.calls_to("powershell")[0].args);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("\n\"edition=\" + (Get-ItemProperty -LiteralPath 'HKLM:\\SOFTWARE\\Microsoft\\Windows "
                         "NT\\CurrentVersion').EditionID\n"),
            std::string::npos);
  EXPECT_TRUE(script->ends_with("-SimpleMatch '# tavrel vm begin' -Quiet -ErrorAction SilentlyContinue))\n"));

  FakeRunner failing;
  // The output holds a usable edition, but the exit code is 1: a failed probe gives no state,
  // whatever it printed.
  failing.on_any("powershell", FakeAnswer::exit(1, "edition=Professional"));
  SetupHost failing_host{failing, "tavrel", true};
  EXPECT_FALSE(read_hyperv_state(failing_host));
}

TEST(VmHostPlan, WindowsRefusalsAndWarnings) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string outcome;  // "plan" or the error
    std::vector<std::string> step_keys;
  };
  // An empty edition counts as no answer, even though PowerShell succeeded. A missing SID ends
  // setup only for a non-member, since the SID is needed just for adding the account to the group.
  // Other hypervisors only warn: the plan still comes back.
  const Case cases[] = {
      {"no answer", FakeAnswer::not_started(),
       "E1: could not read Hyper-V's state: PowerShell did not answer | run tavrel setup --vm again "
       "from a PowerShell terminal",
       {}},
      {"empty edition", FakeAnswer::ok(probe_answer("", "S-1-5-21-9", true)),
       "E1: could not read Hyper-V's state: PowerShell did not answer | run tavrel setup --vm again "
       "from a PowerShell terminal",
       {}},
      {"home edition", FakeAnswer::ok(probe_answer("CoreSingleLanguage", "S-1-5-21-9", true)),
       "E6: this Windows is a Home edition, which has no Hyper-V: tavrel vm needs Windows 10/11 "
       "Pro, Enterprise or Education, or Windows Server | upgrade the edition (Settings > System > "
       "Activation), or use a Try environment (docs/runbooks/try-environments.md)",
       {"hyperv.fail"}},
      {"non-member without a SID", FakeAnswer::ok(probe_answer("Professional", "", false)),
       "E1: could not read this Windows account's security identifier | run tavrel setup --vm "
       "again from a PowerShell terminal",
       {}},
      {"member without a SID", FakeAnswer::ok(probe_answer("ServerStandard", "", true)), "plan", {}},
      {"other hypervisors",
       FakeAnswer::ok(probe_answer("Education", "S-1-5-21-9", false, "VirtualBox,VMware Player")),
       "plan",
       {"hypervisors.warn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.on_any("powershell", c.answer);
    runner.on_any("reg", FakeAnswer::exit(1));  // no Path values in the registry
    SetupHost host{runner, "tavrel", true};
    NoInterfaces lister;
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    StepList steps;
    auto plan = check_hypervisors(out, steps, host, lister, Env({}, "/"), true);
    std::string outcome = "plan";
    if (!plan) {
      auto error = plan.error();
      // An error's data must repeat the steps recorded so far and offer no commands. It is then
      // cleared, so the outcome text is built without it.
      if (error.data) {
        EXPECT_EQ((*error.data)["commands"], nlohmann::json::array());
        EXPECT_EQ((*error.data)["steps"].size(), steps.size());
        error.data.reset();
      }
      outcome = testing::outcome_text(VmDone(std::unexpected(error)));
    }
    EXPECT_EQ(outcome, c.outcome);
    std::vector<std::string> keys;
    for (const auto& s : steps) keys.push_back(s["key"]);
    EXPECT_EQ(keys, c.step_keys);
    if (c.name == "other hypervisors") {
      EXPECT_TRUE(steps[0]["message"].get<std::string>().starts_with(
          "VirtualBox, VMware Player installed: with Hyper-V on it runs on top of Hyper-V"));
    }
  }
  // No preparation asked: no plan and nothing run.
  FakeRunner quiet;
  SetupHost host{quiet, "tavrel", true};
  NoInterfaces lister;
  StringWriter o, e;
  Output out(o, e, true);
  StepList steps;
  // An expected that holds an empty optional is success with nothing to prepare, distinct from an
  // error, on which value() would throw.
  EXPECT_EQ(check_hypervisors(out, steps, host, lister, Env({}, "/"), false).value(), std::nullopt);
}

TEST(VmHostPlan, LinuxProgramsAndTools) {
  FakeRunner runner;
  runner.add_program("virsh", "/usr/bin/virsh").add_program("qemu-img", "/usr/bin/qemu-img");
  runner.add_program("dnf", "/usr/bin/dnf").add_program("apt-get", "/usr/bin/apt-get");
  runner.add_program("oras", "/usr/bin/oras").add_program("cosign", "/usr/bin/cosign");
  runner.on("oras", {"version"}, FakeAnswer::ok("Version: 1.2.0"));  // exactly the minimum
  runner.on_any("virsh", FakeAnswer::ok());
  runner.on_any("stat", FakeAnswer::ok("-rwsr-xr-x"));
  // The last argument selects the side that is read: false gives the Linux part, true in the tests
  // above the Windows one.
  SetupHost host{runner, "tavrel", false};
  NoInterfaces lister;
  StringWriter o, e;
  Output out(o, e, true);
  StepList steps;
  auto plan = check_hypervisors(out, steps, host, lister, Env({{"HOME", "/home/me"}}, "/"), true);
  ASSERT_TRUE(plan && *plan);
  const auto& part = std::get<LinuxHypervisorPart>((*plan)->hypervisor);
  // virsh and qemu-img are found, so the other two remain, in the order of kLinuxVmPrograms.
  EXPECT_EQ(part.missing_programs, (std::vector<std::string>{"virt-install", "certutil"}));
  ASSERT_TRUE(part.install);
  // Both dnf and apt-get are present and dnf was added first, yet apt-get is chosen: the package
  // table's order decides.
  EXPECT_TRUE(part.install->sudo_command.starts_with("sudo -n apt-get update && sudo -n apt-get install -y"));
  EXPECT_TRUE((*plan)->missing_tools.empty());
  // oras at 1.2.0 meets its minimum, and cosign, with no version answer scripted, is not reported
  // as outdated either.
  EXPECT_TRUE((*plan)->outdated_tools.empty());
  EXPECT_TRUE(steps.empty());

  FakeRunner complete;
  for (auto program : kLinuxVmPrograms) complete.add_program(std::string(program), "/usr/bin/x");
  complete.add_program("oras", "/usr/bin/oras").on("oras", {"version"}, FakeAnswer::ok("Version: 1.1.0"));
  complete.on_any("virsh", FakeAnswer::ok());
  complete.on_any("stat", FakeAnswer::ok("-rwsr-xr-x"));
  SetupHost complete_host{complete, "tavrel", false};
  auto full = check_hypervisors(out, steps, complete_host, lister, Env({}, "/"), true);
  ASSERT_TRUE(full && *full);
  EXPECT_FALSE(std::get<LinuxHypervisorPart>((*full)->hypervisor).install);  // nothing missing
  ASSERT_EQ((*full)->missing_tools.size(), 1u);
  EXPECT_EQ((*full)->missing_tools[0]->name, "cosign");
  // oras is found but answers 1.1.0, below 1.2.0, so it is listed as outdated with the version
  // read and not as missing.
  ASSERT_EQ((*full)->outdated_tools.size(), 1u);
  EXPECT_EQ(version_text((*full)->outdated_tools[0].second), "1.1.0");
}

TEST(VmHostPlan, HyperVAdministratorCommands) {
  HypervState state;
  // The quote inside the SID shows the escaping: in a single-quoted PowerShell string it must be
  // doubled, so 1'2 becomes 1''2 and cannot end the string early.
  state.sid = "S-1-5-21-1'2";
  state.network.ready = true;
  EXPECT_EQ(hyperv_admin_commands(state),
            (std::vector<std::string>{
                "Enable-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V, "
                "Microsoft-Hyper-V-Management-PowerShell -All -NoRestart",
                "Add-LocalGroupMember -SID S-1-5-32-578 -Member 'S-1-5-21-1''2'"}));
  state.ready = true;  // Hyper-V already runs: no feature command
  state.member = true;
  EXPECT_TRUE(hyperv_admin_commands(state).empty());
  // With no commands there is no script at all, not one holding just the error preference line.
  EXPECT_EQ(hyperv_admin_script(state), std::nullopt);
  state.network.ready = false;
  auto script = hyperv_admin_script(state);
  ASSERT_TRUE(script);
  // Once Hyper-V runs and the account is a member, the network fragment comes straight after the
  // Stop line, which makes the script end at the first failing command.
  EXPECT_TRUE(script->starts_with("$ErrorActionPreference = 'Stop'\n# tavrel: the host-only network:"));
}

}  // namespace
}  // namespace tavrel
