#include "cli/src/services/site/agent_tool.hpp"

#include "cli/src/base/text/guest_span.hpp"

#include <charconv>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/site/agent_activity.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using powershell::quote_powershell;

std::optional<unsigned> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string version_text(const std::tuple<unsigned, unsigned, unsigned>& v) {
  return std::to_string(std::get<0>(v)) + "." + std::to_string(std::get<1>(v)) + "." + std::to_string(std::get<2>(v));
}

// The token request and the repository split that both scripts share.
std::string registry_token_lines(std::string_view repository) {
  return "$repo = " + quote_powershell(repository) + "\n" +
         R"ps($cut = $repo.IndexOf('/')
$registry = $repo.Substring(0, $cut)
$path = $repo.Substring($cut + 1)
$token = (Invoke-RestMethod -UseBasicParsing -Uri ("https://$registry/service/token?service=ruriva-registry&scope=" + [uri]::EscapeDataString("repository:${path}:pull"))).token
$auth = "Authorization: Bearer $token"
)ps";
}

}  // namespace

std::optional<std::tuple<unsigned, unsigned, unsigned>> parse_tool_version(std::string_view text) {
  text = trim_ascii_space(text);
  while (text.starts_with("ov version")) text.remove_prefix(std::string_view("ov version").size());
  text = trim_ascii_space(text);
  const auto parts = split_at(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = read_unsigned(parts[0]), b = read_unsigned(parts[1]), c = read_unsigned(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  return std::make_tuple(*a, *b, *c);
}

std::optional<std::tuple<unsigned, unsigned, unsigned>> parse_tool_version(const GuestText& text) {
  GuestText rest = GuestReader::trimmed(text);
  while (auto after = GuestReader::after(rest, "ov version")) rest = GuestReader::trimmed(*after);
  const auto word = rest.checked(GuestWord::kToken);
  return word ? parse_tool_version(*word) : std::nullopt;
}

AgentToolProbe read_probe(const GuestText& line) {
  AgentToolProbe p;
  const auto value = GuestReader::json(line);
  if (!value || !value->is_object()) return p;
  p.installed = value->boolean("installed").value_or(false);
  p.current = value->text("current").value_or(GuestText());
  p.wanted = value->text("wanted").value_or(GuestText());
  p.digest = value->text("digest").value_or(GuestText());
  p.error = value->text("error").value_or(GuestText());
  return p;
}

std::optional<GuestText> read_tool_update_answer(const GuestAnswer& output) {
  return GuestReader::first_marked_line(output, "ov-update|");
}

std::string agent_tool_probe_script(std::string_view repository) {
  std::string s = "$ErrorActionPreference = 'Stop'\n$env:OV_AUTO_UPDATE = '0'\n";
  s += "$ov = " + quote_powershell(kAgentToolPath) + "\n";
  s += R"ps($out = [ordered]@{ installed = $false; current = ''; wanted = ''; digest = ''; error = '' }
if (Test-Path -LiteralPath $ov -PathType Leaf) {
  $out.installed = $true
  try { $out.current = [string](@(& $ov version 2>$null) | Select-Object -First 1) } catch { }
}
)ps";
  s += agent_activity_emitter();
  s += "try {\n" + registry_token_lines(repository);
  s += R"ps($manifest = Invoke-RestMethod -UseBasicParsing -Uri "https://$registry/v2/$path/manifests/stable" -Headers @{ Authorization = "Bearer $token"; Accept = 'application/vnd.oci.image.manifest.v1+json' }
$zip = @($manifest.layers | Where-Object { $_.annotations.'org.opencontainers.image.title' -like '*.zip' }) | Select-Object -First 1
$meta = @($manifest.layers | Where-Object { $_.mediaType -eq 'application/vnd.ov.manifest+yaml' }) | Select-Object -First 1
$blob = "https://$registry/v2/$path/blobs/$($meta.digest)"
$text = @(Invoke-Native 'curl.exe' { & curl.exe -fsSL --retry 3 --ssl-no-revoke -H $auth $blob }) -join "`n"
foreach ($line in ($text -split "`n")) {
  if ($line -match '^\s+version:\s*[''"]?(\d+\.\d+\.\d+)') { $out.wanted = $Matches[1]; break }
}
$out.digest = [string]$zip.digest
} catch { $out.error = $_.Exception.Message }
'ov-probe|' + ($out | ConvertTo-Json -Compress)
)ps";
  return s;
}

std::string agent_tool_update_script(std::string_view repository, std::string_view digest, std::string_view wanted,
                                     std::string_view current, const GuestText& activity_json) {
  std::string s = "$ErrorActionPreference = 'Stop'\n$env:OV_AUTO_UPDATE = '0'\n";
  s += "$ov = " + quote_powershell(kAgentToolPath) + "\n";
  s += "$digest = " + quote_powershell(digest) + "\n";
  s += "$wanted = " + quote_powershell(wanted) + "\n";
  s += "$backup = $ov + '.' + " + quote_powershell(current) + " + '.bak'\n";
  s += registry_token_lines(repository);
  s += R"ps($work = Join-Path $env:TEMP ('ov-' + [guid]::NewGuid().ToString())
New-Item -ItemType Directory -Path $work | Out-Null
try {
  $zip = Join-Path $work 'ov.zip'
  $blob = "https://$registry/v2/$path/blobs/$digest"
  try { Invoke-Native 'curl.exe' { & curl.exe -fsSL --retry 3 --ssl-no-revoke -H $auth -o $zip $blob } | Out-Null }
  catch { 'ov-update|failed|the download failed (' + $_.Exception.Message + ')'; return }
  if (('sha256:' + (Get-FileHash -Algorithm SHA256 -LiteralPath $zip).Hash.ToLowerInvariant()) -ne $digest) { 'ov-update|failed|the archive does not match its digest'; return }
  $x = Join-Path $work 'x'
  Expand-Archive -LiteralPath $zip -DestinationPath $x
  $new = Join-Path $x 'ov.exe'
  if (-not (Test-Path -LiteralPath $new -PathType Leaf)) { 'ov-update|failed|the archive has no ov.exe'; return }
)ps";
  s += build_activity_guard(activity_json, "'ov-update|busy|the ov agent started working since it was found idle'; return");
  s += R"ps(  $svc = Get-Service -Name 'VUZazaRoriv' -ErrorAction SilentlyContinue
  $running = $svc -and $svc.Status -eq 'Running'
  if ($running) { Stop-Service -Name 'VUZazaRoriv' -Force }
  try {
    if (Test-Path -LiteralPath $backup) { Remove-Item -LiteralPath $backup -Force }
    Rename-Item -LiteralPath $ov -NewName (Split-Path -Leaf $backup)
    Copy-Item -LiteralPath $new -Destination $ov
    try { $answer = ([string](& $ov version --short)).Trim() } catch { $answer = 'error: ' + $_.Exception.Message }
    if ($answer -eq $wanted) { 'ov-update|updated|' + $wanted }
    else {
      Remove-Item -LiteralPath $ov -Force -ErrorAction SilentlyContinue
      Rename-Item -LiteralPath $backup -NewName (Split-Path -Leaf $ov)
      "ov-update|restored|the new ov answered '$answer' instead of $wanted"
    }
  } finally {
    if ($running) { Start-Service -Name 'VUZazaRoriv' }
  }
} finally {
  Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
}
)ps";
  return s;
}

json tool_update_result(Output& out, std::string_view from, std::string_view to, std::string_view outcome,
                        std::string_view reason) {
  if (!reason.empty()) out.emit_warning("ov in the VM stays at " + std::string(to) + ": " + std::string(reason));
  // The record keeps a guest's words whole; the warning words them within its line.
  return {{"from", from}, {"to", to}, {"outcome", outcome}, {"reason", without_guest_spans(reason)}};
}

json update_guest_fleet_agent(Output& out, Hypervisor& hypervisor, std::string_view name,
                              const GuestCredential& credential, std::uint32_t minutes, std::string_view repository) {
  auto ran = hypervisor.run_in_guest(name, agent_tool_probe_script(repository), credential, minutes, std::nullopt);
  const auto line = ran ? GuestReader::first_marked_line(*ran, "ov-probe|") : std::nullopt;
  auto activity = ran ? parse_agent_activity(*ran) : std::nullopt;
  if (!line || !activity) return tool_update_result(out, "", "", "skipped", "the VM did not say which ov it has");
  const AgentToolProbe probe = read_probe(*line);
  if (!probe.installed) return tool_update_result(out, "", "", "skipped", "ov is not installed in the VM");
  const auto have = parse_tool_version(probe.current);
  const std::string cur = have ? version_text(*have) : "unknown";
  const auto wanted = parse_tool_version(probe.wanted);
  // Only words of the program's rules go on into the update script and the progress line.
  const auto digest = probe.digest.checked(GuestWord::kToken);
  if (!wanted || !digest || digest->size() < 7 || !digest->starts_with("sha256:"))
    return tool_update_result(out, cur, cur, "skipped", "the fleet's ov could not be read (" + quote_guest_line(probe.error) + ")");
  if (have && *have >= *wanted) return tool_update_result(out, cur, cur, "current", "");
  if (auto busy = describe_service_problem(activity->first))
    return tool_update_result(out, cur, cur, "postponed", "agent busy (" + *busy + "), ov update postponed");
  const std::string to = version_text(*wanted);
  out.emit_progress(name, "vm.guest_ov", 6, 6, std::nullopt, {{"from", cur}, {"name", name}, {"to", to}},
                    "updating ov in " + std::string(name) + " from " + cur + " to " + to);
  auto updated = hypervisor.run_in_guest(name, agent_tool_update_script(repository, *digest, to, cur, activity->second),
                                         credential, minutes, std::nullopt);
  const auto answer = updated ? read_tool_update_answer(*updated) : std::nullopt;
  if (!answer) return tool_update_result(out, cur, cur, "failed", "the replacement said nothing");
  const auto parts = GuestReader::split(*answer, '|');
  const GuestText status = parts ? parts->first : *answer;
  const std::string detail = parts ? quote_guest_line(parts->second) : std::string();
  if (status == "busy") return tool_update_result(out, cur, cur, "postponed", "agent busy (" + detail + "), ov update postponed");
  if (status == "updated") return tool_update_result(out, cur, to, "updated", "");
  return tool_update_result(out, cur, cur, status == "restored" ? "restored" : "failed", detail);
}

}  // namespace tavrel
