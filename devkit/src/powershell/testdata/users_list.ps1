$ErrorActionPreference = 'Stop'
$query = Join-Path $env:TEMP ('users-' + [guid]::NewGuid() + '.sql')
[IO.File]::WriteAllText($query, 'SET NOCOUNT ON; ' + [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('U0VMRUNUIGxvZ2luLCBDQVNUKGFjdGl2ZSBBUyBpbnQpLCByb2xlcyBGUk9NIGRiby5Vc2Vycw==')))
try {
    Invoke-Native 'listing the users failed (sqlcmd)' { & sqlcmd.exe -S localhost -E -b -h -1 -W -s '|' -d 'Site' -i $query }
} finally { Remove-Item -Force -LiteralPath $query -ErrorAction SilentlyContinue }
