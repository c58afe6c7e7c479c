$ErrorActionPreference = 'Stop'
$dir = 'C:\tavrel\observability'
New-Item -ItemType Directory -Force -Path $dir | Out-Null
$text = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('QFNFVCBPV05FUj1kZXYxDQpAU0VUIEVOVklST05NRU5UPWxhYg0KQFNFVCBIT1NUPVZNLTAxDQo='))
[IO.File]::WriteAllText("$dir\labels.conf", $text, (New-Object Text.UTF8Encoding($false)))
Get-Service fluent-bit -ErrorAction SilentlyContinue | Restart-Service
Write-Output 'observability labels.conf written'
