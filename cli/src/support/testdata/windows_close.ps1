$dir = 'C:\ProgramData\tavrel\support'
$statefile = Join-Path $dir 'state.json'
foreach ($f in @('C:\Users\o''neil\.ssh\authorized_keys', (Join-Path $env:ProgramData 'ssh\administrators_authorized_keys'))) {
  if ((Test-Path $f) -and ((Get-Item -LiteralPath $f -Force).Attributes -band [IO.FileAttributes]::ReparsePoint)) { Write-Output ($f + ' is a link: its support key lines are left as they are') } elseif (Test-Path $f) { $kept = @(Get-Content $f | Where-Object { $_ -notmatch 'tavrel-support:' }); Set-Content -Path $f -Value $kept -Encoding ascii }
}
Remove-NetFirewallRule -Name 'TavrelSupport' -ErrorAction SilentlyContinue
if (Test-Path $statefile) {
  $s = Get-Content -Raw $statefile | ConvertFrom-Json
  try { Get-WinEvent -FilterHashtable @{ LogName = 'OpenSSH/Operational'; StartTime = [DateTimeOffset]::FromUnixTimeSeconds([int64]$s.opened_at).LocalDateTime } -ErrorAction Stop | Sort-Object TimeCreated | ForEach-Object { '{0} {1}' -f ([DateTimeOffset]$_.TimeCreated).ToUnixTimeSeconds(), ($_.Message -replace '\s+', ' ') } | Set-Content -Path (Join-Path $dir ('audit-' + $s.id + '.log')) -Encoding utf8 } catch { }
  if ($s.builtin_rule -eq 'True') { Enable-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue }
  if ($s.status -ne 'Running') {
    Stop-Service sshd -Force -ErrorAction SilentlyContinue
    try { (Get-Service sshd).WaitForStatus('Stopped', [TimeSpan]::FromSeconds(15)) } catch { }
    Get-Process sshd, sshd-session -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
  }
  Set-Service sshd -StartupType $s.start_type -ErrorAction SilentlyContinue
  Remove-Item $statefile -Force
}
Unregister-ScheduledTask -TaskName 'Tavrel support close' -TaskPath '\Tavrel\' -Confirm:$false -ErrorAction SilentlyContinue
