// The guest access script of `vm up` and the pins it leaves in the VM's folder.

#include "cli/src/vm/up/guest_access.hpp"

#include <vector>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/vm/up/site_users.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kHostKeyPrefix = "ssh-host=ssh-ed25519 ";

// True for the 51-byte wire form of an ed25519 public key.
bool is_ed25519_wire_key(std::string_view word) {
  auto bytes = base64_decode(word);
  if (!bytes || bytes->size() != 51) return false;
  static constexpr unsigned char kHead[] = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  for (std::size_t i = 0; i < sizeof kHead; ++i)
    if (static_cast<unsigned char>((*bytes)[i]) != kHead[i]) return false;
  return true;
}


}  // namespace

std::string guest_access_script(bool with_key) {
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "Set-ItemProperty -LiteralPath 'HKLM:\\System\\CurrentControlSet\\Control\\Terminal Server' -Name fDenyTSConnections -Value 0\n";
  s += "Set-ItemProperty -LiteralPath 'HKLM:\\System\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp' -Name "
       "UserAuthentication -Value 1\n";
  s += "Set-Service -Name TermService -StartupType Automatic\n";
  s += "if ((Get-Service TermService).Status -ne 'Running') { Start-Service TermService }\n";
  s += "Get-NetFirewallRule -Group 'Tavrel PC access' -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n";
  s += "foreach ($port in 3389, 22) {\n";
  s += "  New-NetFirewallRule -Group 'Tavrel PC access' -DisplayName \"Remote access from this PC (TCP $port from "
       "172.31.250.1)\" -Direction Inbound -Protocol TCP -LocalPort $port -LocalAddress '172.31.250.10' "
       "-RemoteAddress '172.31.250.1' -Action Allow -Profile Any | Out-Null\n";
  s += "}\n";
  s += "$sshDir = Join-Path $env:ProgramData 'ssh'\n";
  if (with_key) {
    s += "$key = \"$stdin\".Trim()\n";
    s += "if ($key -notmatch '^(ssh-ed25519|ssh-rsa|ecdsa-sha2-[a-z0-9]+|sk-[a-z0-9@.-]+) [A-Za-z0-9+/=]+( [\\w.-]+)?$') "
         "{ throw 'not a public key' }\n";
    s += "if (-not (Test-Path -LiteralPath $sshDir)) { New-Item -ItemType Directory -Path $sshDir -Force | Out-Null }\n";
    s += "$keys = Join-Path $sshDir 'administrators_authorized_keys'\n";
    s += "$lines = @()\n";
    s += "if (Test-Path -LiteralPath $keys) { $lines = @(Get-Content -LiteralPath $keys | Where-Object { $_.Trim() -ne '' }) }\n";
    s += "if (-not ($lines -ccontains $key)) { $lines += $key }\n";
    s += "Set-Content -LiteralPath $keys -Value (($lines | ForEach-Object { $_ + \"`n\" }) -join '') -Encoding ASCII "
         "-NoNewline\n";
    s += "Invoke-Native 'icacls' { icacls.exe $keys /inheritance:r /grant '*S-1-5-18:F' /grant '*S-1-5-32-544:F' } | "
         "Out-Null\n";
  }
  s += "$hostKey = Join-Path $sshDir 'ssh_host_ed25519_key.pub'\n";
  s += "if (Test-Path -LiteralPath $hostKey) {\n";
  s += "  $first = ''\n";
  s += "  try { $first = (Get-Content -LiteralPath $hostKey -TotalCount 1 -ErrorAction Stop) } catch { $first = '' }\n";
  s += "  Write-Output ('ssh-host=' + $first)\n";
  s += "}\n";
  s += "$hash = $null\n";
  s += "for ($try = 0; $try -lt 30 -and -not $hash; $try++) {\n";
  s += "  $thumb = $null\n";
  s += "  try { $thumb = (Get-CimInstance -Namespace 'root\\cimv2\\TerminalServices' -ClassName Win32_TSGeneralSetting "
       "-Filter \"TerminalName='RDP-Tcp'\" -ErrorAction Stop).SSLCertificateSHA1Hash } catch { $thumb = $null }\n";
  s += "  $certs = @(Get-ChildItem -LiteralPath 'Cert:\\LocalMachine\\Remote Desktop' -ErrorAction SilentlyContinue)\n";
  s += "  if ($thumb) { $certs = @($certs | Where-Object { $_.Thumbprint -eq $thumb }) }\n";
  s += "  $cert = $certs | Sort-Object NotAfter -Descending | Select-Object -First 1\n";
  s += "  if ($cert) {\n";
  s += "    $sha = [System.Security.Cryptography.SHA256]::Create()\n";
  s += "    $hash = (($sha.ComputeHash($cert.RawData) | ForEach-Object { $_.ToString('x2') }) -join '')\n";
  s += "  } else { Start-Sleep -Seconds 1 }\n";
  s += "}\n";
  s += "if ($hash) { Write-Output ('rdp-sha256=' + $hash) }\n";
  return s;
}

std::expected<void, std::string> keep_rdp_pin(const VmLock& held, const std::filesystem::path& root,
                                              std::string_view pin) {
  const std::filesystem::path folder = vm_dir(root, held.name());
  if (auto written = write_state_file(folder / "rdp.sha256", std::string(pin) + "\n"); !written)
    return std::unexpected(written.error().message);
  std::error_code ec;
  std::filesystem::remove(folder / "rdp.sha1", ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

VmDone install_guest_ssh_access(const VmLock& held, const std::filesystem::path& root, Hypervisor& hypervisor,
                                const GuestCredential& credential, std::uint32_t minutes,
                                const std::optional<std::string>& device_key) {
  // The guest's keys and this PC's pins of it change together, under the act's hold.
  const std::string_view name = held.name();
  std::optional<std::string> key = device_key ? normalize_device_key(*device_key) : std::nullopt;
  auto output = hypervisor.run_in_guest(name, guest_access_script(key.has_value()), credential, minutes,
                                        key ? std::optional(StandardInput().data(*key)) : std::nullopt);
  if (!output) return fail(std::move(output.error()));
  const auto folder = vm_dir(root, name);
  if (auto pin = read_rdp_pin(*output)) {
    if (auto kept = keep_rdp_pin(held, root, *pin); !kept)
      return fail(exit_code::kUnexpected, "cannot keep the RDP certificate pin: " + kept.error());
  }
  for (const GuestText& rest : GuestReader::marked_lines(*output, kHostKeyPrefix)) {
    // The key's one word of the program's rules, and only a key of the form it checks.
    const auto fields = GuestReader::list(rest, ' ');
    const std::string word = fields.empty() ? std::string() : fields.front().checked(GuestWord::kToken).value_or("");
    if (!is_ed25519_wire_key(word)) return {};
    // The first key stays. A file a crash left empty, or one that cannot be read, holds none:
    // it is written again, whole; otherwise the file appears whole or not at all.
    const auto path = folder / "known_hosts";
    const std::string text = "172.31.250.10 ssh-ed25519 " + word + "\n";
    auto existing = read_file_text(path);
    if (existing && !trim_ascii_space(*existing).empty()) return {};
    std::optional<CommandError> failed;
    if (!existing && existing.error().missing()) {
      if (auto written = write_new_state_file(path, text); !written) failed = std::move(written.error());
    } else if (auto written = write_state_file(path, text); !written) {
      failed = std::move(written.error());
    }
    if (failed) return fail(exit_code::kUnexpected, "cannot keep the SSH host key: " + failed->message);
    return {};
  }
  return {};
}

}  // namespace tavrel
