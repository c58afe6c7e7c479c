/*
 * Builds the PowerShell that collects the agent's open transaction and newest run, and turns the
 * JSON line it prints back into records. The snippet leaves its result in `$activity`; the emitter
 * prints it behind a marker, and parse_agent_activity finds that line and decodes it. The guard
 * runs the same snippet again and compares the new JSON text with the earlier one before it lets a
 * script act. Both use one snippet and one JSON expression, so a difference in text means that the
 * activity changed.
 */
#include "cli/src/services/site/agent_activity.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

using records::Decoder;
using records::Node;
using records::ObjectReader;

std::optional<AgentPending> decode_pending(const Node& node) {
  ObjectReader r(node, "Pending", ObjectReader::Form::object_or_array);
  AgentPending p;
  p.application = GuestReader::text_of(r.defaulted<std::string>("application", ""));
  return r.finish(std::move(p));
}

// The order of these reads is also the order of the values in the array form, so a new field
// belongs at the end. A short array is accepted once it holds the id:
// ["20261216T101010Z","running","deploy","crm"] leaves the error empty and `live` false.
std::optional<AgentRun> decode_run(const Node& node) {
  ObjectReader r(node, "Run", ObjectReader::Form::object_or_array);
  AgentRun run;
  run.id = GuestReader::text_of(r.required<std::string>("id"));
  run.state = GuestReader::text_of(r.defaulted<std::string>("state", ""));
  run.phase = GuestReader::text_of(r.defaulted<std::string>("phase", ""));
  run.application = GuestReader::text_of(r.defaulted<std::string>("application", ""));
  run.error = GuestReader::text_of(r.defaulted<std::string>("error", ""));
  run.live = r.defaulted<bool>("live", false);
  return r.finish(std::move(run));
}

std::optional<AgentActivity> decode_activity(const Node& node) {
  ObjectReader r(node, "Activity", ObjectReader::Form::object_or_array);
  AgentActivity a;
  // Both null and a missing key give an empty optional, so `{}` reads as an idle agent.
  a.pending = r.optional("pending", decode_pending);
  a.run = r.optional("run", decode_run);
  return r.finish(std::move(a));
}

// The emitter spells this marker out in its PowerShell text, so the two must change together.
constexpr std::string_view kActivityMarker = "agent-activity|";

}  // namespace

std::expected<AgentActivity, std::string> read_agent_activity(const nlohmann::json& value) {
  auto r = records::read_record(value, decode_activity);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

std::expected<AgentRun, std::string> read_agent_run(const nlohmann::json& value) {
  auto r = records::read_record(value, decode_run);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

// The application is set to '' before the pending file is read, so an unreadable file still counts
// as an open transaction. Folder names start with a UTC time, which makes descending name order
// newest first; the loop ends at the first status it can read. A heartbeat 119 s old is live, one
// of 120 s is not, and one that does not parse is not live either.
std::string agent_activity_snippet() {
  // Only the five newest run folders are read; a status file that does not read is skipped. A
  // run is live while its state is "running" and its heartbeat is under two minutes old.
  return R"ps($ovData = Join-Path $env:ProgramData 'Ovantis Labs\OV'
$ovNow = [DateTime]::UtcNow
$activity = [ordered]@{ pending = $null; run = $null }
$ovPending = Join-Path $ovData 'installer\pending-transaction.json'
if (Test-Path -LiteralPath $ovPending -PathType Leaf) {
  $activity.pending = [ordered]@{ application = '' }
  try { $activity.pending.application = [string]((Get-Content -LiteralPath $ovPending -Raw | ConvertFrom-Json).application) } catch { }
}
$ovRuns = Join-Path $ovData 'runs'
if (Test-Path -LiteralPath $ovRuns -PathType Container) {
  $ovFolders = @(Get-ChildItem -LiteralPath $ovRuns -Directory -ErrorAction SilentlyContinue | Where-Object { $_.Name -match '^\d{8}T\d{6}Z' } | Sort-Object Name -Descending | Select-Object -First 5)
  foreach ($ovFolder in $ovFolders) {
    try { $ovStatus = Get-Content -LiteralPath (Join-Path $ovFolder.FullName 'status.json') -Raw -ErrorAction Stop | ConvertFrom-Json -ErrorAction Stop } catch { continue }
    if ($null -eq $ovStatus) { continue }
    $ovLive = $false
    if ($ovStatus.state -eq 'running' -and $ovStatus.heartbeat) {
      try { $ovLive = ($ovNow - ([DateTime]::Parse([string]$ovStatus.heartbeat, [Globalization.CultureInfo]::InvariantCulture)).ToUniversalTime()).TotalSeconds -lt 120 } catch { $ovLive = $false }
    }
    $activity.run = [ordered]@{ id = $ovFolder.Name; state = [string]$ovStatus.state; phase = [string]$ovStatus.phase; application = [string]$ovStatus.application; error = [string]$ovStatus.error; live = [bool]$ovLive }
    break
  }
}
)ps";
}

std::string agent_activity_emitter() {
  return agent_activity_snippet() + "'agent-activity|' + " + std::string(kActivityExpression) + "\n";
}

// The JSON goes in as a quoted literal, but `statement` is pasted as it stands and must be valid
// PowerShell. A `return` in it ends the script before whatever the caller appends.
std::string build_activity_guard(const GuestText& activity_json, std::string_view statement) {
  return agent_activity_snippet() + "if (" + std::string(kActivityExpression) + " -ne " +
         GuestReader::powershell_literal(activity_json) + ") { " + std::string(statement) + " }\n";
}

// The first marked line decides alone: if it does not decode, a later good one is not tried.
std::optional<std::pair<AgentActivity, GuestText>> parse_agent_activity(const GuestAnswer& output) {
  auto rest = GuestReader::first_marked_line(output, kActivityMarker);
  if (!rest) return std::nullopt;
  auto value = GuestReader::strict_json(*rest);
  if (!value) return std::nullopt;
  auto activity = read_agent_activity(GuestReader::for_checked_reader(*value));
  if (!activity) return std::nullopt;
  // The text is returned as the guest printed it, because the guard compares text and a
  // re-serialised copy could differ.
  return std::make_pair(std::move(*activity), std::move(*rest));
}

// An open transaction is looked at first and hides a live run, so one reason is given at a time.
std::optional<std::string> describe_service_problem(const AgentActivity& activity) {
  if (activity.pending) {
    const auto& app = activity.pending->application;
    return "an installer transaction" + (app.empty() ? std::string() : " of " + quote_guest_line(app)) + " is open";
  }
  if (activity.run && activity.run->state == "running" && activity.run->live)
    return "its run " + quote_guest_line(activity.run->id) + " is in phase " + quote_guest_line(activity.run->phase) +
           " (" + quote_guest_line(activity.run->application) + ")";
  return std::nullopt;
}

}  // namespace tavrel
