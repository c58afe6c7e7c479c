$ErrorActionPreference = 'Stop'
$ov = 'C:\Program Files\Ovantis Labs\OV\ov.exe'
$hostDir = Join-Path $env:ProgramData 'Ovantis Labs\OV\host'
$installerDir = Join-Path $env:ProgramData 'Ovantis Labs\OV\installer'
if ((Test-Path -LiteralPath $ov) -and (Test-Path -LiteralPath 'C:\ov\host.yaml')) {
    $ErrorActionPreference = 'Continue'
    & $ov host uninstall --purge -c 'C:\ov\host.yaml' 2>&1 | Out-Null
    $purged = $LASTEXITCODE
    $ErrorActionPreference = 'Stop'
    if ($purged -ne 0) { Write-Output "ov host uninstall --purge exit ${purged}: removing by hand" }
}
Get-Service -Name 'VUZazaRoriv', 'ZERozoShip', 'ZERozoWatch-*', 'OVUpdateAgent' -ErrorAction SilentlyContinue | ForEach-Object {
    Stop-Service $_.Name -Force -ErrorAction SilentlyContinue
    & sc.exe delete $_.Name | Out-Null
}
Remove-Item -Force -LiteralPath (Join-Path $hostDir 'host.key'), (Join-Path $hostDir 'credentials.json'), 'C:\ov\host.yaml' -ErrorAction SilentlyContinue
Remove-Item -Recurse -Force -LiteralPath (Join-Path $hostDir 'config') -ErrorAction SilentlyContinue
$patterns = 'credentials-*.json', 'trust-*.json', 'desired-state-applied*.json', 'sealed-config-*.json', 'pending-transaction.json'
Get-ChildItem -LiteralPath $installerDir -Recurse -File -ErrorAction SilentlyContinue | Where-Object { $n = $_.Name; @($patterns | Where-Object { $n -like $_ }).Count -gt 0 } | ForEach-Object { Remove-Item -Force -LiteralPath $_.FullName -ErrorAction SilentlyContinue }
if (Test-Path -LiteralPath (Join-Path $hostDir 'host.key')) { throw 'the ov host key is still there' }
Write-Output 'identity: purged'
