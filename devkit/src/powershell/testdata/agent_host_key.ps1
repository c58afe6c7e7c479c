$ErrorActionPreference = 'Stop'
$yaml = 'C:\ov\host.yaml'
$key = Join-Path $env:ProgramData 'Ovantis Labs\OV\host\host.key'
$line = if (Test-Path -LiteralPath $yaml) { Select-String -LiteralPath $yaml -Pattern '^host:\s*(\S+)' | Select-Object -First 1 }
if ($line -and (Test-Path -LiteralPath $key)) { $line.Matches[0].Groups[1].Value } else { 'none' }
