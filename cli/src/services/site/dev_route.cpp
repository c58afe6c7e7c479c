#include "cli/src/services/site/dev_route.hpp"

#include <cctype>
#include <charconv>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {

using nlohmann::json;
using powershell::quote_powershell;

namespace {

constexpr std::string_view kInstalledMark = "dev-site|installed|";
constexpr std::string_view kReleasedMark = "dev-site|released|";
constexpr std::string_view kTraefikMark = "dev-site-traefik|";
constexpr std::string_view kTraefikRoot = "C:\\Program Files\\Ovantis Labs\\Traefik";

std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string service_slug(std::string_view name) {
  std::string slug;
  bool dash = false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u < 0x80) && (std::isalnum(u) != 0);
    if (keep) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += static_cast<char>(std::tolower(u));
    } else {
      dash = true;
    }
  }
  return slug.empty() ? "service" : slug;
}

std::string route_file_name(std::string_view service) { return "tavrel-dev-" + service_slug(service) + ".yml"; }

std::optional<std::string> route_path_refusal(std::string_view service, const std::vector<devkit::RoutePath>& routes) {
  auto bad = [](std::string_view text) {
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '`' || c == '\\' || u < 0x20 || u == 0x7f) return true;
    }
    return false;
  };
  for (const auto& route : routes) {
    std::vector<std::string_view> texts{route.path};
    for (const auto& e : route.except) texts.push_back(e);
    for (std::string_view text : texts)
      if (bad(text))
        return "route path " + std::string(text) + " of " + std::string(service) +
               " holds a character a site route cannot carry";
  }
  return std::nullopt;
}

std::string write_service_route(std::string_view service, std::string_view site, std::string_view address,
                                std::uint16_t port, const std::vector<devkit::RoutePath>& routes) {
  const std::string base = "tavrel-dev-" + service_slug(service);
  auto router = [&](std::size_t i) { return routes.size() == 1 ? base : base + "-" + std::to_string(i); };
  std::string out = "# Managed by `tavrel dev --target site` (per-service dynamic route)\nhttp:\n  routers:\n";
  bool any_strip = false;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto& route = routes[i];
    std::string rule = "Host(`" + std::string(site) + "`) && PathPrefix(`" + route.path + "`)";
    for (const auto& e : route.except) rule += " && !PathPrefix(`" + e + "`)";
    out += "    " + router(i) + ":\n";
    out += "      rule: " + yaml_quoted(rule) + "\n";
    out += "      priority: 1000\n      entryPoints:\n        - websecure\n      tls: {}\n";
    if (route.strip_prefix) {
      any_strip = true;
      out += "      middlewares:\n        - " + router(i) + "-strip\n";
    }
    out += "      service: " + base + "\n";
  }
  if (any_strip) {
    out += "  middlewares:\n";
    for (std::size_t i = 0; i < routes.size(); ++i) {
      if (!routes[i].strip_prefix) continue;
      out += "    " + router(i) + "-strip:\n      stripPrefix:\n        prefixes:\n          - " +
             yaml_quoted(routes[i].path) + "\n";
    }
  }
  out += "  services:\n    " + base + ":\n      loadBalancer:\n        servers:\n          - url: " +
         yaml_quoted("http://" + std::string(address) + ":" + std::to_string(port)) + "\n";
  return out;
}

std::string powershell_array(const std::vector<std::string>& names) {
  std::string out = "@(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_powershell(names[i]);
  }
  return out + ")";
}

std::string prepare_traefik_folder(bool required) {
  std::string s = "$traefikRoot = " + quote_powershell(kTraefikRoot) + "\n";
  s += R"PS($staticFile = $null
foreach ($n in @('config.yaml', 'traefik.yml', 'traefik.yaml')) {
  $p = Join-Path $traefikRoot $n
  if (Test-Path -LiteralPath $p -PathType Leaf) { $staticFile = $p; break }
}
function Resolve-TraefikPath([string]$v) {
  $v = $v.Trim().Replace('/', '\')
  if ([System.IO.Path]::IsPathRooted($v)) { return $v }
  return (Join-Path $traefikRoot $v)
}
$content = $null; $dynamicDir = $null; $fileMatch = $null; $routeFile = $null
if ($staticFile) {
  $content = [System.IO.File]::ReadAllText($staticFile)
  $m = [regex]::Match($content, '(?m)^[ \t]*directory[ \t]*:[ \t]*[''"]?([^''"\r\n#]+?)[''"]?[ \t]*(#.*)?\r?$')
  if ($m.Success) { $dynamicDir = Resolve-TraefikPath $m.Groups[1].Value }
  else {
    $f = [regex]::Match($content, '(?m)^([ \t]*)filename[ \t]*:[ \t]*[''"]?([^''"\r\n#]+?)[''"]?[ \t]*(#.*)?\r?$')
    if ($f.Success) { $fileMatch = $f; $routeFile = Resolve-TraefikPath $f.Groups[2].Value }
  }
}
$routesDir = if ($dynamicDir) { $dynamicDir } else { Join-Path $traefikRoot 'dynamic' }
)PS";
  if (required)
    s += "if (-not $dynamicDir) { throw 'Traefik in the VM watches no dynamic folder' }\n"
         "if (-not (Test-Path -LiteralPath $dynamicDir -PathType Container)) { New-Item -ItemType Directory -Path "
         "$dynamicDir -Force | Out-Null }\n";
  return s;
}

std::string install_route_script(std::string_view service, std::string_view body,
                                 const std::vector<std::string>& replaced) {
  std::string s = "$ErrorActionPreference = 'Stop'\n" + prepare_traefik_folder(true);
  s += "$target = Join-Path $dynamicDir " + quote_powershell(route_file_name(service)) + "\n";
  s += "$replaced = " + powershell_array(replaced) + "\n";
  s += "$body = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String(" +
       quote_powershell(base64_encode(body)) + "))\n";
  s += R"PS($record = @()
if (Test-Path -LiteralPath $target -PathType Leaf) {
  $m = [regex]::Match([System.IO.File]::ReadAllText($target), '(?m)^# tavrel-stopped: (.*)$')
  if ($m.Success) { $record = @($m.Groups[1].Value.Trim().Split(',') | ForEach-Object { $_.Trim() } | Where-Object { $_ }) }
}
$toStop = @()
foreach ($name in $replaced) {
  $svc = Get-Service -Name $name -ErrorAction SilentlyContinue
  if ($svc -and [string]$svc.Status -ne 'Stopped') { $toStop += $name }
}
$new = @()
foreach ($name in @($record + $toStop)) { if ($new -notcontains $name) { $new += $name } }
$staged = $target + '.tavrel-new'
[System.IO.File]::WriteAllText($staged, '# tavrel-stopped: ' + ($new -join ',') + "`n" + $body, (New-Object System.Text.UTF8Encoding($false)))
if (Test-Path -LiteralPath $target -PathType Leaf) { [System.IO.File]::Replace($staged, $target, $null) }
else { [System.IO.Directory]::Move($staged, $target) }
foreach ($name in $toStop) { Stop-Service -Name $name -Force }
Write-Output ('dev-site|installed|' + $target + '|' + ($toStop -join ','))
)PS";
  return s;
}

std::optional<MarkerLine> find_marker_line(const GuestAnswer& output, std::string_view marker) {
  auto line = GuestReader::first_marked_line(output, marker);
  if (!line) return std::nullopt;
  if (auto parts = GuestReader::split(*line, '|')) return MarkerLine{std::move(parts->first), std::move(parts->second)};
  return MarkerLine{std::move(*line), GuestText()};
}

std::expected<RouteInstalled, std::string> read_route_installed(const GuestAnswer& output) {
  auto line = find_marker_line(output, kInstalledMark);
  if (!line) return std::unexpected("the VM did not confirm installing the Traefik dynamic route");
  return RouteInstalled{line->value, GuestReader::list(line->detail, ',')};
}

std::string route_release_script(std::string_view service) {
  std::string s = "$ErrorActionPreference = 'Stop'\n" + prepare_traefik_folder(false);
  s += "$target = Join-Path $routesDir " + quote_powershell(route_file_name(service)) + "\n";
  s += R"PS($removed = 'false'
$started = @()
if (Test-Path -LiteralPath $target -PathType Leaf) {
  $m = [regex]::Match([System.IO.File]::ReadAllText($target), '(?m)^# tavrel-stopped: (.*)$')
  if ($m.Success) {
    foreach ($name in @($m.Groups[1].Value.Trim().Split(',') | Where-Object { $_ })) {
      $svc = Get-Service -Name $name -ErrorAction SilentlyContinue
      if ($svc -and [string]$svc.Status -ne 'Running') { Start-Service -Name $name; $started += $name }
    }
  }
  Remove-Item -LiteralPath $target -Force
  $removed = 'true'
}
Write-Output ('dev-site|released|' + $removed + '|' + ($started -join ','))
)PS";
  return s;
}

GuestRecord route_release_record(const RouteReleaseOutcome& outcome) {
  GuestRecord record;
  record.set_own("removed", outcome.removed);
  record.set("started_services", outcome.started);
  return record;
}

std::expected<RouteReleaseOutcome, std::string> parse_route_release_output(const GuestAnswer& output) {
  auto line = find_marker_line(output, kReleasedMark);
  if (!line) return std::unexpected("the VM did not confirm releasing the Traefik dynamic route");
  return RouteReleaseOutcome{GuestReader::same_word(line->value, "true"), GuestReader::list(line->detail, ',')};
}

std::string traefik_change_script(bool apply) {
  std::string s = "$ErrorActionPreference = 'Stop'\n" + prepare_traefik_folder(false);
  s += std::string("$apply = ") + (apply ? "$true" : "$false") + "\n";
  s += R"PS($mark = 'dev-site-traefik|'
if ($dynamicDir) {
  if (-not (Test-Path -LiteralPath $dynamicDir -PathType Container)) { New-Item -ItemType Directory -Path $dynamicDir -Force | Out-Null }
  $state = 'ready'
  $fleetRoutes = Join-Path $traefikRoot 'routes.yaml'
  if ((Test-Path -LiteralPath (Join-Path $traefikRoot 'config.yaml.tavrel-dev-backup') -PathType Leaf) -and (Test-Path -LiteralPath $fleetRoutes -PathType Leaf)) {
    $copy = Join-Path $dynamicDir 'routes.yaml'
    if (-not (Test-Path -LiteralPath $copy -PathType Leaf) -or ([System.IO.File]::ReadAllText($copy) -cne [System.IO.File]::ReadAllText($fleetRoutes))) {
      Copy-Item -LiteralPath $fleetRoutes -Destination $copy -Force
      $state = 'synced'
    }
  }
  Write-Output ($mark + $state + '|' + $dynamicDir); return
}
if (-not $fileMatch) { Write-Output ($mark + 'absent|Traefik in the VM has no file provider to extend (no static configuration in ' + $traefikRoot + ' names one)'); return }
if (-not (Test-Path -LiteralPath $routeFile -PathType Leaf)) { Write-Output ($mark + "absent|Traefik's route file " + $routeFile + ' is missing in the VM'); return }
$needle = ($traefikRoot + '\').ToLowerInvariant()
$services = @(Get-CimInstance Win32_Service | Where-Object { $_.PathName -and ([string]$_.PathName).ToLowerInvariant().Contains($needle) })
if ($services.Count -eq 0) { Write-Output ($mark + 'absent|no service runs Traefik from ' + $traefikRoot); return }
if (-not $apply) { Write-Output ($mark + 'needed|' + $routeFile); return }
$port = 80
$a = [regex]::Match($content, '(?m)^[ \t]*address[ \t]*:[^\r\n]*')
if ($a.Success) { $d = [regex]::Match($a.Value.Substring($a.Value.IndexOf(':') + 1), ':(\d+)'); if ($d.Success) { $port = [int]$d.Groups[1].Value } }
$hasPing = [regex]::IsMatch($content, '(?m)^ping[ \t]*:')
function Get-Status([string]$path) {
  try {
    $req = [System.Net.HttpWebRequest]::Create('http://127.0.0.1:' + $port + $path)
    $req.AllowAutoRedirect = $false; $req.Timeout = 5000
    $res = $req.GetResponse(); $code = [int]$res.StatusCode; $res.Close(); return $code
  } catch [System.Net.WebException] {
    if ($_.Exception.Response) { return [int]$_.Exception.Response.StatusCode }
    return 0
  }
}
$before = Get-Status '/'
function Test-AsBefore { ((-not $hasPing) -or ((Get-Status '/ping') -eq 200)) -and ((Get-Status '/') -eq $before) }
function Wait-AsBefore { for ($i = 0; $i -lt 30; $i++) { if (Test-AsBefore) { return $true }; Start-Sleep -Seconds 1 }; return $false }
if ($before -eq 0 -or -not (Test-AsBefore)) { Write-Output ($mark + 'failed|the site does not answer in the VM before the change: nothing was changed'); return }
$backup = Join-Path $traefikRoot 'config.yaml.tavrel-dev-backup'
Copy-Item -LiteralPath $staticFile -Destination $backup -Force
$folder = Join-Path $traefikRoot 'dynamic'
New-Item -ItemType Directory -Path $folder -Force | Out-Null
Copy-Item -LiteralPath $routeFile -Destination (Join-Path $folder (Split-Path $routeFile -Leaf)) -Force
$indent = $fileMatch.Groups[1].Value
$line = $indent + 'directory: "' + $folder.Replace('\', '/') + '"'
if (-not [regex]::IsMatch($content, '(?m)^[ \t]*watch[ \t]*:[ \t]*true')) { $line += "`n" + $indent + 'watch: true' }
$next = $content.Substring(0, $fileMatch.Index) + $line + $content.Substring($fileMatch.Index + $fileMatch.Length)
$next = "# tavrel dev: Traefik watches the folder dynamic (the configuration before is config.yaml.tavrel-dev-backup)`n" + $next
[System.IO.File]::WriteAllText($staticFile, $next, (New-Object System.Text.UTF8Encoding($false)))
try {
  foreach ($svc in $services) { Restart-Service -Name $svc.Name -Force }
  if (-not (Wait-AsBefore)) { throw 'the site did not answer as before after Traefik restarted' }
} catch {
  $why = $_.Exception.Message
  Copy-Item -LiteralPath $backup -Destination $staticFile -Force
  foreach ($svc in $services) { try { Restart-Service -Name $svc.Name -Force } catch {} }
  $tail = if (Wait-AsBefore) { '' } else { '; the site still does not answer' }
  Write-Output ($mark + 'failed|' + $why + ' (the previous configuration is back' + $tail + ')'); return
}
Write-Output ($mark + 'configured|' + $folder)
)PS";
  return s;
}

std::string site_probe_script(const std::vector<std::string>& services) {
  std::string s = "$ErrorActionPreference = 'Stop'\n" + prepare_traefik_folder(false);
  s += "$mark = 'dev-site|'\n$names = " + powershell_array(services) + "\n";
  s += R"PS($watched = [bool]($dynamicDir -and (Test-Path -LiteralPath $dynamicDir -PathType Container))
Write-Output ($mark + 'probe|' + $watched.ToString().ToLowerInvariant())
Write-Output ($mark + 'traefik-file|' + ([bool]$fileMatch).ToString().ToLowerInvariant())
try {
  $eval = Get-CimInstance -ClassName SoftwareLicensingProduct -Filter 'PartialProductKey IS NOT NULL' |
    Where-Object { $_.Description -like '*TIMEBASED_EVAL*' } | Select-Object -First 1
  if ($eval -and $eval.LicenseStatus -ne 1 -and $eval.GracePeriodRemaining -le 0) { Write-Output ($mark + 'evaluation-expired') }
} catch {}
foreach ($n in $names) {
  $state = 'Missing'
  try { $svc = Get-Service -Name $n -ErrorAction Stop; $state = [string]$svc.Status } catch {}
  Write-Output ($mark + 'svc|' + $n + '|' + $state)
}
if (Test-Path -LiteralPath $routesDir -PathType Container) {
  foreach ($f in @(Get-ChildItem -LiteralPath $routesDir -File -Filter 'tavrel-dev-*.yml' -ErrorAction SilentlyContinue)) {
    if ($f.Name.StartsWith('tavrel-dev-') -and $f.Name.EndsWith('.yml')) { Write-Output ($mark + 'stale|' + $f.Name) }
  }
}
$portRule = $false
try {
  $policy = New-Object -ComObject HNetCfg.FwPolicy2
  foreach ($r in $policy.Rules) { if ($r.Name -eq 'SQL Server from this PC (TCP 1433 from 172.31.250.1)') { $portRule = $true; break } }
} catch { $portRule = $false }
Write-Output ($mark + 'sql-port|' + $portRule.ToString().ToLowerInvariant())
$sqlName = 'MSSQLSERVER'
try {
  if (Test-Path -LiteralPath 'C:\try\sql-service.txt' -PathType Leaf) {
    $named = ([System.IO.File]::ReadAllText('C:\try\sql-service.txt')).Trim()
    if ($named) { $sqlName = $named }
  }
} catch {}
$sqlState = 'Missing'
try { $sqlState = [string](Get-Service -Name $sqlName -ErrorAction Stop).Status } catch {}
Write-Output ($mark + 'sql-service|' + $sqlState)
)PS";
  return s;
}

std::expected<DevSiteProbe, std::string> parse_site_probe(const GuestAnswer& output) {
  DevSiteProbe probe;
  bool answered = false;
  const auto is_true = [](const GuestText& value) { return GuestReader::same_word(value, "true"); };
  for (const GuestText& rest : GuestReader::marked_lines(output, "dev-site|")) {
    if (auto v = GuestReader::after(rest, "probe|")) {
      answered = true;
      probe.dynamic_folder = is_true(*v);
    } else if (auto v = GuestReader::after(rest, "traefik-file|")) {
      probe.traefik_file = is_true(*v);
    } else if (auto v = GuestReader::after(rest, "svc|")) {
      if (auto parts = GuestReader::split(*v, '|')) probe.services.push_back(std::move(*parts));
      else probe.services.emplace_back(std::move(*v), GuestText());
    } else if (auto v = GuestReader::after(rest, "stale|")) {
      probe.stale.push_back(std::move(*v));
    } else if (auto v = GuestReader::after(rest, "sql-port|")) {
      probe.sql_port = is_true(*v);
    } else if (auto v = GuestReader::after(rest, "sql-service|")) {
      probe.sql_service = std::move(*v);
    } else if (rest == "evaluation-expired") {
      probe.evaluation_expired = true;
    }
  }
  if (!answered) return std::unexpected("the VM did not answer the read-only check");
  return probe;
}

std::expected<TraefikAnswer, std::string> read_traefik_marker(const GuestAnswer& output) {
  auto line = find_marker_line(output, kTraefikMark);
  if (!line) return std::unexpected("the VM did not say whether Traefik watches a dynamic folder");
  // A state is one of the script's own words: anything else reads as no known state.
  return TraefikAnswer{line->value.checked(GuestWord::kToken).value_or(""), line->detail};
}

DevRouteTraefikCheck guest_traefik_check(Hypervisor& hypervisor, std::string name, GuestCredential credential,
                                         std::uint32_t minutes) {
  return [&hypervisor, name = std::move(name), credential = std::move(credential),
          minutes](bool set_up) -> std::expected<TraefikAnswer, std::string> {
    auto ran = hypervisor.run_in_guest(name, traefik_change_script(set_up), credential, minutes, std::nullopt);
    if (!ran) return std::unexpected(ran.error().message);
    return read_traefik_marker(*ran);
  };
}

std::string guest_batch_script() {
  return R"PS($ErrorActionPreference = 'Stop'
# tavrel dev: a batch of steps
$batch = @{ halt = $false }
foreach ($step in @(($stdin | ConvertFrom-Json).steps)) {
  if ($batch.halt) { continue }
  $watch = [System.Diagnostics.Stopwatch]::StartNew()
  $arg = if ($null -eq $step.input) { '' } else { [string]$step.input }
  try {
    $lines = @(& ([scriptblock]::Create([string]$step.body)) $arg | ForEach-Object { [string]$_ })
  } catch {
    if ($step.halt) { $batch.halt = $true }
    $msg = ([string]$_.Exception.Message -replace '\s+', ' ').Trim()
    Write-Output ('step|' + $step.name + '|fail|' + $watch.ElapsedMilliseconds + '|' + $msg)
    continue
  }
  foreach ($l in $lines) { Write-Output $l }
  Write-Output ('step|' + $step.name + '|ok|' + $watch.ElapsedMilliseconds + '|')
  foreach ($set in @($step.gate)) {
    $prefixes = @(([string]$set).Split("`t") | Where-Object { $_ })
    $hit = $false
    foreach ($l in $lines) { $t = $l.Trim(); foreach ($p in $prefixes) { if ($t.StartsWith($p)) { $hit = $true } } }
    if (-not $hit) { $batch.halt = $true }
  }
}
)PS";
}

StandardInput batch_input_json(const std::vector<GuestBatchStep>& steps) {
  JsonWithSecrets body;
  json list = json::array();
  for (const auto& step : steps) {
    json gate = json::array();
    for (const auto& set : step.gate) gate.push_back(join_texts(set, "\t"));
    list.push_back({{"body", "param($stdin)\n" + step.script},
                    {"gate", gate},
                    {"halt", step.halt},
                    {"input", step.input ? json(body.slot(*step.input)) : json(nullptr)},
                    {"name", step.name}});
  }
  return StandardInput().json(body.dumped(json{{"steps", list}}.dump()));
}

std::vector<GuestStepResult> read_guest_batch_output(const GuestAnswer& output) {
  std::vector<GuestStepResult> results;
  for (GuestBatchPart& part : GuestReader::batch_parts(output, "step|")) {
    // name|ok|milliseconds|message: the message is the rest of the line, bars and all.
    std::vector<GuestText> fields;
    GuestText rest = part.marker;
    for (int i = 0; i < 3; ++i) {
      auto split = GuestReader::split(rest, '|');
      if (!split) {
        fields.push_back(std::move(rest));
        rest = GuestText();
        break;
      }
      fields.push_back(std::move(split->first));
      rest = std::move(split->second);
    }
    if (fields.size() < 3) continue;
    GuestStepResult r;
    r.name = fields[0].checked(GuestWord::kToken).value_or("");
    r.ok = fields[1] == "ok";
    GuestText ms = GuestReader::after(fields[2], "+").value_or(fields[2]);
    r.elapsed_ms = GuestReader::unsigned_number(ms).value_or(0);
    r.message = GuestReader::trimmed(rest);
    r.output = std::move(part.before);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace tavrel
