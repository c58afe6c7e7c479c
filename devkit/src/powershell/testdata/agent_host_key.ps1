$ErrorActionPreference = 'Stop'
$yaml = 'C:\ov\host.yaml'
$key = Join-Path $env:ProgramData 'Ovantis Labs\OV\host\host.key'
$line = if (Test-Path $yaml) { Get-Content $yaml | Where-Object { $_ -match '^host:\s*(\S+)' } | Select-Object -First 1 } else { $null }
if ($line -and (Test-Path $key) -and ($line -match '^host:\s*(\S+)')) { Write-Output $Matches[1] } else { Write-Output 'none' }
