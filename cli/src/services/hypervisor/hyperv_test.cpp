// The Hyper-V host against a scripted powershell.exe: for every operation the script it hands
// over (decoded back from the encoded command), the standard input, a canned answer and what the
// operation makes of it. No row may carry a secret in an argument or a script.

#include <functional>
#include <type_traits>

#include <gtest/gtest.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/hyperv.hpp"
#include "cli/src/services/hypervisor/hyperv_scripts.hpp"
#include "devkit/src/powershell/powershell_text.hpp"
#include "testing/guest_words.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

// What a guest script reads and what a kept file holds are a StandardInput, which secrets join
// only as themselves: plain text (a password in it) is neither.
template <class Input>
concept GuestInput = requires(Hypervisor& h, const Input& in) { h.run_in_guest("vm", "", GuestCredential::none(), 1, in); };
template <class Bytes>
concept KeptBytes = requires(Hypervisor& h, const Bytes& b) { h.write_secret("f", b); };
static_assert(GuestInput<StandardInput> && !GuestInput<std::string> && !GuestInput<std::string_view>);
static_assert(KeptBytes<StandardInput> && !KeptBytes<std::string> && !KeptBytes<std::string_view>);

using testing::FakeAnswer;
using testing::outcome_text;

constexpr std::string_view kPassword = "Cur-pw'7x";
constexpr std::string_view kNewPassword = "N3w-pw\"9z";

// A secret has no road into a script's text: none of the quoting helpers takes it, nor does it
// turn into the text they take. It reaches a script only on the script's standard input.
template <class T>
concept QuotedAsPowerShellLiteral = requires(const T& value) { powershell_literal(value); };
template <class T>
concept QuotedAsLiteralPath = requires(const T& value) { powershell_literal_path(value); };
template <class T>
concept QuotedByQuotePowerShell = requires(const T& value) { powershell::quote_powershell(value); };
template <class T>
concept QuotedAsGuestLiteral = requires(const T& value) { GuestReader::powershell_literal(value); };
static_assert(!QuotedAsPowerShellLiteral<InputSecret> && !QuotedAsLiteralPath<InputSecret> &&
              !QuotedByQuotePowerShell<InputSecret> && !QuotedAsGuestLiteral<InputSecret>);
static_assert(!std::is_convertible_v<InputSecret, std::string_view> && !std::is_convertible_v<InputSecret, std::string>);
static_assert(QuotedAsPowerShellLiteral<std::string> && QuotedByQuotePowerShell<std::string>);  // the checks can pass

struct Row {
  std::string name;
  std::function<std::string(Hypervisor&)> call;
  FakeAnswer answer;
  std::vector<std::string> script_lines;  // lines the script must hold, in order
  std::optional<std::string> input;       // the standard input expected
  std::string want;
};

const GuestCredential kStdinCred = GuestCredential::from_stdin(std::string(kPassword));
const GuestCredential kFileCred = GuestCredential::from_file("C:\\vms[1]\\o'neil\\admin.dpapi");

std::vector<Row> rows() {
  const std::string failed_err = "Get-VM : Hyper-V was unable to find a virtual machine\n+ CategoryInfo : x";
  VmSpec wanted{"o'neil", "ws2025-core 3a1b", "C:\\img\\base.vhdx", "C:\\vms\\o'neil\\disk.vhdx",
              {2, true, "MicrosoftWindows", "sata"}, 4096, 2};
  return {
      {"check_ready ready", [](Hypervisor& h) { return outcome_text(h.check_ready()); },
       FakeAnswer::ok("admin=True\nhyperv_admins=False\nmember=False\nmodule=True\nvmms=True\n"
                      "switch=True\nhostonly=True"),
       {"\"admin=\" + $p.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)",
        "\"hostonly=\" + [bool](Get-VMSwitch -Name 'Tavrel' -ErrorAction SilentlyContinue)"},
       std::nullopt, "ok"},
      {"check_ready probe fails", [](Hypervisor& h) { return outcome_text(h.check_ready()); },
       FakeAnswer::exit(1, "", "Access is denied."), {}, std::nullopt,
       "E1: cannot ask Windows about Hyper-V: Access is denied."},
      {"available_memory", [](Hypervisor& h) {
         auto m = h.available_memory();
         return m ? std::to_string(*m) : m.error();
       },
       FakeAnswer::ok("8388608"), {"(Get-CimInstance Win32_OperatingSystem).FreePhysicalMemory"},
       std::nullopt, "8192"},
      {"available_memory garbage", [](Hypervisor& h) {
         auto m = h.available_memory();
         return m ? std::to_string(*m) : m.error();
       },
       FakeAnswer::ok("lots"), {}, std::nullopt, "FreePhysicalMemory is not a number"},
      {"write_secret", [](Hypervisor& h) { return outcome_text(h.write_secret("C:\\v[1]\\users.dpapi", StandardInput().data("abc"))); },
       FakeAnswer::ok(),
       {"$ErrorActionPreference = 'Stop'", "$kept = 'C:\\v[1]\\users.dpapi'",
        "$new = 'C:\\v[1]\\users.dpapi.tavrel-new'",
        "ConvertTo-SecureString ([Console]::In.ReadToEnd()) -AsPlainText -Force | "
        "ConvertFrom-SecureString | Set-Content -NoNewline -LiteralPath $new",
        "if (Test-Path -LiteralPath $kept) { [IO.File]::Replace($new, $kept, [NullString]::Value) } "
        "else { [IO.File]::Move($new, $kept) }"},
       "YWJj", "ok"},
      {"read_secret", [](Hypervisor& h) {
         return outcome_text(h.read_secret("C:\\v[1]\\users.dpapi"), [](auto& s) { return s; });
       },
       FakeAnswer::ok("YWJj\r\n"), {"$s = Get-Content -Raw -LiteralPath 'C:\\v[1]\\users.dpapi' | ConvertTo-SecureString"},
       std::nullopt, "abc"},
      {"read_secret not base64", [](Hypervisor& h) {
         return outcome_text(h.read_secret("C:\\v\\u"), [](auto& s) { return s; });
       },
       FakeAnswer::ok("not base64!"), {}, std::nullopt, "E1: cannot read C:\\v\\u: not what tavrel kept"},
      {"read_password_file", [](Hypervisor& h) {
         return outcome_text(h.read_password_file("C:\\v\\admin.dpapi"),
                             [](const InputSecret& s) { return StandardInput().secret(s).bytes(); });
       },
       FakeAnswer::ok("cHc="),
       {"$plain = [Runtime.InteropServices.Marshal]::PtrToStringBSTR([Runtime.InteropServices.Marshal]::SecureStringToBSTR($s))",
        "[Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($plain))"},
       std::nullopt, "pw"},
      {"create_vm", [wanted](Hypervisor& h) { return outcome_text(h.create_vm(wanted)); }, FakeAnswer::ok(),
       {"New-VHD -Path 'C:\\vms\\o''neil\\disk.vhdx' -ParentPath 'C:\\img\\base.vhdx' -Differencing | Out-Null",
        "New-VM -Name 'o''neil' -Generation 2 -MemoryStartupBytes 4294967296 -VHDPath "
        "'C:\\vms\\o''neil\\disk.vhdx' -SwitchName 'Default Switch' | Out-Null",
        "Set-VMMemory -VMName 'o''neil' -DynamicMemoryEnabled $false -StartupBytes 4294967296",
        "Set-VMProcessor -VMName 'o''neil' -Count 2",
        "Set-VMFirmware -VMName 'o''neil' -EnableSecureBoot On -SecureBootTemplate 'MicrosoftWindows'",
        "Set-VM -Name 'o''neil' -AutomaticStartAction Nothing -AutomaticStopAction ShutDown "
        "-AutomaticCheckpointsEnabled $false -Notes 'tavrel vm ws2025-core 3a1b'",
        "Add-VMNetworkAdapter -VMName 'o''neil' -SwitchName 'Tavrel' -StaticMacAddress '00155D524E10'",
        "Start-VM -Name 'o''neil'"},
       std::nullopt, "ok"},
      {"create_vm fails", [wanted](Hypervisor& h) { return outcome_text(h.create_vm(wanted)); },
       FakeAnswer::exit(1, "", "New-VHD : The file exists.\nAt line:3 char:1"), {}, std::nullopt,
       "E1: Hyper-V could not create o'neil: New-VHD : The file exists."},
      {"start_vm", [](Hypervisor& h) { return outcome_text(h.start_vm("vm1")); }, FakeAnswer::ok(),
       {"Start-VM -Name 'vm1'"}, std::nullopt, "ok"},
      {"disable_autostart", [](Hypervisor& h) { return outcome_text(h.disable_autostart("vm1")); }, FakeAnswer::ok(),
       {"Set-VM -Name 'vm1' -AutomaticStartAction Nothing"}, std::nullopt, "ok"},
      {"run_in_guest password on stdin", [](Hypervisor& h) {
         return outcome_text(h.run_in_guest("vm1", "Write-Output $stdin", kStdinCred, 7, StandardInput().data("abc")),
                                     [](const GuestAnswer& s) { return testing::answer_text(s); });
       },
       FakeAnswer::ok("abc"),
       {"$cred = New-Object Management.Automation.PSCredential('Administrator', "
        "(ConvertTo-SecureString ([Console]::In.ReadLine()) -AsPlainText -Force))",
        "$stdin = [Console]::In.ReadToEnd()", "$deadline = (Get-Date).AddMinutes(7)",
        "    if ((Get-Date) -gt $deadline) { throw \"the guest did not answer in 7 minutes: $_\" }"},
       std::string(kPassword) + "\nabc", "abc"},
      {"run_in_guest file credential, no input", [](Hypervisor& h) {
         return outcome_text(h.run_in_guest("vm1", "hostname", kFileCred, 20, std::nullopt),
                                     [](const GuestAnswer& s) { return testing::answer_text(s); });
       },
       FakeAnswer::ok("WIN-1"),
       {"$cred = New-Object Management.Automation.PSCredential('Administrator', ((Get-Content -Raw "
        "-LiteralPath 'C:\\vms[1]\\o''neil\\admin.dpapi' | ConvertTo-SecureString)))"},
       "", "WIN-1"},
      {"run_in_guest fails", [](Hypervisor& h) {
         return outcome_text(h.run_in_guest("vm1", "x", kFileCred, 1, std::nullopt),
                                     [](const GuestAnswer& s) { return testing::answer_text(s); });
       },
       FakeAnswer::exit(1, "", "the guest did not answer in 1 minutes: The credential is invalid."), {}, "",
       "E1: cannot run in vm1 (PowerShell Direct):\n    the guest did not answer in 1 minutes: The "
       "credential is invalid. | tavrel vm up --name vm1 again once the VM has booted; Hyper-V "
       "Manager shows its console"},
      {"copy piece", [](Hypervisor& h) {
         return outcome_text(h.copy_file_into_guest("vm1", kStdinCred, "C:\\b\\db.bak", "C:\\in\\db.bak",
                                               134217728, 1000, {}));
       },
       FakeAnswer::ok(),
       {"$s = New-PSSession -VMName 'vm1' -Credential $cred", "$fs = [IO.File]::OpenRead('C:\\b\\db.bak')",
        "  [void]$fs.Seek(134217728, 'Begin')",
        "  Invoke-Command -Session $s -ArgumentList 'C:\\in\\db.bak',134217728 -ScriptBlock { param($p, $o) "
        "$ProgressPreference = 'SilentlyContinue'",
        "  $left = [long]1000", "    $buf = New-Object byte[] ([Math]::Min([long]4194304, $left))",
        "    if ($n -le 0) { throw 'the file ended before its size' }"},
       std::string(kPassword) + "\n", "ok"},
      {"set_admin_password", [](Hypervisor& h) {
         return outcome_text(h.set_admin_password("vm1", kStdinCred, InputSecret(std::string(kNewPassword)), "C:\\v[1]\\admin.dpapi", 5));
       },
       FakeAnswer::ok(),
       {"$new = ConvertTo-SecureString ([Console]::In.ReadLine()) -AsPlainText -Force",
        "ConvertFrom-SecureString $new | Set-Content -NoNewline -LiteralPath ('C:\\v[1]\\admin.dpapi' + '.new')",
        "Move-Item -Force -LiteralPath ('C:\\v[1]\\admin.dpapi' + '.new') -Destination 'C:\\v[1]\\admin.dpapi'"},
       std::string(kPassword) + "\n" + std::string(kNewPassword) + "\n", "ok"},
      {"status running", [](Hypervisor& h) {
         auto s = h.status("vm1");
         return s ? s->state + " " + (s->running ? "running" : "off") + " " + s->ipv4.value_or("-") +
                        " " + std::to_string(int(s->responding))
                  : "none";
       },
       FakeAnswer::ok(R"({"ips":["fe80::1","169.254.3.4","172.31.250.10/24"],"responding":true,"state":"Running"})"),
       {"$name = 'vm1'", "$ns = 'root\\virtualization\\v2'"}, std::nullopt, "Running running 172.31.250.10 0"},
      {"status off", [](Hypervisor& h) {
         auto s = h.status("vm1");
         return s ? s->state + " " + std::to_string(int(s->responding)) : "none";
       },
       FakeAnswer::ok(R"({"ips":"10.0.0.5","responding":true,"state":"Off"})"), {}, std::nullopt, "Off 2"},
      {"status heartbeat lost", [](Hypervisor& h) {
         auto s = h.status("vm1");
         return s ? s->state + " " + s->ipv4.value_or("-") + " " + std::to_string(int(s->responding)) : "none";
       },
       FakeAnswer::ok(R"({"ips":[],"responding":false,"state":"Running"})"), {}, std::nullopt, "Running - 1"},
      {"status no such VM", [](Hypervisor& h) { return h.status("vm1") ? "some" : "none"; },
       FakeAnswer::ok(""), {}, std::nullopt, "none"},
      {"status of a failed run", [](Hypervisor& h) { return h.status("vm1") ? "some" : "none"; },
       FakeAnswer::exit(1, R"({"ips":[],"responding":true,"state":"Off"})", "Get-VM : denied"), {},
       std::nullopt, "none"},
      {"shutdown", [](Hypervisor& h) { return outcome_text(h.shutdown("vm1")); }, FakeAnswer::ok(),
       {"$vm = Get-VM -Name 'vm1' -ErrorAction Stop",
        "if (@('LostCommunication', 'NoContact') -contains [string]$vm.Heartbeat) { Stop-VM -VM $vm -TurnOff -Force }",
        "else { Stop-VM -VM $vm -Force }"},
       std::nullopt, "ok"},
      {"remove_vm", [](Hypervisor& h) { return outcome_text(h.remove_vm("vm1")); }, FakeAnswer::ok(),
       {"$vm = Get-VM -Name 'vm1' -ErrorAction SilentlyContinue", "    if (-not (Wait-Job $job -Timeout 15)) {",
        "  Remove-VM -VM $vm -Force"},
       std::nullopt, "ok"},
      {"add_hostonly_adapter added", [](Hypervisor& h) {
         return outcome_text(h.add_hostonly_adapter("vm1"), [](bool b) { return b ? "added" : "there"; });
       },
       FakeAnswer::ok("added\r\n"),
       {"if (-not (Get-VMNetworkAdapter -VM $vm | Where-Object MacAddress -eq '00155D524E10')) { "
        "Add-VMNetworkAdapter -VM $vm -SwitchName 'Tavrel' -StaticMacAddress '00155D524E10' | Out-Null; 'added' }"},
       std::nullopt, "added"},
      {"has_hostonly_adapter True", [](Hypervisor& h) { return std::to_string(int(h.has_hostonly_adapter("vm1"))); },
       FakeAnswer::ok("True\n\n"),
       {"[bool](Get-VMNetworkAdapter -VMName 'vm1' -ErrorAction Stop | Where-Object MacAddress -eq '00155D524E10')"},
       std::nullopt, "0"},
      {"has_hostonly_adapter lower case", [](Hypervisor& h) { return std::to_string(int(h.has_hostonly_adapter("vm1"))); },
       FakeAnswer::ok("true"), {}, std::nullopt, "2"},
      {"hosts_block_present", [](Hypervisor& h) { return h.hosts_block_present() ? "yes" : "no"; },
       FakeAnswer::ok("True"),
       {"((Test-Path -LiteralPath (Join-Path $env:ProgramData 'Tavrel\\vm-hosts.ps1')) -or [bool](Select-String "
        "-LiteralPath (Join-Path $env:SystemRoot 'System32\\drivers\\etc\\hosts') -SimpleMatch "
        "'# tavrel vm begin' -Quiet -ErrorAction SilentlyContinue))"}, std::nullopt, "yes"},
      {"list_checkpoints", [](Hypervisor& h) {
         auto l = h.list_checkpoints("vm1", {});
         if (!l) return std::string("none");
         std::string s;
         for (auto& n : *l) s += "[" + n + "]";
         return s;
       },
       FakeAnswer::ok(" a \n\nb"), {"Get-VMSnapshot -VMName 'vm1' | ForEach-Object { $_.Name }"}, std::nullopt, "[a][b]"},
      {"list_checkpoints of a missing VM", [](Hypervisor& h) { return h.list_checkpoints("vm1", {}) ? "some" : "none"; },
       FakeAnswer::exit(1, "", "Get-VMSnapshot : not found"), {}, std::nullopt, "none"},
      {"take_checkpoint", [](Hypervisor& h) {
         return outcome_text(h.take_checkpoint("vm1", {}, "pre'up", {"a", "b"}), [](auto& o) {
           std::string s = o.kind;
           for (auto& k : o.kept) s += " kept " + k;
           return s;
         });
       },
       FakeAnswer::ok("kind|production\ndeleted|a\nkept|b"),
       {"    Checkpoint-VM -VM $vm -SnapshotName 'pre''up'", "  Set-VM -VM $vm -CheckpointType $was",
        "foreach ($old in @('a','b')) {"},
       std::nullopt, "production kept b"},
      {"restore_checkpoint fails", [](Hypervisor& h) { return outcome_text(h.restore_checkpoint("vm1", {}, "cp")); },
       FakeAnswer::exit(1, "", "Get-VMSnapshot : no checkpoint cp"),
       {"$cp = Get-VMSnapshot -VM $vm -Name 'cp'", "if ($vm.State -ne 'Off') { Stop-VM -VM $vm -TurnOff -Force }"},
       std::nullopt, "E1: Hyper-V could not restore the checkpoint cp of vm1: Get-VMSnapshot : no checkpoint cp"},
      {"delete_checkpoint", [](Hypervisor& h) { return outcome_text(h.delete_checkpoint("vm1", {}, "cp")); },
       FakeAnswer::ok(),
       {"$cp = Get-VMSnapshot -VMName 'vm1' -Name 'cp' -ErrorAction SilentlyContinue",
        "if ($cp) { Remove-VMSnapshot -VMSnapshot $cp -Confirm:$false }"},
       std::nullopt, "ok"},
      {"vm_stats", [](Hypervisor& h) {
         auto s = h.vm_stats("vm1", "C:\\vms\\vm1");
         return s ? std::to_string(s->heartbeat.size()) + " " + std::to_string(s->uptime_s.value_or(-1)) +
                        " " + std::to_string(s->disk.value_or(-1))
                  : "none";
       },
       FakeAnswer::ok(R"({"running":true,"heartbeat":2,"uptime_s":60,"load":3,"cpu_ms":null,"disk":1024})"),
       {"$dir = 'C:\\vms\\vm1'"}, std::nullopt, "1 60 1024"},
      {"host_restart_pending", [](Hypervisor& h) {
         auto r = h.host_restart_pending();
         if (!r) return std::string("none");
         std::string s;
         for (auto& id : *r) s += id + ";";
         return s;
       },
       FakeAnswer::ok("\"servicing\""), {"ConvertTo-Json -Compress -InputObject @($found)"}, std::nullopt, "servicing;"},
  };
}

TEST(HyperVHost, EveryOperationRunsItsScriptAndReadsItsAnswer) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    testing::VmFake fake;
    fake.runner.on_any("powershell.exe", row.answer, 1);
    HyperVHypervisor host(fake.vm);
    EXPECT_EQ(row.call(host), row.want);
    const auto calls = fake.runner.calls_to("powershell.exe");
    ASSERT_EQ(calls.size(), 1u);
    auto script = testing::decode_encoded_command(calls[0].args);
    ASSERT_TRUE(script) << "not an encoded command";
    EXPECT_TRUE(script->starts_with("$ProgressPreference = 'SilentlyContinue'\n"));
    std::size_t at = 0;
    for (const auto& line : row.script_lines) {
      const auto found = script->find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << *script;
      if (found != std::string::npos) at = found + line.size();
    }
    if (row.input) {
      EXPECT_EQ(calls[0].stdin_bytes.value_or("<none>"), *row.input);
    }
    for (const auto& arg : calls[0].args) {
      EXPECT_EQ(arg.find(kPassword), std::string::npos);
      EXPECT_EQ(arg.find(kNewPassword), std::string::npos);
    }
    EXPECT_EQ(script->find(kPassword), std::string::npos) << "a secret stands in the script";
    EXPECT_EQ(script->find(kNewPassword), std::string::npos) << "a secret stands in the script";
  }
}

TEST(HyperVHost, PowerShellThatDoesNotStartIsNeverFatalOutsideTheErrorOperations) {
  testing::VmFake fake;
  fake.runner.on_any("powershell.exe", FakeAnswer::not_started());
  HyperVHypervisor host(fake.vm);
  EXPECT_FALSE(host.status("vm1"));
  EXPECT_EQ(host.has_hostonly_adapter("vm1"), Tristate::kUnknown);
  EXPECT_FALSE(host.hosts_block_present());
  EXPECT_FALSE(host.host_restart_pending());
  EXPECT_EQ(outcome_text(host.check_ready()),
            "E1: cannot ask Windows about Hyper-V: powershell.exe did not start");
}

TEST(HyperVHost, GuestOperationsWithoutCredentialRunNothing) {
  testing::VmFake fake;
  HyperVHypervisor host(fake.vm);
  EXPECT_EQ(outcome_text(host.set_admin_password("vm1", GuestCredential::none(), InputSecret("x"), "f", 1)),
            "E6: PowerShell Direct needs the VM's admin password");
  EXPECT_EQ(outcome_text(host.copy_file_into_guest("vm1", GuestCredential::none(), "a", "b", 0, 1, {})),
            "E6: PowerShell Direct needs the VM's admin password");
  // The script reads the password as one line: one holding a line break would go in part, its
  // rest at the head of the guest script's own input.
  const std::string cut = "E1: the VM's admin password holds a line break: PowerShell Direct reads it as one line";
  for (const char* password : {"pw\nrest", "pw\r", "\npw"}) {
    SCOPED_TRACE(password);
    const auto credential = GuestCredential::from_stdin(password);
    EXPECT_EQ(outcome_text(host.run_in_guest("vm1", "hostname", credential, 1, StandardInput().data("{}")),
                           [](const GuestAnswer& s) { return testing::answer_text(s); }),
              cut);
    EXPECT_EQ(outcome_text(host.copy_file_into_guest("vm1", credential, "a", "b", 0, 1, {})), cut);
    EXPECT_EQ(outcome_text(host.set_admin_password("vm1", kStdinCred, InputSecret(password), "f", 1)),
              "E1: the new admin password holds a line break: PowerShell Direct reads it as one line");
  }
  EXPECT_TRUE(fake.runner.calls().empty());
}

TEST(HyperVHost, ACopyTakesOneSessionPerPieceAndStopsAtTheFirstThatFails) {
  const std::uint64_t piece = hyperv::kCopyChunkBytes;
  for (bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails);
    testing::VmFake fake;
    fake.runner.on_any("powershell.exe", FakeAnswer::ok(), 1);
    fake.runner.on_any("powershell.exe", second_fails ? FakeAnswer::exit(1, "", "the VM went away") : FakeAnswer::ok(), 1);
    fake.runner.on_any("powershell.exe", FakeAnswer::ok());
    HyperVHypervisor host(fake.vm);
    std::vector<std::uint64_t> told;
    auto done = host.copy_file_into_guest("vm1", kStdinCred, "C:\\b\\db.bak", "C:\\in\\db.bak", 5, 2 * piece + 7,
                                          [&](std::uint64_t copied) { told.push_back(copied); });
    const auto calls = fake.runner.calls_to("powershell.exe");
    if (second_fails) {
      EXPECT_NE(outcome_text(done), "ok");
      EXPECT_EQ(told, std::vector<std::uint64_t>{piece});
      ASSERT_EQ(calls.size(), 2u);
      continue;
    }
    EXPECT_EQ(outcome_text(done), "ok");
    EXPECT_EQ(told, (std::vector<std::uint64_t>{piece, 2 * piece, 2 * piece + 7}));
    ASSERT_EQ(calls.size(), 3u);
    // Each session starts where the one before ended, and the last takes what is left.
    const std::uint64_t starts[] = {5, 5 + piece, 5 + 2 * piece};
    const std::uint64_t lengths[] = {piece, piece, 7};
    for (std::size_t i = 0; i < 3; ++i) {
      auto script = testing::decode_encoded_command(calls[i].args).value_or("");
      EXPECT_NE(script.find("[void]$fs.Seek(" + std::to_string(starts[i]) + ", 'Begin')"), std::string::npos) << i;
      EXPECT_NE(script.find("$left = [long]" + std::to_string(lengths[i]) + "\n"), std::string::npos) << i;
    }
  }
}

// A guest chooses how much it prints: past the bound its answer is dropped, not read.
TEST(HyperVHost, AGuestAnswerPastTheBoundIsRefused) {
  for (const std::size_t size : {kGuestAnswerBytes, kGuestAnswerBytes + 1}) {
    SCOPED_TRACE(size);
    testing::VmFake fake;
    fake.runner.on_any("powershell.exe", FakeAnswer::ok(std::string(size, 'x')));
    HyperVHypervisor host(fake.vm);
    auto ran = host.run_in_guest("vm1", "Get-Date", kStdinCred, 1, std::nullopt);
    if (size == kGuestAnswerBytes) {
      EXPECT_TRUE(ran) << ran.error().message;
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "a script in vm1 printed more than 16 MiB: it was stopped and its answer dropped");
  }
}

TEST(HyperVHost, ReadinessDecisions) {
  struct Case {
    std::string probe;
    std::string want;
  };
  const std::string tail = "module=True\nvmms=True\n";
  const Case cases[] = {
      {"module=True\nvmms=False", "E6: Hyper-V is not enabled on this machine"},
      {"ADMIN=true\nswitch=True\nhostonly=True\n" + tail, "ok"},
      {"admin= True\nhyperv_admins=True\nswitch=True\nhostonly=True\n" + tail, "ok"},
      {"admin=True\nswitch=False\nhostonly=True\n" + tail, "E6: Hyper-V has no 'Default Switch'"},
      {"admin=True\nswitch=True\nhostonly=False\n" + tail,
       "E6: Hyper-V has no 'Tavrel' switch: the host-only network the site is reached on "
       "{\"fix\":\"tavrel setup --vm\",\"state\":\"no_network\"}"},
      {"admin=False\nhyperv_admins=False\nmember=True\nswitch=False\n" + tail,
       "E12: you were added to Hyper-V Administrators: sign out and sign in again to finish "
       "{\"sign_out\":true,\"state\":\"added_sign_out\"}"},
      {"admin=False\nmember=False\n" + tail,
       "E5: this account may not use Hyper-V yet: it is not in the Hyper-V Administrators group "
       "{\"fix\":\"tavrel setup --vm\",\"state\":\"not_member\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    auto done = hyperv::interpret_hyperv_readiness(c.probe);
    std::string got = done ? "ok" : "E" + std::to_string(done.error().code) + ": " + done.error().message;
    if (!done && done.error().data) got += " " + done.error().data->dump();
    EXPECT_EQ(got, c.want);
  }
}

TEST(HyperVHost, StatsScriptQuotesItsValues) {
  const std::string script = hyperv::vm_stats_script("O'Brien", "C:\\VMs\\it's here");
  EXPECT_EQ(script.substr(0, script.find("\n$ns")), "$name = 'O''Brien'\n$dir = 'C:\\VMs\\it''s here'");
}

TEST(HyperVHost, StatsSampleReading) {
  struct Case {
    std::string answer;
    std::string want;  // running heartbeat uptime load cpu disk, "-" for absent
  };
  const Case cases[] = {
      {R"({"running":true,"heartbeat":[2,12],"uptime_s":30,"load":null,"cpu_ms":null,"disk":5368709120})",
       "1 [2,12] 30 - - 5368709120"},
      {R"({"running":true,"heartbeat":2})", "1 [2] 0 - - -"},
      {R"({"heartbeat":[2]})", "none"},
      {R"({"running":false,"uptime_s":-1,"load":-5,"cpu_ms":-1,"disk":-2})", "0 [] 0 - - -"},
      {R"( {"running":true,"heartbeat":[-3,"x",1.5,9223372036854775808,4],"load":7} )", "1 [-3,4] 0 7 - -"},
      {"", "none"},
      {"not json", "none"},
  };
  auto opt = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto s = hyperv::parse_vm_stats(c.answer);
    std::string got = "none";
    if (s) {
      std::string codes;
      for (auto code : s->heartbeat) codes += (codes.empty() ? "" : ",") + std::to_string(code);
      got = std::string(s->running ? "1" : "0") + " [" + codes + "] " + opt(s->uptime_s) + " " + opt(s->load) + " " +
            opt(s->cpu_ms) + " " + opt(s->disk);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(HyperVHost, RestartReasonsReading) {
  struct Case {
    std::string answer;
    std::string want;  // the ids joined by ";", "none" for unknown
  };
  const Case cases[] = {
      {"[]\r\n", ""},  // nothing pending: an empty list, not unknown
      {"\"file_rename\"", "file_rename;"},
      {R"(["windows_update",3,null,"servicing","newer_reason"])", "windows_update;servicing;newer_reason;"},
      {R"({"found":[]})", "none"},
      {"", "none"},
      {"not json", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto reasons = hyperv::parse_restart_reasons(c.answer);
    std::string got = "none";
    if (reasons) {
      got.clear();
      for (const auto& id : *reasons) got += id + ";";
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(HyperVHost, CheckpointOutputReading) {
  auto out = hyperv::parse_checkpoint_output("kind|production\r\nkind|standard\nkept|x\nabc\ndeleted|y");
  EXPECT_EQ(out.kind, "standard");
  EXPECT_EQ(out.kept, std::vector<std::string>{"x"});
  EXPECT_EQ(hyperv::parse_checkpoint_output("").kind, "");
}

}  // namespace
}  // namespace tavrel
