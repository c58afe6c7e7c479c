$ErrorActionPreference = 'Stop'
	$file = 'C:\tavrel\in\users.json'
$users = Get-Content -Raw -LiteralPath $file | ConvertFrom-Json
Remove-Item -Force -LiteralPath $file
$q = 'SET NOCOUNT ON;'
foreach ($u in $users) {
    if ($u.sha1 -notmatch '^[0-9a-f]{40}$') { throw 'users: unexpected hash' }
    $login = $u.login.Replace('''', '''''')
    $q += ' UPDATE [dbo].[Users] SET [pw_hash] = ''' + $u.sha1 + ''' WHERE [login] = N''' + $login + '''; IF @@ROWCOUNT <> 1 THROW 50000, ''a user of users.json is not in the data'', 1;'
}
$query = Join-Path $env:TEMP ('pw-' + [guid]::NewGuid() + '.sql')
Set-Content -LiteralPath $query -Encoding utf8 -Value $q
try {
    Invoke-Native 'sqlcmd' { & sqlcmd.exe -S localhost -E -b -x -d 'Site' -i $query } | Out-Null
} finally { Remove-Item -Force -LiteralPath $query -ErrorAction SilentlyContinue }
Write-Output "users: $(@($users).Count) passwords set"
