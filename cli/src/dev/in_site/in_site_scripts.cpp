// The PowerShell scripts that an in-site run sends through the VM's guest channel. Every value
// from this PC is a single-quoted literal; ports are numbers; long texts come on stdin.

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/dev/in_site/in_site.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::in_site {
namespace {

using powershell::quote_powershell;

// Stops the process the pid file names (only when it still runs this service's batch) and
// every Node of the tools folder serving the guest folder.
constexpr std::string_view kStopPart = R"PS(if (Test-Path -LiteralPath $pidf) {
  $old = 0
  if ([int]::TryParse(([string](Get-Content -LiteralPath $pidf -Raw)).Trim(), [ref]$old) -and $old -gt 0) {
    $p = Get-CimInstance Win32_Process -Filter "ProcessId=$old"
    if ($p -and $p.CommandLine -and $p.CommandLine.Contains("$name.cmd")) {
      try { & taskkill.exe /PID $old /T /F 2>$null | Out-Null } catch { }
      "insite|stopped|$old"
    }
  }
  Remove-Item -LiteralPath $pidf -Force -ErrorAction SilentlyContinue
}
if ($dir) {
  $prefix = $tools + '\'
  $pattern = [regex]::Escape($dir) + '($|[\\"''\s])'
  foreach ($p in @(Get-CimInstance Win32_Process -Filter "Name='node.exe'")) {
    if ($p.ExecutablePath -and $p.ExecutablePath.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase) -and $p.CommandLine -and ($p.CommandLine -match $pattern)) {
      Stop-Process -Id $p.ProcessId -Force -ErrorAction SilentlyContinue
      "insite|stopped|$($p.ProcessId)"
    }
  }
}
)PS";

std::string folder_expression(std::string_view folder) {
  if (folder.empty()) return "$dir";
  std::string windows(folder);
  std::ranges::replace(windows, '/', '\\');
  return fmt::format("(Join-Path $dir {})", quote_powershell(windows));
}

}  // namespace

std::string in_site_script_prelude(std::string_view action, const InSiteTarget& target) {
  return fmt::format(
      "# tavrel in-site: {}\n"
      "$utf8 = New-Object Text.UTF8Encoding $false\n"
      "try {{ [Console]::InputEncoding = $utf8; [Console]::OutputEncoding = $utf8 }} catch {{ }}\n"
      "$OutputEncoding = $utf8\n"
      "$ErrorActionPreference = 'Stop'\n"
      "$tools = {}\n$ver = {}\n$dir = {}\n$name = {}\n"
      "$node = Join-Path $tools \"node-v$ver-win-x64\"\n"
      "$state = Join-Path $tools 'tavrel'\n"
      "$pidf = Join-Path $state \"$name.pid\"\n"
      "$log = Join-Path $state \"$name.log\"\n",
      action, quote_powershell(kGuestTools), quote_powershell(target.node_version), quote_powershell(target.guest_dir),
      quote_powershell(target.guest_name));
}

std::string in_site_prepare_script(const InSiteTarget& target) {
  return in_site_script_prelude("prepare", target) + fmt::format(R"PS(New-Item -ItemType Directory -Force -Path $tools, $state, $dir | Out-Null
if (Test-Path -LiteralPath (Join-Path $node 'node.exe')) {{ 'insite|node|present' }} else {{
  $zip = "node-v$ver-win-x64.zip"
  $base = {}
  [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
  $file = Join-Path $tools $zip
  Invoke-WebRequest -UseBasicParsing -Uri "$base/$zip" -OutFile $file
  $sums = [string](Invoke-WebRequest -UseBasicParsing -Uri "$base/SHASUMS256.txt").Content
  $want = $null
  foreach ($l in ($sums -split "`n")) {{ $f = @($l.Trim() -split '\s+'); if ($f.Count -eq 2 -and $f[1] -eq $zip) {{ $want = $f[0]; break }} }}
  $got = (Get-FileHash -Algorithm SHA256 -LiteralPath $file).Hash.ToLowerInvariant()
  if (-not $want -or $got -cne $want) {{ Remove-Item -LiteralPath $file -Force; throw "node $ver from {} does not match its SHASUMS256.txt" }}
  Invoke-Native "unpacking $zip" {{ tar -x -f $file -C $tools }}
  Remove-Item -LiteralPath $file -Force
  'insite|node|installed'
}}
$stamp = Join-Path $state "$name.deps"
$recorded = ''
if (Test-Path -LiteralPath $stamp) {{ $recorded = ([string](Get-Content -LiteralPath $stamp -Raw)).Trim() }}
"insite|deps|$recorded|$(Test-Path -LiteralPath (Join-Path $dir 'node_modules'))"
$skip = @('node_modules', '.next', '.turbo', '.git')
function Walk($path, $rel) {{
  foreach ($e in @(Get-ChildItem -LiteralPath $path -Force)) {{
    $r = if ($rel) {{ "$rel/$($e.Name)" }} else {{ $e.Name }}
    if ($e.PSIsContainer) {{
      if (($skip -notcontains $e.Name) -and -not ($e.Attributes -band [IO.FileAttributes]::ReparsePoint)) {{ Walk $e.FullName $r }}
    }} else {{ "insite|file|$r" }}
  }}
}}
Walk $dir ''
)PS",
                                                                 quote_powershell(fmt::format("{}/dist/v{}", kNodeDownloadSite, target.node_version)),
                                                                 kNodeDownloadSite);
}

std::string in_site_deps_script(const InSiteTarget& target, const std::vector<InstallStep>& steps,
                                std::string_view stamp) {
  std::string out = in_site_script_prelude("deps", target);
  out += R"PS(Remove-Item -LiteralPath (Join-Path $state "$name.deps") -Force -ErrorAction SilentlyContinue
$env:Path = "$node;$env:Path"
$env:NODE_OPTIONS = '--use-system-ca'
$env:npm_config_cache = Join-Path $tools 'npm-cache'
$env:NEXT_TELEMETRY_DISABLED = '1'
$dlog = Join-Path $state "$name.deps.log"
if ($stdin) { $rc = Join-Path $state 'npm-proxy.npmrc'; [IO.File]::WriteAllText($rc, $stdin); $env:NPM_CONFIG_USERCONFIG = $rc }
)PS";
  for (const auto& step : steps)
    out += fmt::format(
        "Push-Location -LiteralPath {}\n"
        "& cmd.exe /d /c ({} + ' > ' + $dlog + ' 2>&1')\n"
        "$code = $LASTEXITCODE\n"
        "Pop-Location\n"
        "if ($code -ne 0) {{ Get-Content -LiteralPath $dlog -Tail 20 | ForEach-Object {{ \"insite|log|$_\" }}; "
        "\"insite|deps|failed|$code\"; exit 0 }}\n",
        folder_expression(step.folder), quote_powershell(step.command));
  out += fmt::format("Set-Content -LiteralPath (Join-Path $state \"$name.deps\") -Value {} -Encoding ascii\n"
                     "'insite|deps|installed'\n",
                     quote_powershell(stamp));
  return out;
}

std::string in_site_start_script(const InSiteTarget& target, std::uint16_t port) {
  return in_site_script_prelude("start", target) + std::string(kStopPart) + fmt::format(R"PS(for ($i = 0; $i -lt 25; $i++) {{
  $busy = @(Get-NetTCPConnection -LocalPort {0} -State Listen -ErrorAction SilentlyContinue)
  if ($busy.Count -eq 0) {{ break }}
  Start-Sleep -Milliseconds 200
}}
if ($busy.Count -gt 0) {{ "insite|busy|$((Get-Process -Id $busy[0].OwningProcess -ErrorAction SilentlyContinue).ProcessName)"; exit 0 }}
$cmdf = Join-Path $state "$name.cmd"
[IO.File]::WriteAllText($cmdf, $stdin, [Text.Encoding]::ASCII)
$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{{ CommandLine = "cmd.exe /d /c `"$cmdf`""; CurrentDirectory = $dir }}
if ($r.ReturnValue -ne 0) {{ throw "Win32_Process.Create returned $($r.ReturnValue)" }}
[IO.File]::WriteAllText($pidf, [string]$r.ProcessId, [Text.Encoding]::ASCII)
"insite|started|$($r.ProcessId)"
)PS",
                                                                                        port);
}

std::string in_site_poll_script(const InSiteTarget& target, std::uint16_t port) {
  return in_site_script_prelude("poll", target) + fmt::format(R"PS($off = [int64]($stdin.Trim())
$alive = $false
if (Test-Path -LiteralPath $pidf) {{
  $id = 0
  if ([int]::TryParse(([string](Get-Content -LiteralPath $pidf -Raw)).Trim(), [ref]$id) -and $id -gt 0) {{
    $alive = [bool](Get-Process -Id $id -ErrorAction SilentlyContinue)
  }}
}}
$listen = $false
try {{ $c = New-Object Net.Sockets.TcpClient; try {{ $listen = $c.ConnectAsync('127.0.0.1', {0}).Wait(300) }} finally {{ $c.Close() }} }} catch {{ $listen = $false }}
$text = ''; $end = $off
if (Test-Path -LiteralPath $log) {{
  $fs = [IO.File]::Open($log, 'Open', 'Read', 'ReadWrite, Delete')
  try {{
    if ($off -gt $fs.Length) {{ $off = 0; $end = 0 }}
    [void]$fs.Seek($off, 'Begin')
    $buf = New-Object byte[] 65536
    $n = 0
    while ($n -lt $buf.Length) {{ $k = $fs.Read($buf, $n, $buf.Length - $n); if ($k -le 0) {{ break }}; $n += $k }}
    $take = 0
    if ($n -gt 0) {{ $take = [Array]::LastIndexOf($buf, [byte]10, $n - 1) + 1 }}
    if ($take -eq 0 -and $n -eq $buf.Length) {{ $take = $n }}
    $end = $off + $take
    $text = $utf8.GetString($buf, 0, $take)
  }} finally {{ $fs.Close() }}
}}
"insite|poll|$alive|$listen|$end"
foreach ($l in ($text -split "\r?\n")) {{ if ($l) {{ "insite|log|$l" }} }}
)PS",
                                                              port);
}

std::string in_site_stop_script(const InSiteTarget& target) {
  return in_site_script_prelude("stop", target) + std::string(kStopPart) + "'insite|stop|done'\n";
}

std::string in_site_delete_script(const InSiteTarget& target) {
  return in_site_script_prelude("delete", target) + R"PS($root = [IO.Path]::GetFullPath($dir).TrimEnd('\') + '\'
foreach ($line in ([string]$stdin -split "`n")) {
  $rel = $line.Trim()
  if (-not $rel) { continue }
  $full = [IO.Path]::GetFullPath([IO.Path]::Combine($root, $rel))
  if (-not $full.StartsWith($root, [StringComparison]::OrdinalIgnoreCase)) { throw "refused: $rel is outside the service's folder" }
  if (Test-Path -LiteralPath $full -PathType Leaf) { Remove-Item -LiteralPath $full -Force; "insite|deleted|$rel" }
}
)PS";
}

}  // namespace tavrel::in_site
