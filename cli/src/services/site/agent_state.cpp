/*
 * Reads the agent's service, configuration, activity and deployments with one guest script, and
 * watches until each wanted application is applied or failed, or the passes run out. The script's
 * marked JSON line becomes an AgentState, which judge_app_update compares with a baseline. That
 * baseline has to be read before the update is handed to the agent, because newer run ids and
 * changed digests count as evidence. While something still waits, the watch may start or restart
 * the service so that it polls sooner.
 */
#include "cli/src/services/site/agent_state.hpp"

#include <limits>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/versions.hpp"
#include "devkit/src/powershell/powershell_text.hpp"
#include "devkit/src/site_facts/site_facts.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kStateMarker = "agent-state|";


// Shared by the ways the output can fail to read, so the user sees one message and one next step
// whatever was wrong with it.
CommandError unreadable(std::string_view vm) {
  return with_next_hint(new_command_error(exit_code::kUnexpected, "the ov agent's files in the VM could not be read"),
                        shown_command({"tavrel", "vm", "connect", vm}) + " and look at C:\\ProgramData\\Ovantis Labs\\OV");
}

// " (digest)" or " (first 19 bytes…)" for the waiting message.
std::string digest_note(std::string_view digest) {
  if (digest.empty()) return {};
  if (digest.size() < 20) return " (" + std::string(digest) + ")";
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting in front of it would split
  // that character; the digest is then shown whole. Normally "sha256:" and twelve hex digits
  // remain, 7 + 12 = 19 bytes.
  if ((static_cast<unsigned char>(digest[19]) & 0xC0) == 0x80) return " (" + std::string(digest) + ")";
  return " (" + std::string(digest.substr(0, 19)) + "\u2026)";
}

}  // namespace

std::string agent_state_script(const GuestText& config_path, const std::vector<std::string>& apps) {
  const std::string names = devkit::join_app_names(apps);
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += "$ovData = Join-Path $env:ProgramData 'Ovantis Labs\\OV'\n";
  // The keys exist from the start, so a missing service, configuration or run leaves an empty
  // value instead of a missing member.
  s += "$out = [ordered]@{ service = ''; interval = ''; pending = $null; run = $null; deployments = [ordered]@{}; "
       "downgrades = ''; reconciled = [ordered]@{} }\n";
  s += "$svc = Get-Service -Name 'VUZazaRoriv' -ErrorAction SilentlyContinue\n";
  s += "if ($svc) { $out.service = [string]$svc.Status }\n";
  s += "$config = " + GuestReader::powershell_literal(config_path) + "\n";
  // Scans the configuration line by line without a YAML parser. The first "- name:" under
  // `applications:` fixes the indent: at two spaces, only an `allow_downgrade: true` at four
  // belongs to that application, and names at other depths are passed over. An unindented line
  // ends the list. Character codes 39 and 34 are the single and double quote, trimmed from the
  // values.
  s += R"ps(if (Test-Path -LiteralPath $config -PathType Leaf) {
  $name = ''; $inList = $false; $indent = -1; $down = @()
  foreach ($line in [IO.File]::ReadAllLines($config)) {
    if ($line -match '^interval:\s*(.+?)\s*$') { $out.interval = $Matches[1].Trim([char[]]@([char]39, [char]34)) }
    if ($line -match '^\S') { $inList = $line -match '^applications:\s*$'; $name = ''; continue }
    if (-not $inList) { continue }
    if ($line -match '^(\s*)-\s*name:\s*(.+?)\s*$') {
      if ($indent -eq -1 -or $indent -eq $Matches[1].Length) { $indent = $Matches[1].Length; $name = $Matches[2].Trim([char[]]@([char]39, [char]34)) }
    } elseif ($line -match '^(\s+)allow_downgrade:\s*true\s*$' -and $Matches[1].Length -eq ($indent + 2) -and $name) { $down += $name }
  }
  $out.downgrades = $down -join ','
}
)ps";
  // Prints the activity line of its own as well as leaving `$activity` behind. That line supplies
  // the exact text which the nudge script compares later.
  s += agent_activity_emitter();
  s += "$out.pending = $activity.pending\n$out.run = $activity.run\n";
  s += "foreach ($app in @(" + names + ")) {\n";
  // Takes the deployment file named after this computer. The entry with the application's name is
  // preferred, otherwise the document's first entry is used; a file that is not JSON is skipped.
  s += R"ps(  $dir = Join-Path $ovData ('deployments\agent-' + $app)
  if (-not (Test-Path -LiteralPath $dir -PathType Container)) { continue }
  foreach ($file in @(Get-ChildItem -LiteralPath $dir -File | Where-Object { $_.Name -eq ($env:COMPUTERNAME + '.json') })) {
    try { $doc = Get-Content -LiteralPath $file.FullName -Raw | ConvertFrom-Json } catch { continue }
    $entry = @($doc.applications | Where-Object { $_.name -eq $app }) | Select-Object -First 1
    if (-not $entry) { $entry = @($doc.applications) | Select-Object -First 1 }
    $out.deployments[$app] = [ordered]@{ state = [string]$doc.state; version = [string]$entry.version; digest = [string]$entry.artifact.manifest_digest }
  }
}
if ($activity.run) {
  $events = Join-Path $ovData ('runs\' + $activity.run.id + '\events.jsonl')
  if (Test-Path -LiteralPath $events -PathType Leaf) {
)ps";
  // Looks at the last 400 events of the newest run. Later events overwrite earlier ones, so the
  // agent's latest message for an application remains.
  s += "    $wanted = @(" + names + ")\n";
  s += R"ps(    foreach ($line in @(Get-Content -LiteralPath $events -Tail 400)) {
      try { $e = $line | ConvertFrom-Json } catch { continue }
      if ($e.kind -eq 'agent_reconcile' -and $wanted -contains [string]$e.application) { $out.reconciled[[string]$e.application] = [string]$e.message }
    }
  }
}
'agent-state|' + ($out | ConvertTo-Json -Depth 5 -Compress)
)ps";
  return s;
}

std::expected<AgentState, CommandError> read_agent_state(const GuestAnswer& output, std::string_view vm) {
  AgentState state;
  // Kept as text for the nudge script's guard. The decoded activity below comes from the state
  // line instead.
  if (auto activity = parse_agent_activity(output)) state.activity_json = activity->second;
  const auto rest = GuestReader::first_marked_line(output, kStateMarker);
  if (!rest) return std::unexpected(unreadable(vm));
  const auto value = GuestReader::strict_json(*rest);
  if (!value || !value->is_object()) return std::unexpected(unreadable(vm));
  // Rebuilds an object of just these two members, so the state line passes the same checks as an
  // activity line. A missing member is left out and reads as none.
  json activity = json::object();
  for (const char* key : {"pending", "run"})
    if (auto member = value->member(key)) activity[key] = GuestReader::for_checked_reader(*member);
  auto read = read_agent_activity(activity);
  if (!read) return std::unexpected(unreadable(vm));
  state.activity = std::move(*read);
  // A missing member or one that is not text becomes empty text, so a partly filled state is still
  // usable.
  const auto text_at = [](const GuestJson& object, const char* key) { return object.text(key).value_or(GuestText()); };
  state.service = text_at(*value, "service");
  // Words of the program's rules alone: the poll interval ("5m") and the applications allowed to go back.
  state.interval = text_at(*value, "interval").checked(GuestWord::kToken).value_or("");
  // Names that fail the plain-name check are dropped and the rest joined again by commas, the form
  // that read_guest_agent_baseline splits.
  std::string downgrades;
  for (const GuestText& app : GuestReader::list(text_at(*value, "downgrades"), ','))
    if (auto name = app.checked(GuestWord::kPlainName)) downgrades += (downgrades.empty() ? "" : ",") + *name;
  state.downgrades = std::move(downgrades);
  if (auto d = value->member("deployments"))
    for (const auto& [app, dep] : d->members())
      if (auto name = app.checked(GuestWord::kPlainName))
        state.deployments[*name] = {text_at(dep, "state"), text_at(dep, "version"), text_at(dep, "digest")};
  if (auto r = value->member("reconciled"))
    for (const auto& [app, message] : r->members())
      if (auto name = app.checked(GuestWord::kPlainName); name && message.text()) state.reconciled[*name] = *message.text();
  return state;
}

// A failure to run the script is passed on unchanged; output that ran but does not read gets the
// error of read_agent_state.
std::expected<AgentState, CommandError> query_guest_applications(const AgentTarget& target, const GuestText& config_path,
                                                                 const std::vector<std::string>& apps) {
  auto out = target.hypervisor.run_in_guest(target.name, agent_state_script(config_path, apps), target.credential,
                                            target.minutes, std::nullopt);
  if (!out) return std::unexpected(out.error());
  return read_agent_state(*out, target.name);
}

std::expected<AgentBaseline, CommandError> read_guest_agent_baseline(const AgentTarget& target,
                                                                     const GuestText& config_path,
                                                                     const std::vector<std::string>& apps) {
  auto state = query_guest_applications(target, config_path, apps);
  if (!state) return std::unexpected(state.error());
  AgentBaseline b;
  // With no run yet the id stays empty, and judge_app_update then takes any run it sees as new.
  if (state->activity.run) b.run_id = state->activity.run->id;
  b.deployments = state->deployments;
  std::string_view rest = state->downgrades;
  // "crm,shop" gives two names. An empty text gives one empty piece, which is skipped, and the
  // loop ends there because no comma is found.
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) b.downgrades.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return b;
}

// Failures are judged before the deployment, so a new failed run outweighs a deployment record
// that looks finished. Whatever is neither clearly failed nor clearly applied is reported as
// waiting.
AppUpdateState judge_app_update(const AgentState& state, const AgentUpdateItem& item, const AgentBaseline& baseline) {
  using Kind = AppUpdateState::Kind;
  const auto& run = state.activity.run;
  // Run ids start with a UTC time of fixed width, so comparing them as text orders them by time:
  // 20261216T101010Z is newer than 20261216T101009Z.
  const bool new_run = run && (baseline.run_id.empty() || run->id > baseline.run_id);
  // An old failure says nothing about this update, and a new one counts only if the run is for
  // this application or its error mentions the name.
  if (new_run && run->state == "failed" && (run->application == item.app || run->error.contains(item.app)))
    return {Kind::kFailed, "the agent's run " + quote_guest_line(run->id) +
                               " failed: " + (run->error.empty() ? "the run failed" : quote_guest_line(run->error))};
  // The events come from the newest run, so `new_run` keeps a refusal from before the baseline
  // out. The versions must also really go backwards, as from 1.2.0 to 1.1.0.
  if (auto r = state.reconciled.find(item.app); r != state.reconciled.end() && r->second == "downgrade_not_supported" &&
                                                 new_run && item.to != item.from &&
                                                 compare_dotted_versions(item.to, item.from) == std::strong_ordering::less)
    return {Kind::kFailed, "the ov agent will not go back to " + item.to +
                               ": an older release needs an installer built to allow it (allow_downgrades in its MSI) "
                               "besides allow_downgrade in the fleet"};
  auto dep = state.deployments.find(item.app);
  if (dep == state.deployments.end()) return {Kind::kWaiting, "no devvm deployment of it yet"};
  const AgentDeployment& d = dep->second;
  const bool exact = d.version == item.to;
  const std::string core(version_core(item.to));
  // A deployment may report only the core of the wanted version. That is weaker than an exact
  // match, so below it needs a digest to support it.
  const bool alike = core != item.to && d.version == core;
  const auto before = baseline.deployments.find(item.app);
  if (d.state == "succeeded") {
    // The digest goes on as a word of its own; one that is none (blanks, breaks) as no digest.
    const std::string digest = d.digest.checked(GuestWord::kToken).value_or("");
    // With a digest missing on either side, an exact version is enough, while a core version needs
    // a reported digest that differs from the baseline's or has none there to compare with. When
    // both digests are known they must be equal, whether the version is exact or alike.
    if (!item.digest || d.digest.empty()) {
      if (exact) return {Kind::kApplied, digest};
      if (alike && !d.digest.empty() && (before == baseline.deployments.end() || d.digest != before->second.digest))
        return {Kind::kApplied, digest};
    } else if ((exact || alike) && d.digest == *item.digest) {
      return {Kind::kApplied, digest};
    }
  }
  // A deployment in a failed state also ends up here: only a new failed run or a refused downgrade
  // is final, since the agent may try again at its next poll.
  return {Kind::kWaiting, "its devvm deployment is " + quote_guest_line(d.state) + " at " + quote_guest_line(d.version) +
                              digest_note(d.digest.checked(GuestWord::kToken).value_or(""))};
}

// Adds up number and unit pairs: "1h30m" is 3600 + 1800 = 5400. Text that does not fit the form,
// or overflows, gives the default of 300 s.
std::uint64_t parse_interval_secs(std::string_view text) {
  text = trim_ascii_space(text);
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint64_t n = 0;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before the multiplication: up to this bound, n * 10 + 9 still fits, so no digit
      // can wrap the number round.
      if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 300;
      n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    // Catches a unit without digits ("m") and digits without a unit ("5").
    if (i == start || i >= text.size()) return 300;
    const char unit = text[i++];
    const std::uint64_t factor = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
    // The zero factor of an unknown unit has to be tested first, or the division would be by zero.
    if (factor == 0 || n > std::numeric_limits<std::uint64_t>::max() / factor) return 300;
    if (n * factor > std::numeric_limits<std::uint64_t>::max() - total) return 300;
    total += n * factor;
  }
  // An empty text and "0s" also become 300, so callers never get an interval of zero.
  return total == 0 ? 300 : total;
}

std::string agent_nudge_script(const GuestText& activity_json) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  // A stopped service is started without looking at the activity, and the script returns before
  // the guard and the restart.
  s += "if ((Get-Service -Name 'VUZazaRoriv').Status -eq 'Stopped') { Start-Service -Name 'VUZazaRoriv'; 'agent|started'; return }\n";
  // Time passes between reading the state and running this script. If the activity text changed
  // meanwhile, the script answers busy and leaves the service alone, so a run that has just begun
  // is not cut off.
  s += build_activity_guard(activity_json, "'agent|busy'; return");
  s += "Restart-Service -Name 'VUZazaRoriv' -Force\n'agent|restarted'\n";
  return s;
}

std::expected<AgentWatchResult, CommandError> watch_guest_agent(Output& out, const AgentTarget& target,
                                                                const GuestText& config_path,
                                                                const std::vector<AgentUpdateItem>& items,
                                                                const AgentBaseline& baseline) {
  std::vector<std::string> apps;
  for (const auto& item : items) apps.push_back(item.app);
  bool busy_reported = false, nudged = false;
  std::uint64_t interval = 300, minutes = 0, passes = 1;
  AgentWatchResult result;
  for (std::uint64_t pass = 0;; ++pass) {
    // Waits before every pass but the first, so an update that is already settled returns at once.
    if (pass > 0) target.hypervisor.sleep(std::chrono::seconds(15));
    auto state = query_guest_applications(target, config_path, apps);
    if (!state) return std::unexpected(state.error());
    // The interval and the limits derived from it are fixed on the first pass; a later change to
    // the configuration does not move the deadline.
    if (pass == 0) {
      interval = parse_interval_secs(state->interval);
      // Allows at least two polls, rounded up to whole minutes: 300 s gives (600 + 59) / 60 = 10
      // and 45 s gives (90 + 59) / 60 = 2. The target's own minutes apply when they are longer.
      minutes = std::max<std::uint64_t>(target.minutes, (2 * interval + 59) / 60);
      // Four passes of 15 s make a minute, so 10 minutes are 40 passes. The time the guest scripts
      // take comes on top.
      passes = std::max<std::uint64_t>(1, std::min<std::uint64_t>(minutes * 4, 4294967295u));
      result.minutes = minutes;
    }
    // Only the latest pass is kept, with one state per item in the order of `items`.
    result.states.clear();
    bool waiting = false;
    for (const auto& item : items) {
      result.states.push_back(judge_app_update(*state, item, baseline));
      waiting = waiting || result.states.back().kind == AppUpdateState::Kind::kWaiting;
    }
    // A failed item counts as settled too, so the caller has to look at the kinds of the states.
    if (!waiting) return result;
    const bool stopped = state->service == "Stopped";
    // One effective nudge is enough, since the service polls at start; a service found stopped
    // later is started again all the same.
    if (!(nudged && !stopped)) {
      const auto busy = describe_service_problem(state->activity);
      // A stopped service is started even if its files show work in progress, since the reported
      // activity cannot advance without it.
      if (busy && !stopped) {
        if (!busy_reported) {
          out.emit_keyed_step("vm.agent_busy", {{"interval_secs", interval}, {"why", *busy}},
                              "the ov agent is busy (" + *busy + "): waiting for it, it polls every " +
                                  std::to_string(interval) + " s");
          busy_reported = true;
        }
      } else {
        auto ran = target.hypervisor.run_in_guest(target.name, agent_nudge_script(state->activity_json), target.credential,
                                                  target.minutes, std::nullopt);
        if (!ran) return std::unexpected(ran.error());
        if (GuestReader::holds(*ran, "agent|started"))
          out.emit_keyed_step("vm.agent_started", json::object(),
                              "the ov agent service was stopped: started it (it resumes and polls at start)");
        else if (GuestReader::holds(*ran, "agent|restarted"))
          out.emit_keyed_step("vm.agent_restarted", json::object(), "restarted the idle ov agent service: it polls at start");
        // A busy answer does not count as a nudge, so the next pass tries again with freshly read
        // activity text.
        nudged = !GuestReader::holds(*ran, "agent|busy");
      }
    }
    // Running out of passes is no error: the last states are returned with their waiting items,
    // and there is no sleep after the final pass.
    if (pass + 1 >= passes) return result;
  }
}

}  // namespace tavrel
