#include "devkit/src/powershell/fleet_agent.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/base64.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::powershell {
namespace {


std::string agent_line() { return "$ov = " + quote_powershell(kAgentPath) + "\n"; }

std::string write_host_file_line(std::string_view host_yaml) {
  return "Set-Content -LiteralPath 'C:\\ov\\host.yaml' -Value ([Text.Encoding]::UTF8.GetString("
         "[Convert]::FromBase64String(" +
         quote_powershell(base64_encode(host_yaml)) + "))) -Encoding utf8\n";
}

}  // namespace

std::string invoke_native_function() {
  return "function Invoke-Native([string]$What, [scriptblock]$Run) {\n"
         "    $ErrorActionPreference = 'Continue'\n"
         "    $all = @(& $Run 2>&1)\n"
         "    $code = $LASTEXITCODE\n"
         "    if ($code -ne 0) {\n"
         "        $lines = @($all | ForEach-Object { \"$_\".Trim() } | Where-Object { $_ -and $_ -notmatch "
         "'password|secret|token|credential' })\n"
         "        $why = @($lines | Where-Object { $_ -match 'level=ERROR|error' } | Select-Object -Last 3)\n"
         "        if (-not $why) { $why = @($lines | Select-Object -Last 3) }\n"
         "        throw \"$What exit ${code}: $($why -join ' | ')\"\n"
         "    }\n"
         "    $all | Where-Object { $_ -isnot [System.Management.Automation.ErrorRecord] }\n"
         "}\n";
}

std::string purge_agent_identity_script() {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += agent_line();
  s += "$hostDir = Join-Path $env:ProgramData 'Ovantis Labs\\OV\\host'\n";
  s += "$installerDir = Join-Path $env:ProgramData 'Ovantis Labs\\OV\\installer'\n";
  s += "if ((Test-Path -LiteralPath $ov) -and (Test-Path -LiteralPath 'C:\\ov\\host.yaml')) {\n";
  s += "    $ErrorActionPreference = 'Continue'\n";
  s += "    & $ov host uninstall --purge -c 'C:\\ov\\host.yaml' 2>&1 | Out-Null\n";
  s += "    $purged = $LASTEXITCODE\n";
  s += "    $ErrorActionPreference = 'Stop'\n";
  s += "    if ($purged -ne 0) { Write-Output \"ov host uninstall --purge exit ${purged}: removing by hand\" }\n";
  s += "}\n";
  s += "Get-Service -Name 'VUZazaRoriv', 'ZERozoShip', 'ZERozoWatch-*', 'OVUpdateAgent' "
       "-ErrorAction SilentlyContinue | ForEach-Object {\n";
  s += "    Stop-Service $_.Name -Force -ErrorAction SilentlyContinue\n";
  s += "    & sc.exe delete $_.Name | Out-Null\n";
  s += "}\n";
  s += "Remove-Item -Force -LiteralPath (Join-Path $hostDir 'host.key'), (Join-Path $hostDir 'credentials.json'), "
       "'C:\\ov\\host.yaml' -ErrorAction SilentlyContinue\n";
  s += "Remove-Item -Recurse -Force -LiteralPath (Join-Path $hostDir 'config') -ErrorAction SilentlyContinue\n";
  // The folder is named as it is; only the file names are patterns.
  s += "$patterns = 'credentials-*.json', 'trust-*.json', 'desired-state-applied*.json', 'sealed-config-*.json', "
       "'pending-transaction.json'\n";
  s += "Get-ChildItem -LiteralPath $installerDir -Recurse -File -ErrorAction SilentlyContinue | "
       "Where-Object { $n = $_.Name; @($patterns | Where-Object { $n -like $_ }).Count -gt 0 } | "
       "ForEach-Object { Remove-Item -Force -LiteralPath $_.FullName -ErrorAction SilentlyContinue }\n";
  s += "if (Test-Path -LiteralPath (Join-Path $hostDir 'host.key')) { throw 'the ov host key is still there' }\n";
  s += "Write-Output 'identity: purged'\n";
  return s;
}

std::string enrol_agent_script(std::string_view host_yaml, const std::optional<std::string>& guest_folder) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += invoke_native_function();
  s += agent_line();
  s += "New-Item -ItemType Directory -Force -Path 'C:\\ov' | Out-Null\n";
  s += write_host_file_line(host_yaml);
  if (guest_folder) {
    const std::string file = *guest_folder + "\\enrollment.json";
    s += "$robot = Get-Content -Raw " + quote_literal_path(file) + " | ConvertFrom-Json\n";
    s += "Remove-Item -Force " + quote_literal_path(file) + "\n";
  } else {
    s += "$robot = $stdin | ConvertFrom-Json\n";
  }
  s += "# Values on standard input (ov host credentials set <key>), never on a command line\n";
  s += "Invoke-Native 'ov host credentials set enrollment_user' { $robot.username | & $ov host credentials "
       "set enrollment_user -c 'C:\\ov\\host.yaml' } | Out-Null\n";
  s += "Invoke-Native 'ov host credentials set enrollment_password' { $robot.password | & $ov host "
       "credentials set enrollment_password -c 'C:\\ov\\host.yaml' } | Out-Null\n";
  s += "$key = Invoke-Native 'ov host key' { & $ov host key -c 'C:\\ov\\host.yaml' }\n";
  s += "Invoke-Native 'ov host enroll' { & $ov host enroll -c 'C:\\ov\\host.yaml' } | Out-Null\n";
  s += "$key\n";
  return s;
}

std::string enrol_wait_install_script(std::string_view host_yaml) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += invoke_native_function();
  s += agent_line();
  s += write_host_file_line(host_yaml);
  s += "Invoke-Native 'ov host enroll --wait' { & $ov host enroll -c 'C:\\ov\\host.yaml' --wait 15m } | Out-Null\n";
  s += "$hostLine = Get-Content -LiteralPath 'C:\\ov\\host.yaml' | Where-Object { $_ -match '^host:\\s*\\S+' } | "
       "Select-Object -First 1\n";
  s += "$name = ($hostLine -replace '^host:\\s*', '').Trim().Split()[0]\n";
  s += "$deployments = Join-Path $env:ProgramData 'Ovantis Labs\\OV\\deployments'\n";
  s += "Get-ChildItem -LiteralPath $deployments -Directory -Filter 'agent-*' -ErrorAction SilentlyContinue | "
       "ForEach-Object {\n";
  s += "    $own = Join-Path $_.FullName ($name + '.json')\n";
  s += "    if (-not (Test-Path -LiteralPath $own)) {\n";
  s += "        $newest = Get-ChildItem -LiteralPath $_.FullName -File -Filter '*.json' | "
       "Sort-Object LastWriteTimeUtc -Descending | Select-Object -First 1\n";
  s += "        if ($newest) { Copy-Item -LiteralPath $newest.FullName -Destination $own }\n";
  s += "    }\n";
  s += "}\n";
  s += "Invoke-Native 'ov host install' { & $ov host install -c 'C:\\ov\\host.yaml' --format json }\n";
  return s;
}

std::string agent_host_key_script() {
  return "$ErrorActionPreference = 'Stop'\n"
         "$yaml = 'C:\\ov\\host.yaml'\n"
         "$key = Join-Path $env:ProgramData 'Ovantis Labs\\OV\\host\\host.key'\n"
         "$line = if (Test-Path -LiteralPath $yaml) { Select-String -LiteralPath $yaml -Pattern '^host:\\s*(\\S+)' | Select-Object -First 1 }\n"
         "if ($line -and (Test-Path -LiteralPath $key)) { $line.Matches[0].Groups[1].Value } else { 'none' }\n";
}

std::expected<std::string, std::string> parse_agent_host_key(std::string_view output) {
  const std::size_t brace = output.find('{');
  if (brace == std::string_view::npos) return std::unexpected("ov host key printed no JSON");
  auto value = records::parse_json_value(trim_ascii_space(output.substr(brace)));
  if (!value) return std::unexpected("ov host key: " + value.error().placed());
  if (value->is_object()) {
    auto it = value->find("public_key");
    if (it != value->end() && it->is_string()) {
      const std::string& key = it->get_ref<const std::string&>();
      // A key is "x25519:" and its base64 text, nothing else: it goes into records and requests.
      const bool base64 = std::all_of(key.begin() + std::min<std::size_t>(key.size(), 7), key.end(), [](char c) {
        return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
      });
      if (key.size() >= 7 && key.size() <= 200 && key.starts_with("x25519:") && base64) return key;
    }
  }
  return std::unexpected("ov host key gave no x25519 public key");
}

}  // namespace tavrel::powershell
