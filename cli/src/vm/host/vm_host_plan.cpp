/*
 * Works out what this computer still lacks before it can run local VMs. On Windows one PowerShell
 * probe prints key=value lines, which are parsed into a state; the administrator commands are
 * later derived from that state alone. On Linux the needed programs are looked up and a package
 * command is chosen for those missing. Both branches then meet in one check of the managed tools.
 * Problems that make going on pointless end the check with an error, while lesser ones are
 * recorded as a step or kept in the plan.
 */
#include "cli/src/vm/host/vm_host_plan.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

// Each comma ends one script line; neighbouring literals without a comma are one statement, so a
// comma in the middle would split it. The printed keys must match those parse_hyperv_state reads.
// "member" asks the group's list, while "token" asks whether the current sign-in already carries
// the group: an account just added is a member, but its token lacks the group until a new sign-in.
// The group is named by its SID because its display name changes with the Windows language. If the
// list cannot be read, $m stays false.
constexpr std::string_view kProbeLines[] = {
    "$me = [Security.Principal.WindowsIdentity]::GetCurrent()",
    "$p = New-Object Security.Principal.WindowsPrincipal($me)",
    "\"edition=\" + (Get-ItemProperty -LiteralPath 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion').EditionID",
    "$on = @(Get-CimInstance Win32_OptionalFeature -Filter \"Name='Microsoft-Hyper-V' OR "
    "Name='Microsoft-Hyper-V-Management-PowerShell'\" -ErrorAction SilentlyContinue | Where-Object "
    "InstallState -eq 1)",
    "\"feature=\" + ($on.Count -eq 2)",
    "\"ready=\" + ([bool](Get-Service vmms -ErrorAction SilentlyContinue) -and [bool](Get-Command "
    "New-VM -ErrorAction SilentlyContinue))",
    "$m = $false; try { $m = [bool](Get-LocalGroupMember -SID S-1-5-32-578 -ErrorAction Stop | "
    "Where-Object { $_.SID -eq $me.User }) } catch {}",
    "\"member=\" + $m",
    "\"token=\" + $p.IsInRole([Security.Principal.SecurityIdentifier]'S-1-5-32-578')",
    "\"sid=\" + $me.User.Value",
    "\"others=\" + ((@('Oracle\\VirtualBox', 'VMware\\VMware Workstation', 'VMware\\VMware "
    "Player') | Where-Object { (Test-Path -LiteralPath (Join-Path $env:ProgramFiles $_)) -or "
    "(Test-Path -LiteralPath (Join-Path ${env:ProgramFiles(x86)} $_)) } | ForEach-Object { Split-Path $_ -Leaf }) -join "
    "',')",
    "$a = 'vEthernet (Tavrel)'",
    "$ip = Get-NetIPAddress -InterfaceAlias $a -AddressFamily IPv4 -ErrorAction SilentlyContinue "
    "| Where-Object { $_.IPAddress -eq '172.31.250.1' -and $_.PrefixLength -eq 24 }",
    "$c = Get-NetConnectionProfile -InterfaceAlias $a -ErrorAction SilentlyContinue",
    "\"net_ready=\" + ([bool]$ip -and [string]$c.NetworkCategory -eq 'Private')",
    "\"old_hosts=\" + ((Test-Path -LiteralPath (Join-Path $env:ProgramData 'Tavrel\\vm-hosts.ps1')) -or "
    "[bool](Select-String -LiteralPath (Join-Path $env:SystemRoot "
    "'System32\\drivers\\etc\\hosts') -SimpleMatch '# tavrel vm begin' -Quiet -ErrorAction "
    "SilentlyContinue))",
};

// PowerShell prints booleans as "True" and "False", hence the comparison without case. A missing
// key gives an empty value and so counts as false.
bool true_value(std::string_view text, std::string_view key) {
  const auto value = find_key_value(text, key);
  return value.size() == 4 && ascii_iequal(value, "true");
}

}  // namespace

// One row per package manager with its commands in running order; apt-get refreshes its lists
// before installing. The flags answer prompts in advance, so the commands can run unattended. The
// table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<PackageManagerRow>& libvirt_package_table() {
  static const std::vector<PackageManagerRow> table{
      {"apt-get",
       {"apt-get update",
        "apt-get install -y libvirt-daemon-system libvirt-clients qemu-system-x86 qemu-utils "
        "virtinst ovmf libnss3-tools"}},
      {"dnf",
       {"dnf install -y libvirt-daemon-kvm libvirt-client qemu-kvm qemu-img virt-install edk2-ovmf "
        "nss-tools"}},
      {"zypper",
       {"zypper --non-interactive install libvirt-daemon-qemu libvirt-client qemu-x86 qemu-tools "
        "virt-install qemu-ovmf-x86_64 mozilla-nss-tools"}},
      {"pacman", {"pacman -S --noconfirm libvirt qemu-base virt-install edk2-ovmf nss"}},
  };
  return table;
}

// The first line with the key wins, compared with case. Only the first "=" splits, so "a=b=c"
// gives "b=c" for "a". An absent key and an empty value both return an empty string, which callers
// cannot tell apart.
std::string find_key_value(std::string_view text, std::string_view key) {
  for (auto line : text_lines(text)) {
    line = trim_ascii_space(line);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    return std::string(trim_ascii_space(line.substr(eq + 1)));
  }
  return {};
}

// Compares whole lines, so "default" is not found in a line "default-net"; blanks around the line
// are ignored.
bool has_exact_line(std::string_view text, std::string_view wanted) {
  for (auto line : text_lines(text))
    if (trim_ascii_space(line) == wanted) return true;
  return false;
}

// Tests the shape only: after the prefix just digits and dashes may follow, so "S-1-5-21-7" passes
// and "S-1-5-x" does not. The empty text left by a missing "sid" line fails at the prefix.
bool looks_like_sid(std::string_view text) {
  if (!text.starts_with("S-1-")) return false;
  for (char c : text.substr(4))
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string hyperv_state_script() {
  std::string script;
  for (auto line : kProbeLines) {
    script += line;
    script += '\n';
  }
  return script;
}

HypervState parse_hyperv_state(std::string_view output) {
  HypervState state;
  state.edition = find_key_value(output, "edition");
  state.sid = find_key_value(output, "sid");
  const auto others = find_key_value(output, "others");
  for (std::size_t start = 0; start <= others.size();) {
    auto comma = others.find(',', start);
    if (comma == std::string::npos) comma = others.size();
    // Skips empty pieces: "A,,B" gives A and B, and an empty value runs the loop once and adds
    // nothing.
    if (comma > start) state.others.push_back(others.substr(start, comma - start));
    start = comma + 1;
  }
  state.feature = true_value(output, "feature");
  state.ready = true_value(output, "ready");
  state.member = true_value(output, "member");
  state.token = true_value(output, "token");
  state.network.ready = true_value(output, "net_ready");
  state.network.old_hosts_block = true_value(output, "old_hosts");
  return state;
}

std::optional<HypervState> read_hyperv_state(SetupHost& host) {
  // The host's plain run: a probe that has not answered within its 20 seconds is given up.
  auto run = host.runner.run_program("powershell", encode_powershell_command(hyperv_state_script()));
  // A run that gave no result and one that ended in failure are treated alike, so partial output
  // is never parsed.
  if (!run || !run->success) return std::nullopt;
  return parse_hyperv_state(run->stdout_text);
}

std::vector<std::string> hyperv_admin_commands(const HypervState& state) {
  std::vector<std::string> commands;
  // If the service and New-VM are already there, the feature is not enabled again, even when the
  // feature query did not report it.
  if (!state.feature && !state.ready) {
    commands.emplace_back(
        "Enable-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V, "
        "Microsoft-Hyper-V-Management-PowerShell -All -NoRestart");
  }
  if (!state.member) {
    // Expects a state whose SID check_hypervisors has accepted; for a non-member an empty one
    // would give a command without an account.
    commands.push_back("Add-LocalGroupMember -SID S-1-5-32-578 -Member " +
                       powershell::quote_powershell(state.sid));
  }
  // Network commands come last, after the feature and the group, and are told whether Hyper-V is
  // ready yet.
  for (auto& fragment : windows_hostonly_scripts(state.network, state.ready))
    commands.push_back(std::move(fragment));
  return commands;
}

// No script at all when nothing is left to do, so a caller can skip the elevated run. "Stop" turns
// a cmdlet's error into the end of the script, so later commands do not run on top of a failed
// one.
std::optional<std::string> hyperv_admin_script(const HypervState& state) {
  const auto commands = hyperv_admin_commands(state);
  if (commands.empty()) return std::nullopt;
  std::string script = "$ErrorActionPreference = 'Stop'";
  for (const auto& command : commands) script += "\n" + command;
  return script;
}

std::expected<std::optional<VmHostPlan>, CommandError> check_hypervisors(
    Output& out, StepList& steps, SetupHost& host, InterfaceLister& lister, const Env& env,
    bool vm) {
  // Without VMs asked for, this is a success holding no plan, which differs from an error.
  if (!vm) return std::optional<VmHostPlan>{};
  VmHostPlan plan;
  const std::string retry = "run tavrel setup --vm again from a PowerShell terminal";
  if (host.windows) {
    auto state = read_hyperv_state(host);
    // The probe prints the edition whatever the state of Hyper-V, so an empty one means the output
    // cannot be relied on.
    if (!state || state->edition.empty()) {
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kUnexpected,
                            "could not read Hyper-V's state: PowerShell did not answer"),
          retry));
    }
    state->network = add_hostonly_overlap(std::move(state->network), host, lister);
    // Home editions have IDs beginning with "Core", such as CoreSingleLanguage. This comes before
    // the remaining checks because no command derived from the state could help there.
    if (state->edition.starts_with("Core")) {
      const std::string message =
          "this Windows is a Home edition, which has no Hyper-V: tavrel vm needs Windows 10/11 "
          "Pro, Enterprise or Education, or Windows Server";
      // Recorded before the error is built, so the steps copied into its data include this
      // failure.
      record_setup_step(steps, out, "hyperv", "fail", nlohmann::json::object(), message,
                        std::nullopt);
      return std::unexpected(with_error_data(
          with_next_hint(new_command_error(exit_code::kIncomplete, message),
                         "upgrade the edition (Settings > System > Activation), or use a Try "
                         "environment (docs/runbooks/try-environments.md)"),
          {{"commands", nlohmann::json::array()}, {"steps", steps}}));
    }
    // The SID is needed only to add the account to the group, so a member passes without one.
    if (!state->member && !looks_like_sid(state->sid)) {
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kUnexpected,
                            "could not read this Windows account's security identifier"),
          retry));
    }
    // Only a warning: other hypervisors do not stop the plan.
    if (!state->others.empty()) {
      std::string names;
      for (const auto& name : state->others) names += (names.empty() ? "" : ", ") + name;
      record_setup_step(steps, out, "hypervisors", "warn", nlohmann::json::object(),
                        names + " installed: with Hyper-V on it runs on top of Hyper-V "
                                "(VirtualBox 6+, VMware 15.5+); older versions stop starting "
                                "their VMs",
                        std::nullopt);
    }
    // Moves the state away, so everything that reads it has to come before this line.
    plan.hypervisor = std::move(*state);
  } else {
    LinuxHypervisorPart part;
    for (auto program : kLinuxVmPrograms)
      if (!host.runner.has_program(program)) part.missing_programs.emplace_back(program);
    // The package command is worked out only when a program is missing; otherwise it stays unset.
    if (!part.missing_programs.empty())
      part.install = package_install_command(host.runner, libvirt_package_table());
    part.network = add_hostonly_overlap(probe_libvirt_hostonly(host), host, lister);
    plan.hypervisor = std::move(part);
  }
  // The same folders serve the presence and version lookups below and travel with the plan, so
  // later steps can search the same places.
  plan.search = user_tool_dirs(host.windows, env);
  for (const auto& tool : managed_tools()) {
    if (!tool_present(host, plan.search, tool.name)) {
      // Stores a pointer to the table's entry, not a copy, so the table must outlive the plan.
      plan.missing_tools.push_back(&tool);
      continue;
    }
    // Without a minimum, being present is enough and the tool is not run for its version.
    if (!tool.minimum) continue;
    auto found = tool_version(host, plan.search, tool.name);
    // An unreadable version does not count as outdated. The comparison goes part by part: with a
    // minimum of 1.3.0, 1.2.9 is listed and 1.10.0 is not.
    if (found && *found < *tool.minimum) plan.outdated_tools.emplace_back(&tool, *found);
  }
  return std::optional<VmHostPlan>(std::move(plan));
}

}  // namespace tavrel
