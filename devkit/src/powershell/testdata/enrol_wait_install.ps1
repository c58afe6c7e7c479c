$ErrorActionPreference = 'Stop'
function Invoke-Native([string]$What, [scriptblock]$Run) {
    $ErrorActionPreference = 'Continue'
    $all = @(& $Run 2>&1)
    $code = $LASTEXITCODE
    if ($code -ne 0) {
        $lines = @($all | ForEach-Object { "$_".Trim() } | Where-Object { $_ -and $_ -notmatch 'password|secret|token|credential' })
        $why = @($lines | Where-Object { $_ -match 'level=ERROR|error' } | Select-Object -Last 3)
        if (-not $why) { $why = @($lines | Select-Object -Last 3) }
        throw "$What exit ${code}: $($why -join ' | ')"
    }
    $all | Where-Object { $_ -isnot [System.Management.Automation.ErrorRecord] }
}
$ov = 'C:\Program Files\Ovantis Labs\OV\ov.exe'
Set-Content -LiteralPath 'C:\ov\host.yaml' -Value ([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('aG9zdDogREVWLVBDMQpmbGVldDogbGFiCg=='))) -Encoding utf8
Invoke-Native 'ov host enroll --wait' { & $ov host enroll -c 'C:\ov\host.yaml' --wait 15m } | Out-Null
$hostLine = Get-Content -LiteralPath 'C:\ov\host.yaml' | Where-Object { $_ -match '^host:\s*\S+' } | Select-Object -First 1
$name = ($hostLine -replace '^host:\s*', '').Trim().Split()[0]
$deployments = Join-Path $env:ProgramData 'Ovantis Labs\OV\deployments'
Get-ChildItem -LiteralPath $deployments -Directory -Filter 'agent-*' -ErrorAction SilentlyContinue | ForEach-Object {
    $own = Join-Path $_.FullName ($name + '.json')
    if (-not (Test-Path -LiteralPath $own)) {
        $newest = Get-ChildItem -LiteralPath $_.FullName -File -Filter '*.json' | Sort-Object LastWriteTimeUtc -Descending | Select-Object -First 1
        if ($newest) { Copy-Item -LiteralPath $newest.FullName -Destination $own }
    }
}
Invoke-Native 'ov host install' { & $ov host install -c 'C:\ov\host.yaml' --format json }
