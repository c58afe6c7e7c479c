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
New-Item -ItemType Directory -Force -Path 'C:\ov' | Out-Null
Set-Content -LiteralPath 'C:\ov\host.yaml' -Value ([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('aG9zdDogREVWLVBDMQpmbGVldDogbGFiCg=='))) -Encoding utf8
$robot = Get-Content -Raw -LiteralPath 'C:\tavrel\in\enrollment.json' | ConvertFrom-Json
Remove-Item -Force -LiteralPath 'C:\tavrel\in\enrollment.json'
# Values on standard input (ov host credentials set <key>), never on a command line
Invoke-Native 'ov host credentials set enrollment_user' { $robot.username | & $ov host credentials set enrollment_user -c 'C:\ov\host.yaml' } | Out-Null
Invoke-Native 'ov host credentials set enrollment_password' { $robot.password | & $ov host credentials set enrollment_password -c 'C:\ov\host.yaml' } | Out-Null
$key = Invoke-Native 'ov host key' { & $ov host key -c 'C:\ov\host.yaml' }
Invoke-Native 'ov host enroll' { & $ov host enroll -c 'C:\ov\host.yaml' } | Out-Null
$key
