$pp = @(netsh interface portproxy show all | Where-Object { $_ -match '^\s*\S+\s+22\s+\S+\s+\d+\s*$' })
if ($pp.Count -gt 0) { [Console]::Error.WriteLine('Port 22 is forwarded by a netsh interface portproxy rule; remove it with "netsh interface portproxy delete ..." and retry.'); exit 1 }
$dir = 'C:\ProgramData\tavrel\support'
$statefile = Join-Path $dir 'state.json'
$held = if (Test-Path -LiteralPath $statefile) { (Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json).person } else { $null }
if ($held -and $held -ne 'alice') { [Console]::Error.WriteLine('the account ' + $held + ' holds this PC''s support access: remote support is not opened'); exit 1 }
New-Item -ItemType Directory -Force -Path $dir | Out-Null
icacls $dir /inheritance:r /grant '*S-1-5-32-544:(OI)(CI)F' '*S-1-5-18:(OI)(CI)F' 'alice:(OI)(CI)RX' | Out-Null
$prev = if (Test-Path -LiteralPath $statefile) { Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json } else { $null }
$opened = $false
try {
$cap = Get-WindowsCapability -Online -Name 'OpenSSH.Server~~~~0.0.1.0'
$had = $cap.State -eq 'Installed'
if (-not $had) { Add-WindowsCapability -Online -Name 'OpenSSH.Server~~~~0.0.1.0' | Out-Null }
if ((Get-Service sshd).Status -eq 'StopPending') { try { (Get-Service sshd).WaitForStatus('Stopped', [TimeSpan]::FromSeconds(15)) } catch { } }
$svc = Get-Service sshd
$builtin = Get-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue
$state = [ordered]@{
  id = 's-42_a'; opened_at = 1700000000; expires_at = 1700003600
  start_type = if ($prev) { $prev.start_type } elseif ($had) { [string]$svc.StartType } else { 'Disabled' }
  status = if ($prev) { $prev.status } elseif ($had) { [string]$svc.Status } else { 'Stopped' }
  builtin_rule = if ($prev) { $prev.builtin_rule } elseif ($builtin) { [string]$builtin.Enabled } else { '' }
  person = if ($prev -and $prev.person) { $prev.person } else { 'alice' }
  ips = @(@(if ($prev) { $prev.ips }) + @('10.229.0.7','10.229.1.0/24') | Where-Object { $_ } | Select-Object -Unique)
}
$state | ConvertTo-Json | Set-Content -LiteralPath $statefile -Encoding utf8
if ($builtin) { Disable-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' }
Set-Service sshd -StartupType Manual
Start-Service sshd
$deadline = (Get-Date).AddSeconds(15)
while ($true) {
  $sshPid = [int](Get-CimInstance Win32_Service -Filter "Name='sshd'").ProcessId
  $owners = @(Get-NetTCPConnection -LocalPort 22 -State Listen -ErrorAction SilentlyContinue | ForEach-Object { [int]$_.OwningProcess } | Sort-Object -Unique)
  $others = @($owners | Where-Object { $_ -ne $sshPid })
  if ($sshPid -ne 0 -and ($owners -contains $sshPid -or $others.Count -gt 0)) { break }
  if ((Get-Date) -ge $deadline) { break }
  Start-Sleep -Milliseconds 500
}
if ($others.Count -gt 0) {
  $names = ($others | ForEach-Object { $p = Get-Process -Id $_ -ErrorAction SilentlyContinue; if ($p) { '{0} (PID {1})' -f $p.ProcessName, $_ } else { 'PID {0}' -f $_ } }) -join ', '
  $hint = if ($names -match 'wsl|vmmem') { ' Run "wsl --shutdown" and retry.' } else { ' Stop it and retry.' }
  [Console]::Error.WriteLine('Port 22 is in use by ' + $names + ' instead of Windows sshd.' + $hint)
  exit 1
}
if ($sshPid -eq 0 -or -not ($owners -contains $sshPid)) {
  [Console]::Error.WriteLine('Windows sshd (PID ' + $sshPid + ') is not listening on TCP port 22; check sshd_config and OpenSSH/Operational event log and retry.')
  exit 1
}
Remove-NetFirewallRule -Name 'TavrelSupport' -ErrorAction SilentlyContinue
New-NetFirewallRule -Name 'TavrelSupport' -DisplayName 'Tavrel support' -Direction Inbound -Protocol TCP -LocalPort 22 -Action Allow -Profile Any -InterfaceAlias 'wt0' -RemoteAddress @('10.229.0.7','10.229.1.0/24') | Out-Null
Set-Content -LiteralPath (Join-Path $dir 'close.ps1') -Encoding utf8 -Value @'
$dir = 'C:\ProgramData\tavrel\support'
function Test-TavrelSource([string]$address, [string]$source) {
  $parts = $source -split '/'
  $bits = if ($parts.Count -gt 1) { [int]$parts[1] } else { 32 }
  try { $ip = [Net.IPAddress]::Parse($address); if ($ip.IsIPv4MappedToIPv6) { $ip = $ip.MapToIPv4() }; $a = $ip.GetAddressBytes(); $n = [Net.IPAddress]::Parse($parts[0]).GetAddressBytes() } catch { return $false }
  if ($a.Length -ne 4 -or $n.Length -ne 4) { return $false }
  for ($i = 0; $i -lt 4; $i++) { $m = if ($bits -ge 8) { 255 } elseif ($bits -le 0) { 0 } else { (0xFF -shl (8 - $bits)) -band 0xFF }; if (($a[$i] -band $m) -ne ($n[$i] -band $m)) { return $false }; $bits -= 8 }
  return $true
}
$statefile = Join-Path $dir 'state.json'
$held = if (Test-Path -LiteralPath $statefile) { (Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json).person } else { $null }
if ($held -and $held -ne 'alice') { [Console]::Error.WriteLine('the account ' + $held + ' holds this PC''s support access: remote support is not closed'); exit 1 }
foreach ($f in @('/home/alice/.ssh/authorized_keys', (Join-Path $env:ProgramData 'ssh\administrators_authorized_keys'))) {
  if (-not (Test-Path -LiteralPath $f)) { continue }
  try { $fs = [IO.File]::Open($f, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None) } catch { continue }
  try {
    $linked = $false; $p = $f
    while ($p) { $item = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; if (-not $item -or ($item.Attributes -band [IO.FileAttributes]::ReparsePoint)) { $linked = $true }; $p = Split-Path -Parent $p }
    if ($linked) { Write-Output ($f + ' is a link: its support key lines are left as they are') } else {
      $bytes = New-Object byte[] $fs.Length; $n = 0
      while ($n -lt $bytes.Length) { $r = $fs.Read($bytes, $n, $bytes.Length - $n); if ($r -le 0) { break }; $n += $r }
      $enc = New-Object Text.UTF8Encoding $false; $skip = 0
      if ($n -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) { $enc = New-Object Text.UTF8Encoding $true; $skip = 3 }
      elseif ($n -ge 2 -and $bytes[0] -eq 0xFF -and $bytes[1] -eq 0xFE) { $enc = New-Object Text.UnicodeEncoding $false, $true; $skip = 2 }
      elseif ($n -ge 2 -and $bytes[0] -eq 0xFE -and $bytes[1] -eq 0xFF) { $enc = New-Object Text.UnicodeEncoding $true, $true; $skip = 2 }
      $text = $enc.GetString($bytes, $skip, $n - $skip)
      $nl = if ($text.Contains("`r`n")) { "`r`n" } else { "`n" }
      $kept = @($text -split "`r?`n" | Where-Object { $_ -notmatch 'tavrel-support:' })
      [byte[]]$out = $enc.GetPreamble() + $enc.GetBytes($kept -join $nl)
      $fs.Position = 0; $fs.Write($out, 0, $out.Length); $fs.SetLength($out.Length)
    }
  } finally { $fs.Dispose() }
}
Remove-NetFirewallRule -Name 'TavrelSupport' -ErrorAction SilentlyContinue
if (Test-Path -LiteralPath $statefile) {
  $s = Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json
  $ips = @($s.ips)
  Get-NetTCPConnection -LocalPort 22 -State Established -ErrorAction SilentlyContinue | Where-Object { $c = $_; @($ips | Where-Object { Test-TavrelSource $c.RemoteAddress $_ }).Count -gt 0 } | ForEach-Object { Stop-Process -Id $_.OwningProcess -Force -ErrorAction SilentlyContinue }
  try { Get-WinEvent -FilterHashtable @{ LogName = 'OpenSSH/Operational'; StartTime = [DateTimeOffset]::FromUnixTimeSeconds([int64]$s.opened_at).LocalDateTime } -ErrorAction Stop | Sort-Object TimeCreated | ForEach-Object { '{0} {1}' -f ([DateTimeOffset]$_.TimeCreated).ToUnixTimeSeconds(), ($_.Message -replace '\s+', ' ') } | Set-Content -LiteralPath (Join-Path $dir ('audit-' + $s.id + '.log')) -Encoding utf8 } catch { }
  if ($s.builtin_rule -eq 'True') { Enable-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue }
  if ($s.status -ne 'Running') {
    Stop-Service sshd -Force -ErrorAction SilentlyContinue
    try { (Get-Service sshd).WaitForStatus('Stopped', [TimeSpan]::FromSeconds(15)) } catch { }
    Get-Process sshd, sshd-session -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
  }
  Set-Service sshd -StartupType $s.start_type -ErrorAction SilentlyContinue
  Remove-Item -LiteralPath $statefile -Force
}
Unregister-ScheduledTask -TaskName 'Tavrel support close' -TaskPath '\Tavrel\' -Confirm:$false -ErrorAction SilentlyContinue
'@
Unregister-ScheduledTask -TaskName 'Tavrel support close' -TaskPath '\Tavrel\' -Confirm:$false -ErrorAction SilentlyContinue
$at = [DateTimeOffset]::FromUnixTimeSeconds(1700003600).LocalDateTime
$action = New-ScheduledTaskAction -Execute 'powershell.exe' -Argument ('-NoProfile -NonInteractive -ExecutionPolicy Bypass -File "' + (Join-Path $dir 'close.ps1') + '"')
$principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
$settings = New-ScheduledTaskSettingsSet -StartWhenAvailable -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries
Register-ScheduledTask -TaskName 'Tavrel support close' -TaskPath '\Tavrel\' -Trigger (New-ScheduledTaskTrigger -Once -At $at) -Action $action -Principal $principal -Settings $settings -Force | Out-Null
$opened = $true
} finally {
if (-not $opened) {
$ErrorActionPreference = 'Continue'
$dir = 'C:\ProgramData\tavrel\support'
function Test-TavrelSource([string]$address, [string]$source) {
  $parts = $source -split '/'
  $bits = if ($parts.Count -gt 1) { [int]$parts[1] } else { 32 }
  try { $ip = [Net.IPAddress]::Parse($address); if ($ip.IsIPv4MappedToIPv6) { $ip = $ip.MapToIPv4() }; $a = $ip.GetAddressBytes(); $n = [Net.IPAddress]::Parse($parts[0]).GetAddressBytes() } catch { return $false }
  if ($a.Length -ne 4 -or $n.Length -ne 4) { return $false }
  for ($i = 0; $i -lt 4; $i++) { $m = if ($bits -ge 8) { 255 } elseif ($bits -le 0) { 0 } else { (0xFF -shl (8 - $bits)) -band 0xFF }; if (($a[$i] -band $m) -ne ($n[$i] -band $m)) { return $false }; $bits -= 8 }
  return $true
}
$statefile = Join-Path $dir 'state.json'
$held = if (Test-Path -LiteralPath $statefile) { (Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json).person } else { $null }
if ($held -and $held -ne 'alice') { [Console]::Error.WriteLine('the account ' + $held + ' holds this PC''s support access: remote support is not closed'); exit 1 }
foreach ($f in @('/home/alice/.ssh/authorized_keys', (Join-Path $env:ProgramData 'ssh\administrators_authorized_keys'))) {
  if (-not (Test-Path -LiteralPath $f)) { continue }
  try { $fs = [IO.File]::Open($f, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None) } catch { continue }
  try {
    $linked = $false; $p = $f
    while ($p) { $item = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; if (-not $item -or ($item.Attributes -band [IO.FileAttributes]::ReparsePoint)) { $linked = $true }; $p = Split-Path -Parent $p }
    if ($linked) { Write-Output ($f + ' is a link: its support key lines are left as they are') } else {
      $bytes = New-Object byte[] $fs.Length; $n = 0
      while ($n -lt $bytes.Length) { $r = $fs.Read($bytes, $n, $bytes.Length - $n); if ($r -le 0) { break }; $n += $r }
      $enc = New-Object Text.UTF8Encoding $false; $skip = 0
      if ($n -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) { $enc = New-Object Text.UTF8Encoding $true; $skip = 3 }
      elseif ($n -ge 2 -and $bytes[0] -eq 0xFF -and $bytes[1] -eq 0xFE) { $enc = New-Object Text.UnicodeEncoding $false, $true; $skip = 2 }
      elseif ($n -ge 2 -and $bytes[0] -eq 0xFE -and $bytes[1] -eq 0xFF) { $enc = New-Object Text.UnicodeEncoding $true, $true; $skip = 2 }
      $text = $enc.GetString($bytes, $skip, $n - $skip)
      $nl = if ($text.Contains("`r`n")) { "`r`n" } else { "`n" }
      $kept = @($text -split "`r?`n" | Where-Object { $_ -notmatch 'tavrel-support:' })
      [byte[]]$out = $enc.GetPreamble() + $enc.GetBytes($kept -join $nl)
      $fs.Position = 0; $fs.Write($out, 0, $out.Length); $fs.SetLength($out.Length)
    }
  } finally { $fs.Dispose() }
}
Remove-NetFirewallRule -Name 'TavrelSupport' -ErrorAction SilentlyContinue
if (Test-Path -LiteralPath $statefile) {
  $s = Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json
  $ips = @($s.ips)
  Get-NetTCPConnection -LocalPort 22 -State Established -ErrorAction SilentlyContinue | Where-Object { $c = $_; @($ips | Where-Object { Test-TavrelSource $c.RemoteAddress $_ }).Count -gt 0 } | ForEach-Object { Stop-Process -Id $_.OwningProcess -Force -ErrorAction SilentlyContinue }
  try { Get-WinEvent -FilterHashtable @{ LogName = 'OpenSSH/Operational'; StartTime = [DateTimeOffset]::FromUnixTimeSeconds([int64]$s.opened_at).LocalDateTime } -ErrorAction Stop | Sort-Object TimeCreated | ForEach-Object { '{0} {1}' -f ([DateTimeOffset]$_.TimeCreated).ToUnixTimeSeconds(), ($_.Message -replace '\s+', ' ') } | Set-Content -LiteralPath (Join-Path $dir ('audit-' + $s.id + '.log')) -Encoding utf8 } catch { }
  if ($s.builtin_rule -eq 'True') { Enable-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue }
  if ($s.status -ne 'Running') {
    Stop-Service sshd -Force -ErrorAction SilentlyContinue
    try { (Get-Service sshd).WaitForStatus('Stopped', [TimeSpan]::FromSeconds(15)) } catch { }
    Get-Process sshd, sshd-session -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
  }
  Set-Service sshd -StartupType $s.start_type -ErrorAction SilentlyContinue
  Remove-Item -LiteralPath $statefile -Force
}
Unregister-ScheduledTask -TaskName 'Tavrel support close' -TaskPath '\Tavrel\' -Confirm:$false -ErrorAction SilentlyContinue
}
}
