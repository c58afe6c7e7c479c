/*
 * Builds the text of PowerShell scripts that create, run, inspect and remove a Hyper-V VM, and
 * turns what such scripts print back into typed values; nothing here runs a script. Scripts and
 * readers work in pairs, so the keys, line prefixes and JSON fields a script prints must stay the
 * ones its reader looks for. Scripts that log in to the guest begin with the line from
 * admin_credential_line, which may take the first line of standard input, so any other input has
 * to be read after it. There is no mutable state: each function works from its arguments and fixed
 * constants alone.
 */
#include "cli/src/services/hypervisor/hyperv_scripts.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/powershell/fleet_agent.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::hyperv {
namespace {

using powershell::quote_powershell;

std::string q(std::string_view text) { return quote_powershell(text); }
std::string qp(const std::filesystem::path& path) { return quote_powershell(path.string()); }
// The path as a cmdlet's argument: never -Path, which reads brackets in a folder's name as wildcards.
std::string literal_path(const std::filesystem::path& path) { return powershell_literal_path(path.string()); }

// Makes a cmdlet's ordinary error end the script or reach a catch block. Without it PowerShell
// reports the error and goes on with the next line, so steps that depend on an earlier one would
// still run.
const std::string kStop = "$ErrorActionPreference = 'Stop'\n";

// Gives none for fractions, strings, null and lists. For example 13 passes the unsigned branch, -5
// the signed one, and 9223372036854775808 is dropped.
std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
  // An unsigned number counts as an integer too: it is looked at first, so that one past the
  // signed range is dropped instead of wrapping to a negative code.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Accepts any JSON value, so callers check the shape themselves. The reason for a parse failure is
// dropped, because the callers only tell a usable answer from none.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = records::parse_json_value(trim_ascii_space(text));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string one_line_refusal(std::string_view whose) {
  return std::string(whose) + " admin password holds a line break: PowerShell Direct reads it as one line";
}

// Callers place this line ahead of their own reads of standard input: kStdin takes exactly one
// line of it, while kFile takes none.
std::expected<std::string, CommandError> admin_credential_line(const GuestCredential& credential) {
  std::string expression;
  switch (credential.kind) {
    case GuestCredential::Kind::kNone:
      return fail(exit_code::kIncomplete, "PowerShell Direct needs the VM's admin password");
    case GuestCredential::Kind::kStdin:
      // ReadLine would stop at the break, giving a cut password and leaving the rest to be taken
      // for the next input.
      if (credential.password.holds_line_break()) return fail(exit_code::kUnexpected, one_line_refusal("the VM's"));
      expression = "ConvertTo-SecureString ([Console]::In.ReadLine()) -AsPlainText -Force";
      break;
    case GuestCredential::Kind::kFile:
      // With no key given, ConvertTo-SecureString on Windows unprotects with the current user's
      // key, so the script has to run under the account that wrote the file.
      expression = "(Get-Content -Raw " + literal_path(credential.file) + " | ConvertTo-SecureString)";
      break;
  }
  return "$cred = New-Object Management.Automation.PSCredential('Administrator', (" + expression +
         "))\n";
}

// The catch sees only terminating errors, so the calling script must have set
// ErrorActionPreference to Stop first, as both users here do through kStop. The deadline is looked
// at only after a failed try: the call is made at least once, even with 0 minutes, and a long call
// that works is never cut short.
std::string guest_wait_block(std::string_view call, std::uint32_t minutes) {
  const std::string m = std::to_string(minutes);
  std::string s = "$deadline = (Get-Date).AddMinutes(" + m + ")\n";
  s += "while ($true) {\n";
  s += "  $answered = $false\n";
  // Output is passed on as it arrives, and the first item marks the guest as having answered. A
  // call that succeeds without printing anything still reaches the break.
  s += "  try { " + std::string(call) + " | ForEach-Object { $answered = $true; $_ }; break }\n";
  s += "  catch {\n";
  // An error that comes from the guest side means the connection worked and the script ran there.
  // It is thrown on at once, as is a failure after some output, because another try would run the
  // same work twice.
  s += "    $remote = $_ -is [Management.Automation.Runspaces.RemotingErrorRecord] -or "
       "$_.Exception -is [Management.Automation.RemoteException]\n";
  s += "    if ($answered -or $remote) { throw }\n";
  s += "    if ((Get-Date) -gt $deadline) { throw \"the guest did not answer in " + m +
       " minutes: $_\" }\n";
  s += "    Start-Sleep -Seconds 2\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

// IsInRole reads the groups of the present logon, while the member line reads the group's stored
// list. The two differ after an account has been added and before it signs in again. The group is
// named by its SID because its display name depends on the Windows language.
std::string readiness_probe_script() {
  return "$p = New-Object "
         "Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())\n"
         "\"admin=\" + $p.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)\n"
         "\"hyperv_admins=\" + "
         "$p.IsInRole([Security.Principal.SecurityIdentifier]'S-1-5-32-578')\n"
         "\"member=\" + [bool](Get-LocalGroupMember -SID 'S-1-5-32-578' -ErrorAction "
         "SilentlyContinue | Where-Object { $_.SID.Value -eq "
         "[Security.Principal.WindowsIdentity]::GetCurrent().User.Value })\n"
         "\"module=\" + [bool](Get-Command New-VM -ErrorAction SilentlyContinue)\n"
         "\"vmms=\" + [bool](Get-Service vmms -ErrorAction SilentlyContinue | Where-Object "
         "Status -eq 'Running')\n"
         "\"switch=\" + [bool](Get-VMSwitch -Name 'Default Switch' -ErrorAction "
         "SilentlyContinue)\n"
         "\"hostonly=\" + [bool](Get-VMSwitch -Name 'Tavrel' -ErrorAction SilentlyContinue)\n";
}

// Compares the whole line, so the key "admin" is not satisfied by "hyperv_admins=True".
bool has_true_line(std::string_view output, std::string_view key) {
  const std::string wanted = std::string(key) + "=True";
  for (auto line : text_lines(output))
    if (ascii_iequal(trim_ascii_space(line), wanted)) return true;
  return false;
}

// The order of the checks matters. Without the module or the service the other answers mean
// little, and the switch lines count only for an account with rights, since a refused Get-VMSwitch
// also prints False. A missing line counts as False, so empty output is reported as Hyper-V not
// being enabled.
VmDone interpret_hyperv_readiness(std::string_view output) {
  auto is = [&](std::string_view key) { return has_true_line(output, key); };
  if (!is("module") || !is("vmms"))
    return fail(with_next_hint(
        new_command_error(exit_code::kIncomplete, "Hyper-V is not enabled on this machine"),
        "in an administrator PowerShell: Enable-WindowsOptionalFeature -Online -FeatureName "
        "Microsoft-Hyper-V -All, then restart (Windows 10/11 Pro, Enterprise or Education, or "
        "Windows Server; Home has no Hyper-V); or run tavrel setup --vm"));
  if (is("admin") || is("hyperv_admins")) {
    if (!is("switch"))
      return fail(with_next_hint(
          new_command_error(exit_code::kIncomplete, "Hyper-V has no 'Default Switch'"),
          "Hyper-V creates it on Windows 10 1709+ and 11: restart the Hyper-V Virtual Machine "
          "Management service (Restart-Service vmms) or the machine"));
    if (is("hostonly")) return {};
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kIncomplete,
                                         "Hyper-V has no 'Tavrel' switch: the host-only network "
                                         "the site is reached on"),
                       "tavrel setup --vm (it creates it, once)"),
        {{"fix", "tavrel setup --vm"}, {"state", "no_network"}}));
  }
  // Reached only when the present logon lacks the right: the stored membership is there, but
  // Windows puts it into a logon at sign-in.
  if (is("member"))
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kSetupInTerminal,
                                         "you were added to Hyper-V Administrators: sign out "
                                         "and sign in again to finish"),
                       "sign out of Windows and sign in again, then try again"),
        {{"sign_out", true}, {"state", "added_sign_out"}}));
  return fail(with_error_data(
      with_next_hint(new_command_error(exit_code::kRefused,
                                       "this account may not use Hyper-V yet: it is not in the "
                                       "Hyper-V Administrators group"),
                     "tavrel setup --vm (one Windows confirmation adds it)"),
      {{"fix", "tavrel setup --vm"}, {"state", "not_member"}}));
}

std::string available_memory_script() {
  return "(Get-CimInstance Win32_OperatingSystem).FreePhysicalMemory\n";
}

// The whole trimmed text must be digits that fit 64 bits; a sign, a unit or an overflow gives the
// error. The division rounds down: 8388608 KiB gives 8192 MiB, and 2047 KiB gives 1.
std::expected<std::uint64_t, std::string> parse_free_memory(std::string_view output) {
  const auto text = trim_ascii_space(output);
  std::uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kib);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::unexpected("FreePhysicalMemory is not a number");
  return kib / 1024;
}

// The protected secret goes to a file of its own beside the kept one and replaces it whole, so a
// write that stops midway leaves the old secret rather than a cut one.
std::string write_secret_script(const std::filesystem::path& file) {
  std::filesystem::path twin = file;
  // Appends to the full name, so "a.txt" becomes "a.txt.tavrel-new" in the same folder, which lets
  // the swap be a rename instead of a copy.
  twin += ".tavrel-new";
  // File.Replace needs an existing target, so the first write uses Move. NullString passes a real
  // null for the backup name, where a plain $null would reach .NET as an empty string.
  return kStop + "$kept = " + q(file.string()) + "\n$new = " + q(twin.string()) + "\n" +
         "ConvertTo-SecureString ([Console]::In.ReadToEnd()) -AsPlainText -Force | "
         "ConvertFrom-SecureString | Set-Content -NoNewline -LiteralPath $new\n"
         "if (Test-Path -LiteralPath $kept) { [IO.File]::Replace($new, $kept, [NullString]::Value) } "
         "else { [IO.File]::Move($new, $kept) }\n";
}

namespace {
// Leaves the secret in $s, the variable that kClearText reads, so the two must be used together
// and in this order.
std::string unprotect_lines(const std::filesystem::path& file) {
  return kStop + "$s = Get-Content -Raw " + literal_path(file) + " | ConvertTo-SecureString\n";
}
constexpr std::string_view kClearText =
    "[Runtime.InteropServices.Marshal]::PtrToStringBSTR([Runtime.InteropServices.Marshal]::"
    "SecureStringToBSTR($s))";
}  // namespace

// The kept text is already base64 and can be printed as it is, ready for decode_kept_secret.
std::string read_secret_script(const std::filesystem::path& file) {
  return unprotect_lines(file) + std::string(kClearText) + "\n";
}

// The password itself may hold characters that the console's encoding would change on the way out.
// Base64 is plain ASCII, so the bytes arrive unchanged.
std::string read_password_file_script(const std::filesystem::path& file) {
  return unprotect_lines(file) + "$plain = " + std::string(kClearText) + "\n" +
         "[Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($plain))\n";
}

// The error names the file but none of its content, so a damaged secret does not end up in a
// message.
std::expected<std::string, CommandError> decode_kept_secret(std::string_view output,
                                                            const std::filesystem::path& file) {
  auto bytes = base64_decode(trim_ascii_space(output));
  if (!bytes || !is_valid_utf8(*bytes))
    return fail(exit_code::kUnexpected, "cannot read " + file.string() + ": not what tavrel kept");
  return std::move(*bytes);
}

// Start-VM comes last because memory mode, processor count and firmware can be set only while the
// VM is off. Any failing step stops the script before the start, and the script does not remove
// what earlier steps made.
std::string create_vm_script(const VmSpec& wanted) {
  const std::string name = q(wanted.name);
  // The ULL factor keeps the product in 64 bits: 4096 MiB gives 4294967296 bytes, which 32 bits
  // cannot hold.
  const std::string bytes = std::to_string(wanted.memory_mib * 1048576ULL);
  std::string s = kStop;
  // The VM writes only to the overlay and reads unchanged blocks from the base. The base must
  // therefore stay in place and unmodified for as long as an overlay refers to it.
  s += "New-VHD -Path " + qp(wanted.overlay) + " -ParentPath " + qp(wanted.base) +
       " -Differencing | Out-Null\n";
  s += "New-VM -Name " + name + " -Generation " + std::to_string(wanted.boot.hyperv_generation) +
       " -MemoryStartupBytes " + bytes + " -VHDPath " + qp(wanted.overlay) +
       " -SwitchName 'Default Switch' | Out-Null\n";
  s += "Set-VMMemory -VMName " + name + " -DynamicMemoryEnabled $false -StartupBytes " + bytes +
       "\n";
  s += "Set-VMProcessor -VMName " + name + " -Count " + std::to_string(wanted.cpus) + "\n";
  if (wanted.boot.secure_boot)
    s += "Set-VMFirmware -VMName " + name + " -EnableSecureBoot On -SecureBootTemplate " +
         q(wanted.boot.secure_boot_template) + "\n";
  else
    s += "Set-VMFirmware -VMName " + name + " -EnableSecureBoot Off\n";
  // Automatic checkpoints are turned off because Hyper-V could otherwise take one at each start,
  // adding disks and checkpoint names that nobody asked for.
  s += "Set-VM -Name " + name +
       " -AutomaticStartAction Nothing -AutomaticStopAction ShutDown "
       "-AutomaticCheckpointsEnabled $false -Notes " +
       q("tavrel vm " + wanted.description) + "\n";
  // This is the second adapter, after the one New-VM puts on the Default Switch. Its fixed MAC
  // address is what add_hostonly_adapter_script and hostonly_adapter_probe_script recognise it by.
  s += "Add-VMNetworkAdapter -VMName " + name + " -SwitchName 'Tavrel' -StaticMacAddress '" +
       std::string(kHostonlyMac) + "'\n";
  s += "Start-VM -Name " + name + "\n";
  return s;
}

std::string start_vm_script(std::string_view name) { return "Start-VM -Name " + q(name) + "\n"; }

std::string disable_autostart_script(std::string_view name) {
  return kStop + std::string("Set-VM -Name ") + q(name) + " -AutomaticStartAction Nothing\n";
}

std::string run_in_guest_script(std::string_view name, std::string_view credential_line,
                                std::string_view guest_script, std::uint32_t minutes) {
  // The guest script travels as one quoted argument and becomes code only inside the guest, so the
  // host expands none of its variables. The silenced progress and the helper function come first
  // so that they hold for the whole guest script.
  const std::string inner = "$ProgressPreference = 'SilentlyContinue'\n" +
                            powershell::invoke_native_function() + std::string(guest_script);
  std::string s = kStop + std::string(credential_line);
  // Read after the credential line, which may have taken the first line, and before the wait loop,
  // so that each retry sends the same input. The guest script sees it as $stdin through
  // PowerShell's scoping.
  s += "$stdin = [Console]::In.ReadToEnd()\n";
  s += guest_wait_block("Invoke-Command -VMName " + q(name) + " -Credential $cred -ArgumentList " +
                            q(inner) +
                            ",$stdin -ScriptBlock { param($s, $stdin) & "
                            "([scriptblock]::Create($s)) }",
                        minutes);
  return s;
}

// Copies the bytes from offset up to offset + length over a single session. There is no wait loop,
// so the guest must already be answering. Chunks have to be sent in ascending order, because
// opening one cuts the guest file back to its offset.
std::string copy_chunk_script(std::string_view name, std::string_view credential_line,
                              const std::filesystem::path& pc_path, std::string_view guest_path,
                              std::uint64_t offset, std::uint64_t length) {
  const std::string o = std::to_string(offset);
  std::string s = kStop + std::string(credential_line);
  s += "$s = New-PSSession -VMName " + q(name) + " -Credential $cred\n";
  s += "$fs = [IO.File]::OpenRead(" + qp(pc_path) + ")\n";
  s += "try {\n";
  // Seek returns the new position; the cast to void keeps that number out of the script's output.
  s += "  [void]$fs.Seek(" + o + ", 'Begin')\n";
  // OpenOrCreate keeps earlier chunks, and SetLength drops whatever lies past the offset. A chunk
  // that broke off can thus be sent again: at offset 134217728 the file is cut to that size and
  // writing goes on from there. The handle is global because the later calls into the same session
  // need it.
  s += "  Invoke-Command -Session $s -ArgumentList " + q(guest_path) + "," + o +
       " -ScriptBlock { param($p, $o) $ProgressPreference = 'SilentlyContinue'\n"
       "New-Item -ItemType Directory -Force -Path (Split-Path $p) | Out-Null; $global:f = "
       "[IO.File]::Open($p, 'OpenOrCreate', 'Write'); $global:f.SetLength($o); [void]$global:f."
       "Seek($o, 'Begin') }\n";
  s += "  $left = [long]" + std::to_string(length) + "\n";
  s += "  while ($left -gt 0) {\n";
  // The last piece is only as large as what is left: a length of 5000000 goes as 4194304 and then
  // 805696 bytes.
  s += "    $buf = New-Object byte[] ([Math]::Min([long]" + std::to_string(kCopyPieceBytes) +
       ", $left))\n";
  s += "    $n = $fs.Read($buf, 0, $buf.Length)\n";
  // Read gives 0 at the end of the file. Without this check a file that became shorter would keep
  // the loop running forever.
  s += "    if ($n -le 0) { throw 'the file ended before its size' }\n";
  // Read may return fewer bytes than asked for. The buffer is cut to that count so that no unread
  // zero bytes are written into the guest.
  s += "    if ($n -lt $buf.Length) { $cut = New-Object byte[] $n; [Array]::Copy($buf, $cut, $n); "
       "$buf = $cut }\n";
  // The leading comma wraps the array, so it arrives as one argument instead of one argument per
  // byte.
  s += "    Invoke-Command -Session $s -ArgumentList (,$buf) -ScriptBlock { param($b) "
       "$global:f.Write($b, 0, $b.Length) }\n";
  s += "    $left -= $n\n";
  s += "  }\n";
  s += "  Invoke-Command -Session $s -ScriptBlock { $global:f.Dispose() }\n";
  s += "} finally { $fs.Dispose(); Remove-PSSession $s }\n";
  return s;
}

// The order keeps a working password on disk throughout. The new one is stored beside the old
// before the guest changes, so a stop right after the change leaves it in the ".new" file. The old
// file is replaced only once the guest has accepted the change; an error from the guest ends the
// script before the move.
std::string set_admin_password_script(std::string_view name, std::string_view credential_line,
                                      const std::filesystem::path& file, std::uint32_t minutes) {
  const std::string f = qp(file);
  // The credential has to be built first: it logs in with the old password, and when that comes
  // from standard input it is the first line, ahead of the new one.
  std::string s = kStop + std::string(credential_line);
  s += "$new = ConvertTo-SecureString ([Console]::In.ReadLine()) -AsPlainText -Force\n";
  s += "ConvertFrom-SecureString $new | Set-Content -NoNewline -LiteralPath (" + f + " + '.new')\n";
  s += "$plain = [Runtime.InteropServices.Marshal]::PtrToStringBSTR([Runtime.InteropServices."
       "Marshal]::SecureStringToBSTR($new))\n";
  s += guest_wait_block("Invoke-Command -VMName " + q(name) +
                            " -Credential $cred -ArgumentList $plain -ScriptBlock { param($p) "
                            "$ProgressPreference = 'SilentlyContinue'\nSet-LocalUser -Name "
                            "Administrator -Password (ConvertTo-SecureString $p -AsPlainText "
                            "-Force) }",
                        minutes);
  s += "Move-Item -Force -LiteralPath (" + f + " + '.new') -Destination " + f + "\n";
  return s;
}

// Asks CIM for the heartbeat before anything else and skips Get-VM when contact is lost. A VM that
// does not exist prints nothing, which parse_hyperv_status turns into none.
std::string status_script(std::string_view name) {
  std::string s = "$name = " + q(name) + "\n";
  s += "$ns = 'root\\virtualization\\v2'\n";
  // The name is compared in PowerShell and not put into a query filter, so quotes in it need no
  // second kind of escaping. Taking [0] of the wrapped list gives $null when nothing matches.
  s += "$cs = @(Get-CimInstance -Namespace $ns -ClassName Msvm_ComputerSystem -ErrorAction "
       "SilentlyContinue | Where-Object { $_.ElementName -eq $name })[0]\n";
  s += "$lost = $false\n";
  s += "if ($cs -and $cs.EnabledState -eq 2) {\n";
  s += "  $hb = @(Get-CimInstance -Namespace $ns -ClassName Msvm_HeartbeatComponent -Filter "
       "\"SystemName='$($cs.Name)'\" -ErrorAction SilentlyContinue)[0]\n";
  // In CIM an EnabledState of 3 means disabled, so a heartbeat component that is switched off is
  // not taken for a lost guest.
  s += "  if ($hb -and $hb.EnabledState -ne 3) {\n";
  s += "    $codes = @($hb.OperationalStatus | ForEach-Object { [int]$_ })\n";
  s += "    $lost = $codes -contains 13\n";
  s += "  }\n";
  s += "}\n";
  s += "if ($lost) { @{ state = 'Running'; responding = $false; ips = @() } | ConvertTo-Json "
       "-Compress }\n";
  s += "else {\n";
  s += "  $vm = Get-VM -Name $name -ErrorAction SilentlyContinue\n";
  s += "  if ($vm) { @{ state = [string]$vm.State; responding = $true; ips = @($vm.NetworkAdapters "
       "| ForEach-Object { $_.IPAddresses }) } | ConvertTo-Json -Compress }\n";
  s += "}\n";
  return s;
}

std::optional<VmStatus> parse_hyperv_status(std::string_view output) {
  auto value = parse_json(output);
  if (!value || !value->is_object()) return std::nullopt;
  auto state = value->find("state");
  if (state == value->end() || !state->is_string()) return std::nullopt;
  VmStatus status;
  status.state = state->get<std::string>();
  std::vector<std::string> ips;
  // Accepts one string as well as a list, and skips items that are not strings. A missing field
  // simply leaves no address.
  if (auto it = value->find("ips"); it != value->end()) {
    if (it->is_string()) ips.push_back(it->get<std::string>());
    if (it->is_array())
      for (const auto& ip : *it)
        if (ip.is_string()) ips.push_back(ip.get<std::string>());
  }
  status.ipv4 = first_usable_ipv4(ips);
  status.running = status.state == "Running";
  // For a VM that is not running, or when the flag is missing, responding keeps its default:
  // nothing was learned about the guest.
  if (status.running) {
    auto it = value->find("responding");
    if (it != value->end() && it->is_boolean())
      status.responding = it->get<bool>() ? Tristate::kYes : Tristate::kNo;
  }
  return status;
}

// A guest that has lost contact cannot carry out a shutdown request, so it is turned off directly.
// With ErrorAction Stop an unknown VM ends the script before either branch.
std::string shutdown_script(std::string_view name) {
  return "$vm = Get-VM -Name " + q(name) +
         " -ErrorAction Stop\n"
         "if (@('LostCommunication', 'NoContact') -contains [string]$vm.Heartbeat) { Stop-VM -VM "
         "$vm -TurnOff -Force }\n"
         "else { Stop-VM -VM $vm -Force }\n";
}

// A missing VM is not an error, so the script can be repeated. Remove-VM deletes the configuration
// but leaves the virtual disk files on the host.
std::string remove_vm_script(std::string_view name) {
  const std::string t = std::to_string(kRemoveTimeoutSeconds);
  std::string s = "$vm = Get-VM -Name " + q(name) + " -ErrorAction SilentlyContinue\n";
  s += "if ($vm) {\n";
  s += "  if ($vm.State -ne 'Off') {\n";
  // Runs as a job so that the wait has a limit. If the turn-off hangs for 15 seconds, the worker
  // process whose command line holds this VM's id is stopped, and the job gets up to 15 seconds
  // more. Matching on the id spares the workers of other VMs.
  s += "    $job = Stop-VM -VM $vm -TurnOff -Force -AsJob\n";
  s += "    if (-not (Wait-Job $job -Timeout " + t + ")) {\n";
  s += "      $id = [string]$vm.Id\n";
  s += "      Get-CimInstance Win32_Process -Filter \"Name='vmwp.exe'\" | Where-Object { "
       "$_.CommandLine -match $id } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force "
       "-ErrorAction SilentlyContinue }\n";
  s += "      Wait-Job $job -Timeout " + t + " | Out-Null\n";
  s += "    }\n";
  s += "    Remove-Job $job -Force -ErrorAction SilentlyContinue\n";
  s += "  }\n";
  s += "  Remove-VM -VM $vm -Force\n";
  s += "}\n";
  return s;
}

// Safe to repeat, since an adapter with this MAC address is looked for first. Out-Null leaves
// "added" as the only regular output, so empty output means the adapter was already there.
std::string add_hostonly_adapter_script(std::string_view name) {
  const std::string mac = "'" + std::string(kHostonlyMac) + "'";
  return "$vm = Get-VM -Name " + q(name) + "\n" +
         "if (-not (Get-VMNetworkAdapter -VM $vm | Where-Object MacAddress -eq " + mac +
         ")) { Add-VMNetworkAdapter -VM $vm -SwitchName 'Tavrel' -StaticMacAddress " + mac +
         " | Out-Null; 'added' }\n";
}

// ErrorAction Stop makes an unknown VM a failure, not a False that would read as a missing
// adapter.
std::string hostonly_adapter_probe_script(std::string_view name) {
  return "[bool](Get-VMNetworkAdapter -VMName " + q(name) +
         " -ErrorAction Stop | Where-Object MacAddress -eq '" + std::string(kHostonlyMac) +
         "')\n";
}

// Either trace is enough for True: the script file under ProgramData or the marker line in the
// hosts file. A hosts file that cannot be read counts as having no marker.
std::string hosts_marker_probe_script() {
  return "((Test-Path -LiteralPath (Join-Path $env:ProgramData 'Tavrel\\vm-hosts.ps1')) -or "
         "[bool](Select-String -LiteralPath (Join-Path $env:SystemRoot "
         "'System32\\drivers\\etc\\hosts') -SimpleMatch '# tavrel vm begin' -Quiet -ErrorAction "
         "SilentlyContinue))\n";
}

// Letter case matters here, unlike in has_true_line. Empty or unexpected text stays unknown, so a
// failed probe is not mistaken for a No.
Tristate parse_true_false(std::string_view output) {
  const auto lines = text_lines(trim_ascii_space(output));
  if (lines.empty()) return Tristate::kUnknown;
  const auto first = trim_ascii_space(lines.front());
  if (first == "True") return Tristate::kYes;
  if (first == "False") return Tristate::kNo;
  return Tristate::kUnknown;
}

// Prints one JSON object, or nothing when no VM has the name. Queries that fail quietly leave a
// null or an empty list, so one missing figure does not cost the others.
std::string vm_stats_script(std::string_view name, const std::filesystem::path& vm_folder) {
  std::string s = "$name = " + q(name) + "\n";
  s += "$dir = " + qp(vm_folder) + "\n";
  s += "$ns = 'root\\virtualization\\v2'\n";
  s += "$cs = @(Get-CimInstance -Namespace $ns -ClassName Msvm_ComputerSystem -ErrorAction "
       "SilentlyContinue | Where-Object { $_.ElementName -eq $name })[0]\n";
  s += "if ($cs) {\n";
  s += "  $codes = @()\n";
  s += "  $hb = @(Get-CimInstance -Namespace $ns -ClassName Msvm_HeartbeatComponent -Filter "
       "\"SystemName='$($cs.Name)'\" -ErrorAction SilentlyContinue)[0]\n";
  s += "  if ($hb -and $hb.EnabledState -ne 3) { $codes = @($hb.OperationalStatus | "
       "ForEach-Object { [int]$_ }) }\n";
  // Takes the busiest virtual processor, not the average: loads of 10 and 90 give 90.
  s += "  $load = (@(Get-CimInstance -Namespace $ns -ClassName Msvm_Processor -Filter "
       "\"SystemName='$($cs.Name)'\" -ErrorAction SilentlyContinue) | Measure-Object -Property "
       "LoadPercentage -Maximum).Maximum\n";
  s += "  $id = [string]$cs.Name\n";
  s += "  $wp = @(Get-CimInstance Win32_Process -Filter \"Name='vmwp.exe'\" -ErrorAction "
       "SilentlyContinue | Where-Object { $_.CommandLine -match $id })[0]\n";
  // Windows counts these times in units of 100 nanoseconds, so 50000000 becomes 5000 ms. The
  // figure is a running total since the worker started; a usage rate needs two samples.
  s += "  $cpu = $null; if ($wp) { $cpu = [int64](($wp.KernelModeTime + $wp.UserModeTime) / "
       "10000) }\n";
  // Counts .avhdx files too, because checkpoints move later writes into them. Only files directly
  // in the folder are added up, at their present size on the host.
  s += "  $disk = (@(Get-ChildItem -LiteralPath $dir -File -ErrorAction SilentlyContinue | "
       "Where-Object { @('.vhdx', '.avhdx') -contains $_.Extension }) | Measure-Object -Property "
       "Length -Sum).Sum\n";
  s += "  @{ running = ($cs.EnabledState -eq 2); heartbeat = $codes; uptime_s = "
       "[int64]($cs.OnTimeInMilliseconds / 1000); load = $load; cpu_ms = $cpu; disk = $disk } | "
       "ConvertTo-Json -Compress\n";
  s += "}\n";
  return s;
}

std::optional<VmStats> parse_vm_stats(std::string_view output) {
  auto value = parse_json(output);
  if (!value || !value->is_object()) return std::nullopt;
  auto running = value->find("running");
  if (running == value->end() || !running->is_boolean()) return std::nullopt;
  VmStats stats;
  stats.running = running->get<bool>();
  // Sizes, times and percentages are never negative: such a value is one the sample did not give.
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = value->find(key);
    if (it == value->end()) return std::nullopt;
    auto n = whole_number(*it);
    if (!n || *n < 0) return std::nullopt;
    return n;
  };
  // Takes a single code or a list. Unlike the figures below, codes are not checked for being
  // negative.
  if (auto it = value->find("heartbeat"); it != value->end()) {
    if (auto one = whole_number(*it)) stats.heartbeat.push_back(*one);
    if (it->is_array())
      for (const auto& code : *it)
        if (auto n = whole_number(code)) stats.heartbeat.push_back(*n);
  }
  // Uptime falls back to 0, while the other three stay empty, so a caller can tell an unknown load
  // from an idle one.
  stats.uptime_s = number("uptime_s").value_or(0);
  stats.load = number("load");
  stats.cpu_ms = number("cpu_ms");
  stats.disk = number("disk");
  return stats;
}

std::string list_checkpoints_script(std::string_view name) {
  return kStop + "Get-VMSnapshot -VMName " + q(name) + " | ForEach-Object { $_.Name }\n";
}

// Older checkpoints are touched only after the new one exists: if both kinds fail, the error
// passes through the finally block and ends the script before the delete loop.
std::string take_checkpoint_script(std::string_view name, std::string_view checkpoint,
                                   const std::vector<std::string>& older) {
  const std::string cp = q(checkpoint);
  std::string olds;
  // Two names give 'a','b' inside @( ); an empty list gives @(), and the delete loop does not run.
  for (const auto& old : older) {
    if (!olds.empty()) olds += ",";
    olds += q(old);
  }
  std::string s = kStop;
  s += "$vm = Get-VM -Name " + q(name) + "\n";
  s += "$was = $vm.CheckpointType\n";
  s += "$kind = 'production'\n";
  s += "try {\n";
  s += "  try {\n";
  // ProductionOnly fails when the guest cannot make a consistent checkpoint, where plain
  // Production would quietly fall back to a standard one. The failure is what lets the script
  // report the kind truthfully.
  s += "    Set-VM -VM $vm -CheckpointType ProductionOnly\n";
  s += "    Checkpoint-VM -VM $vm -SnapshotName " + cp + "\n";
  s += "  } catch {\n";
  s += "    $kind = 'standard'\n";
  s += "    Set-VM -VM $vm -CheckpointType Standard\n";
  s += "    Checkpoint-VM -VM $vm -SnapshotName " + cp + "\n";
  s += "  }\n";
  s += "} finally {\n";
  // Runs after success and failure alike, so the VM's own checkpoint setting does not stay
  // changed.
  s += "  Set-VM -VM $vm -CheckpointType $was\n";
  s += "}\n";
  s += "Write-Output \"kind|$kind\"\n";
  s += "foreach ($old in @(" + olds + ")) {\n";
  // Each old name has its own try, so one that cannot be deleted, or is no longer there, is
  // reported as kept and the rest still go on.
  s += "  try {\n";
  s += "    Get-VMSnapshot -VM $vm -Name $old | Remove-VMSnapshot -Confirm:$false\n";
  s += "    Write-Output \"deleted|$old\"\n";
  s += "  } catch { Write-Output \"kept|$old\" }\n";
  s += "}\n";
  return s;
}

CheckpointOutcome parse_checkpoint_output(std::string_view output) {
  CheckpointOutcome outcome;
  for (auto line : text_lines(output)) {
    line = trim_ascii_space(line);
    if (line.size() <= 4) continue;
    // Both prefixes are five characters long, so "kind|standard" gives "standard". Lines with
    // "deleted|" match neither and are passed over.
    if (line.starts_with("kind|")) outcome.kind = std::string(line.substr(5));
    if (line.starts_with("kept|")) outcome.kept.emplace_back(line.substr(5));
  }
  return outcome;
}

// The lookup is silent, so deleting a checkpoint that is already gone succeeds; a failure of the
// removal itself still ends the script.
std::string delete_checkpoint_script(std::string_view name, std::string_view checkpoint) {
  return kStop + "$cp = Get-VMSnapshot -VMName " + q(name) + " -Name " + q(checkpoint) +
         " -ErrorAction SilentlyContinue\n" +
         "if ($cp) { Remove-VMSnapshot -VMSnapshot $cp -Confirm:$false }\n";
}

// Looks the checkpoint up before the turn-off, so a wrong name stops the script while the VM is
// still running. Turning off loses unsaved guest work, and the script does not start the VM again.
std::string restore_checkpoint_script(std::string_view name, std::string_view checkpoint) {
  return kStop + "$vm = Get-VM -Name " + q(name) + "\n" + "$cp = Get-VMSnapshot -VM $vm -Name " +
         q(checkpoint) + "\n" +
         "if ($vm.State -ne 'Off') { Stop-VM -VM $vm -TurnOff -Force }\n"
         "Restore-VMSnapshot -VMSnapshot $cp -Confirm:$false\n";
}

// Passing the list through InputObject keeps its shape: no reason prints [] and a single one
// prints a list of one. Through the pipeline an empty list would print nothing.
std::string restart_probe_script() {
  return "$found = @()\n"
         "if (Test-Path -LiteralPath 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
         "WindowsUpdate\\Auto Update\\RebootRequired') { $found += 'windows_update' }\n"
         "if (Test-Path -LiteralPath 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
         "Component Based Servicing\\RebootPending') { $found += 'servicing' }\n"
         "$rename = (Get-ItemProperty -LiteralPath 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\"
         "Session Manager' -Name PendingFileRenameOperations -ErrorAction "
         "SilentlyContinue).PendingFileRenameOperations\n"
         "if ($rename) { $found += 'file_rename' }\n"
         "ConvertTo-Json -Compress -InputObject @($found)\n";
}

// An empty list means that no restart is pending, which differs from none, where the output could
// not be read. Items that are not strings are skipped.
std::optional<std::vector<std::string>> parse_restart_reasons(std::string_view output) {
  auto value = parse_json(output);
  if (!value) return std::nullopt;
  if (value->is_string()) return std::vector<std::string>{value->get<std::string>()};
  if (!value->is_array()) return std::nullopt;
  std::vector<std::string> reasons;
  for (const auto& item : *value)
    if (item.is_string()) reasons.push_back(item.get<std::string>());
  return reasons;
}

}  // namespace tavrel::hyperv
