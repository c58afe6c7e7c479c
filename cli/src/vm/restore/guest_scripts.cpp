// The PowerShell scripts of `vm restore` that run in the guest. Every value they carry is a
// PowerShell single-quoted literal or arrives on standard input; inside SQL, names are bracket
// identifiers (Ident, "]" doubled) and values N'' literals (Lit, "'" doubled).

#include "cli/src/vm/restore/restore_guest.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::vm_restore {

using powershell::quote_powershell;

namespace {
constexpr std::string_view kJobDir = "C:\\ProgramData\\tavrel\\restore-job";
}

// Leaves $cn created but closed, so the script that follows must open it before calling Rows. Rows
// first moves the connection back to master, because an earlier statement may have left it inside
// a user database, where it would itself be a session in the database about to be restored.
std::string sql_prelude() {
  // A CommandTimeout of 0 means no limit, as reading a large backup can outlast the default. The
  // reader is closed even when loading fails, since the connection cannot run another command
  // while it is open. The comma in "return ,$t" keeps PowerShell from unrolling the table into
  // loose rows; callers rely on its .Rows.
  return R"PS($cn = New-Object System.Data.SqlClient.SqlConnection 'Server=localhost;Integrated Security=SSPI;Connect Timeout=30;Application Name=tavrel-vm-restore'
)PS" + std::string(powershell::kSqlQuotingFunctions) + R"PS(function Rows([string]$sql) {
  if ($cn.State -eq 'Open' -and $cn.Database -ne 'master') { $cn.ChangeDatabase('master') }
  $c = $cn.CreateCommand(); $c.CommandText = $sql; $c.CommandTimeout = 0
  $t = New-Object System.Data.DataTable
  $r = $c.ExecuteReader()
  try { $t.Load($r) } finally { $r.Close() }
  return ,$t
}
)PS";
}

// Takes JSON on $stdin with an `items` list and prints one line holding the server, its user
// databases and an answer per item. A backup that cannot be read gets `error` and `message` in its
// own entry and the loop goes on, while a failure outside the loop, such as the connection, ends
// the script without an answer. A zip entry is extracted only when its .bak is not there yet, so a
// second run reuses the first one's file.
std::string inspect_script() {
  // File sizes are counted in 8192-byte pages: 12800 pages give 104857600 bytes. The cast to
  // bigint comes before the sum, since int would overflow. Ids up to 4 are the system databases. A
  // file can hold several backup sets, and the last full one (BackupType 1) wins: full,
  // differential, full gives position 3. The file list is read only if the backup's major version
  // is no newer than the server's, because an older server cannot restore it; otherwise `bytes` is
  // absent.
  return R"PS($ErrorActionPreference = 'Stop'
$in = $stdin | ConvertFrom-Json
Add-Type -AssemblyName System.IO.Compression.FileSystem
$cn.Open()
try {
  $s = (Rows "SELECT CAST(SERVERPROPERTY('ProductMajorVersion') AS int) AS major, CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(64)) AS version, CAST(SERVERPROPERTY('EngineEdition') AS int) AS engine, CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000)) AS data").Rows[0]
  $dbs = @(foreach ($d in (Rows 'SELECT d.name, CAST(ISNULL((SELECT SUM(CAST(f.size AS bigint)) FROM sys.master_files f WHERE f.database_id = d.database_id), 0) * 8192 AS bigint) AS bytes FROM sys.databases d WHERE d.database_id > 4').Rows) { [ordered]@{ name = [string]$d.name; bytes = [int64]$d.bytes } })
  $drive = (Split-Path -Qualifier ([string]$s.data)).TrimEnd(':')
  $free = [int64](Get-PSDrive -Name $drive).Free
  $items = @()
  foreach ($it in @($in.items)) {
    $o = [ordered]@{ file = [string]$it.file; bak = [string]$it.bak }
    try {
      if ($it.entry -and -not (Test-Path -LiteralPath ([string]$it.bak))) {
        $z = [System.IO.Compression.ZipFile]::OpenRead([string]$it.copy)
        try {
          $e = $z.GetEntry([string]$it.entry)
          if (-not $e) { throw "the archive has no $($it.entry)" }
          [System.IO.Compression.ZipFileExtensions]::ExtractToFile($e, [string]$it.bak, $true)
        } finally { $z.Dispose() }
      }
      $lit = Lit ([string]$it.bak)
      $full = @((Rows "RESTORE HEADERONLY FROM DISK = $lit").Rows | Where-Object { [int]$_.BackupType -eq 1 })
      if ($full.Count -eq 0) {
        $o.error = 'not_full'; $o.message = 'the file holds no full database backup (differential or log only)'
      } else {
        $h = $full[-1]
        $o.database = [string]$h.DatabaseName
        $o.position = [int]$h.Position
        $o.version_major = [int]$h.SoftwareVersionMajor
        $o.version = "$($h.SoftwareVersionMajor).$($h.SoftwareVersionMinor).$($h.SoftwareVersionBuild)"
        $o.finished = ([datetime]$h.BackupFinishDate).ToString('s')
        $o.server = [string]$h.ServerName
        $o.compressed = ([int]$h.Compressed -eq 1)
        if ($o.version_major -le [int]$s.major) {
          $sum = [int64]0
          foreach ($f in (Rows "RESTORE FILELISTONLY FROM DISK = $lit WITH FILE = $($o.position)").Rows) { $sum += [int64]$f.Size }
          $o.bytes = $sum
        }
      }
    } catch { $o.error = 'unreadable'; $o.message = $_.Exception.Message }
    $items += $o
  }
  $answer = [ordered]@{ server = [ordered]@{ major = [int]$s.major; version = [string]$s.version; engine = [int]$s.engine; free_bytes = $free }; databases = $dbs; items = $items }
  Write-Output ('tavrel-restore|' + (ConvertTo-Json -Compress -Depth 5 -InputObject $answer))
} finally { $cn.Close() }
)PS";
}

// RunRestore takes every undo point and writes the record before it stops a service or overwrites
// a database, so a failed backup ends the job with the data untouched. A database already in the
// record keeps its earlier point and `created` flag: restoring Shop twice still undoes to the data
// from before the first restore. RunUndo restores the point, or drops a database that a restore
// created, then removes its entry. On failure the error is stored and the services are started
// again; `finished` is set last, on success and failure alike.
std::string job_script() {
  // Point writes to a .part file and renames it, so a .bak under its final name is a completed
  // backup and is reused. Save likewise moves a temporary file over state.json, to keep
  // half-written JSON from a poll. RestoreDb names files after the target, not the backup's paths:
  // for Shop, two data files, a filestream and a log become Shop.mdf, Shop_2.ndf, Shop_fs3 and
  // Shop_log.ldf, as filestreams share the data counter. Undo passes set 1 because INIT leaves one
  // set in a point. Failures in Reanchor become warnings, since the data is already restored.
  return R"PS($dir = Split-Path -Parent $MyInvocation.MyCommand.Path
$in = Get-Content -Raw -LiteralPath (Join-Path $dir 'job.json') | ConvertFrom-Json
$statePath = Join-Path $dir 'state.json'
$state = [ordered]@{ phase = 'start'; database = $null; percent = 0; warnings = @(); error = $null; finished = $false; at = '' }
function Now { (Get-Date).ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ss') + 'Z' }
function WriteText([string]$path, [string]$text) { [System.IO.File]::WriteAllText($path, $text, (New-Object System.Text.UTF8Encoding $false)) }
function Save {
  $state.at = Now
  $tmp = $statePath + '.tmp'
  WriteText $tmp (ConvertTo-Json -Compress -Depth 4 -InputObject $state)
  Move-Item -LiteralPath $tmp -Destination $statePath -Force
}
function Phase([string]$p, $db) { $state.phase = $p; $state.database = $db; $state.percent = 0; Save }
function Warn([string]$m) { $state.warnings = @($state.warnings) + $m; Save }
$cn.add_InfoMessage({ param($sender, $e) foreach ($m in $e.Errors) { if ($m.Message -match '^\s*(\d+) percent') { $state.percent = [int]$Matches[1]; Save } } })
function Exec([string]$sql, [string]$db = 'master') {
  if ($cn.Database -ne $db) { $cn.ChangeDatabase($db) }
  $c = $cn.CreateCommand(); $c.CommandText = $sql; $c.CommandTimeout = 0
  [void]$c.ExecuteNonQuery()
}
function Services([string]$how) {
  foreach ($n in @($in.services)) {
    $s = Get-Service -Name $n -ErrorAction SilentlyContinue
    if (-not $s) { continue }
    if ($how -eq 'stop') {
      if ($s.Status -ne 'Stopped') { Stop-Service -Name $n -Force }
    } elseif ($s.Status -ne 'Running') {
      try { Start-Service -Name $n } catch { Warn "$n did not start: $($_.Exception.Message)" }
    }
  }
}
function ReadRecord {
  $m = @{}
  if (Test-Path -LiteralPath $in.record) {
    $o = Get-Content -Raw -LiteralPath $in.record | ConvertFrom-Json
    foreach ($p in $o.PSObject.Properties) { $m[$p.Name] = $p.Value }
  }
  return $m
}
function WriteRecord($m) {
  New-Item -ItemType Directory -Force -Path (Split-Path -Parent $in.record) | Out-Null
  $o = [ordered]@{}
  foreach ($k in ($m.Keys | Sort-Object)) { $o[$k] = $m[$k] }
  WriteText ([string]$in.record) (ConvertTo-Json -Depth 4 -InputObject $o)
}
function Exists([string]$db) { (Rows ('SELECT COUNT(*) AS n FROM sys.databases WHERE name = ' + (Lit $db))).Rows[0].n -gt 0 }
function Point([string]$db) {
  $file = Join-Path $in.points_dir ($db + '.bak')
  if (Test-Path -LiteralPath $file) { return $file }
  New-Item -ItemType Directory -Force -Path $in.points_dir | Out-Null
  Phase 'point' $db
  $part = $file + '.part'
  $with = 'COPY_ONLY, INIT, STATS = 5'
  if ($in.compress) { $with += ', COMPRESSION' }
  Exec ('BACKUP DATABASE ' + (Ident $db) + ' TO DISK = ' + (Lit $part) + ' WITH ' + $with)
  Move-Item -LiteralPath $part -Destination $file -Force
  return $file
}
function RestoreDb([string]$db, [string]$bak, [int]$set) {
  $files = @((Rows ('RESTORE FILELISTONLY FROM DISK = ' + (Lit $bak) + ' WITH FILE = ' + $set)).Rows)
  if ($files.Count -eq 0) { throw "RESTORE FILELISTONLY found no file in $bak" }
  $p = (Rows "SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000)) AS d, CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(4000)) AS l").Rows[0]
  $data = [string]$p.d; $log = [string]$p.l
  if (-not $log) { $log = $data }
  $moves = @(); $n = 0; $nl = 0
  foreach ($f in $files) {
    $t = [string]$f.Type
    if ($t -eq 'L') {
      $nl++
      $to = Join-Path $log $(if ($nl -eq 1) { $db + '_log.ldf' } else { $db + '_log_' + $nl + '.ldf' })
    } else {
      $n++
      $name = if ($t -eq 'S' -or $t -eq 'F') { $db + '_fs' + $n } elseif ($n -eq 1) { $db + '.mdf' } else { $db + '_' + $n + '.ndf' }
      $to = Join-Path $data $name
    }
    $moves += ('MOVE ' + (Lit ([string]$f.LogicalName)) + ' TO ' + (Lit $to))
  }
  if (Exists $db) { Exec ('ALTER DATABASE ' + (Ident $db) + ' SET SINGLE_USER WITH ROLLBACK IMMEDIATE') }
  Exec ('RESTORE DATABASE ' + (Ident $db) + ' FROM DISK = ' + (Lit $bak) + ' WITH FILE = ' + $set + ', REPLACE, RECOVERY, STATS = 2, ' + ($moves -join ', '))
  Exec ('ALTER DATABASE ' + (Ident $db) + ' SET MULTI_USER')
}
function Reanchor($t) {
  $db = [string]$t.database
  if ($t.remove_replication) {
    try { Exec ('EXEC sp_removedbreplication @dbname = ' + (Lit $db)) } catch { Warn "replication of $db was not removed: $($_.Exception.Message)" }
  }
  if ($t.fix_orphan_users) {
    try {
      Exec "DECLARE @s nvarchar(max) = N''; SELECT @s = @s + N'ALTER USER ' + QUOTENAME(dp.name) + N' WITH LOGIN = ' + QUOTENAME(dp.name) + N'; ' FROM sys.database_principals dp JOIN sys.server_principals sp ON sp.name = dp.name WHERE dp.type IN ('S', 'U', 'G') AND dp.principal_id > 4 AND dp.sid IS NOT NULL AND sp.sid <> dp.sid AND dp.name NOT IN ('dbo', 'guest', 'INFORMATION_SCHEMA', 'sys'); IF LEN(@s) > 0 EXEC sp_executesql @s;" $db
    } catch { Warn "orphan users of $db were not repaired: $($_.Exception.Message)" }
  }
}
function RunRestore {
  $rec = ReadRecord
  foreach ($t in @($in.targets)) {
    $db = [string]$t.database
    if ($rec.ContainsKey($db)) { $point = $rec[$db].point; $created = [bool]$rec[$db].created }
    elseif ($t.replaces) { $point = Point $db; $created = $false }
    else { $point = $null; $created = $true }
    $rec[$db] = [ordered]@{ file = $t.file; source = $t.source; at = (Now); header_database = $t.header_database; finished = $t.finished; point = $point; created = $created; done = $false }
    WriteRecord $rec
  }
  Phase 'stop' $null
  Services 'stop'
  foreach ($t in @($in.targets)) {
    $db = [string]$t.database
    Phase 'restore' $db
    RestoreDb $db ([string]$t.bak) ([int]$t.position)
    Phase 'reanchor' $db
    Reanchor $t
    $rec[$db].done = $true
    WriteRecord $rec
  }
  foreach ($t in @($in.targets)) {
    foreach ($f in @($t.bak, $t.copy)) { if ($f) { Remove-Item -LiteralPath ([string]$f) -Force -ErrorAction SilentlyContinue } }
  }
}
function RunUndo {
  $rec = ReadRecord
  Phase 'stop' $null
  Services 'stop'
  foreach ($t in @($in.targets)) {
    $db = [string]$t.database
    if (-not $rec.ContainsKey($db)) { Warn "$db was not restored by tavrel: left as it is"; continue }
    Phase 'undo' $db
    $e = $rec[$db]
    if ($e.point) {
      RestoreDb $db ([string]$e.point) 1
      Remove-Item -LiteralPath ([string]$e.point) -Force -ErrorAction SilentlyContinue
    } elseif ($e.created -and (Exists $db)) {
      Exec ('ALTER DATABASE ' + (Ident $db) + ' SET SINGLE_USER WITH ROLLBACK IMMEDIATE')
      Exec ('DROP DATABASE ' + (Ident $db))
    }
    $rec.Remove($db)
    WriteRecord $rec
  }
}
Save
try {
  $cn.Open()
  if ([string]$in.mode -eq 'undo') { RunUndo } else { RunRestore }
  Phase 'services' $null
  Services 'start'
} catch {
  $state.error = $_.Exception.Message
  try { Services 'start' } catch {}
} finally {
  try { $cn.Close() } catch {}
  $state.finished = $true
  Save
}
)PS";
}

// Expects JSON on $stdin with `script`, the job's full text, and `input`, which becomes job.json.
// It answers "busy" and changes no job file when the last state is unfinished and its process
// still lives. An unreadable state counts as unfinished, so the process alone decides then.
std::string job_start_script() {
  // The old state.json is deleted before the launch, or a poll could take the previous job's
  // `finished` for the new one's. Win32_Process creates the process outside the calling session,
  // so the job survives the end of the call that started it. Windows PowerShell's UTF8 encoding
  // writes a byte order mark, which lets powershell.exe read non-ASCII text in job.ps1 correctly.
  return "$ErrorActionPreference = 'Stop'\n$in = $stdin | ConvertFrom-Json\n$dir = " + quote_powershell(kJobDir) + "\n" +
         R"PS(New-Item -ItemType Directory -Force -Path $dir | Out-Null
$statePath = Join-Path $dir 'state.json'
$pidPath = Join-Path $dir 'job.pid'
if ((Test-Path -LiteralPath $statePath) -and (Test-Path -LiteralPath $pidPath)) {
  $finished = $false
  try { $finished = ((Get-Content -Raw -LiteralPath $statePath | ConvertFrom-Json).finished -eq $true) } catch {}
  $proc = $null
  try { $proc = Get-Process -Id ([int](Get-Content -Raw -LiteralPath $pidPath).Trim()) -ErrorAction SilentlyContinue } catch {}
  if (-not $finished -and $proc) { Write-Output 'tavrel-job|busy'; return }
}
Remove-Item -LiteralPath $statePath -Force -ErrorAction SilentlyContinue
Set-Content -LiteralPath (Join-Path $dir 'job.ps1') -Value ([string]$in.script) -Encoding UTF8
Set-Content -LiteralPath (Join-Path $dir 'job.json') -Value (ConvertTo-Json -Depth 6 -InputObject $in.input) -Encoding UTF8
$cmd = 'powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File "' + (Join-Path $dir 'job.ps1') + '"'
$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{ CommandLine = $cmd }
if ($r.ReturnValue -ne 0) { throw "the restore job did not start (Win32_Process $($r.ReturnValue))" }
Set-Content -LiteralPath $pidPath -Value ([string]$r.ProcessId)
Write-Output ('tavrel-job|started|' + $r.ProcessId)
)PS";
}

// Prints whether the recorded process exists and then the raw state, for example
// "tavrel-job|True|{...}". The state is "{}" between the start and the job's first Save. Both
// fields are needed: a job that was killed leaves `finished` false forever, and only the missing
// process shows it.
std::string job_state_script() {
  return "$dir = " + quote_powershell(kJobDir) + "\n" + R"PS($state = Join-Path $dir 'state.json'
$t = if (Test-Path -LiteralPath $state) { (Get-Content -Raw -LiteralPath $state).Trim() } else { '{}' }
$alive = $false
$pidPath = Join-Path $dir 'job.pid'
if (Test-Path -LiteralPath $pidPath) { $alive = [bool](Get-Process -Id ([int](Get-Content -Raw -LiteralPath $pidPath).Trim()) -ErrorAction SilentlyContinue) }
Write-Output ('tavrel-job|' + $alive + '|' + $t)
)PS";
}

// Clears the staging folder of files outside `copies`, then prints the size of `copy` and the free
// bytes of its drive. A size of -1 means the file is absent, which differs from 0 for an empty
// one. `copy` must start with a drive letter, as its first character picks the drive.
std::string stage_script(const std::vector<std::string>& copies, std::string_view copy) {
  std::vector<std::string> quoted;
  for (const auto& c : copies) quoted.push_back(quote_powershell(c));
  // A kept path also protects names that extend it after a dot: keeping a.zip spares a.zip.bak but
  // not a.zip2. Both comparisons ignore case, as Windows file names do. With no copies to keep,
  // every file directly in the folder is a candidate for removal; subfolders are not touched.
  return "$ErrorActionPreference = 'Stop'\n$dir = " + quote_powershell(kStageDir) + "\n$keep = @(" + join_texts(quoted, ", ") +
         ")\n$copy = " + quote_powershell(copy) + "\n" + R"PS(New-Item -ItemType Directory -Force -Path $dir | Out-Null
foreach ($f in @(Get-ChildItem -LiteralPath $dir -File)) {
  $p = $f.FullName; $ok = $false
  foreach ($k in $keep) { if ($p -eq $k -or $p.StartsWith($k + '.', [StringComparison]::OrdinalIgnoreCase)) { $ok = $true } }
  if (-not $ok) { Remove-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue }
}
$size = if (Test-Path -LiteralPath $copy) { (Get-Item -LiteralPath $copy).Length } else { -1 }
$free = (Get-PSDrive -Name ($copy.Substring(0, 1))).Free
Write-Output ('tavrel-stage|' + $size + '|' + $free)
)PS";
}

// The job writes its record indented over several lines, so it is parsed and compressed again to
// fit the one-line answer. No record file gives "{}". It finds the job's entries only if the job's
// input names this same path as `record`.
std::string restored_record_script() {
  return "$p = " + quote_powershell(kRecordPath) + "\n" +
         "$t = if (Test-Path -LiteralPath $p) { Get-Content -Raw -LiteralPath $p | ConvertFrom-Json | ConvertTo-Json -Compress "
         "-Depth 4 } else { '{}' }\n"
         "Write-Output ('tavrel-restored|' + $t)\n";
}

// Prints one line per name, in the order given. A service that is not installed is reported as
// "Missing" instead of being left out, so the reader can tell it from a stopped one.
std::string service_status_script(const std::vector<std::string>& services) {
  std::vector<std::string> quoted;
  for (const auto& s : services) quoted.push_back(quote_powershell(s));
  return "foreach ($svc in @(" + join_texts(quoted, ", ") + ")) {\n"
         "  $s = Get-Service -Name $svc -ErrorAction SilentlyContinue\n"
         "  if ($s) { Write-Output ('service|' + $svc + '|' + $s.Status) } else { Write-Output ('service|' + $svc + '|Missing') }\n"
         "}\n";
}

}  // namespace tavrel::vm_restore
