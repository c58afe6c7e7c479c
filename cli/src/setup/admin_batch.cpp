#include "cli/src/setup/admin_batch.hpp"

#include <chrono>

#include "cli/src/git/tool_failure.hpp"
#include "cli/src/output/output.hpp"
#include "cli/src/text/ascii.hpp"
#include "cli/src/text/lines.hpp"
#include "cli/src/text/utf8.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kDoneMarker = "tavrel-admin-done";
constexpr std::string_view kElevationMarker = "tavrel-elevation=";
constexpr std::chrono::seconds kBatchLimit{3600};

// PowerShell echoes the preference line that the encoded form puts first ahead of an error.
std::string_view strip_echoed_preference(std::string_view line) {
  constexpr std::string_view kPreference = "$ProgressPreference = 'SilentlyContinue'";
  if (!line.starts_with(kPreference)) return line;
  auto colon = line.find(" : ", kPreference.size());
  if (colon == std::string_view::npos) return line;
  return trim_ascii_space(line.substr(colon + 3));
}

bool names_a_secret(std::string_view line) {
  const std::string lower = ascii_lower(line);
  for (std::string_view word : {"password", "secret", "token", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

json names_of(const std::vector<AdminId>& ids) {
  json names = json::array();
  for (AdminId id : ids) names.push_back(admin_step_id(id));
  return names;
}

std::string joined_reasons(const std::vector<AdminId>& ids) {
  std::string text;
  for (AdminId id : ids) text += (text.empty() ? "" : "; ") + std::string(admin_step_reason(id));
  return text;
}

std::string wrap_uac_item(const std::string& script) {
  return "try {\n$ErrorActionPreference = 'Stop'\n" + script +
         "\n} catch { $failed = $true; Write-Error $_ -ErrorAction Continue }";
}

// The ids the batch's markers name, among the pending ones.
std::set<AdminId> marked_done(std::string_view stdout_text, const std::vector<AdminId>& pending) {
  std::set<AdminId> done;
  for (std::string_view line : text_lines(stdout_text)) {
    if (line.size() < kDoneMarker.size() || !line.starts_with(kDoneMarker)) continue;
    std::string_view name = trim_ascii_space(line.substr(kDoneMarker.size()));
    for (AdminId id : pending)
      if (admin_step_id(id) == name) done.insert(id);
  }
  return done;
}

std::string last_line(std::string_view text) {
  auto lines = text_lines(text);
  while (!lines.empty() && trim_ascii_space(lines.back()).empty()) lines.pop_back();
  return lines.empty() ? std::string() : std::string(trim_ascii_space(lines.back()));
}

}  // namespace

std::optional<std::string> elevated_outcome_text(const ElevatedOutcome& outcome) {
  switch (outcome.kind) {
    case ElevatedOutcome::Kind::kDone:
    case ElevatedOutcome::Kind::kNotRun: return std::nullopt;
    case ElevatedOutcome::Kind::kDeclined: return "Windows declined the approval";
    case ElevatedOutcome::Kind::kCouldNotStart: return "the administrator PowerShell could not be started";
    case ElevatedOutcome::Kind::kFailedSilently: return "the administrator PowerShell failed without saying why";
    case ElevatedOutcome::Kind::kFailed: return outcome.error;
  }
  return std::nullopt;
}

std::string powershell_error_text(std::string_view stderr_text) {
  std::vector<std::string> kept;
  for (std::string_view raw : text_lines(stderr_text)) {
    std::string_view line = strip_echoed_preference(trim_ascii_space(raw));
    if (line.empty() || line.starts_with("+ ") || line.starts_with("At line:") || names_a_secret(line)) continue;
    while (line.ends_with('.')) line.remove_suffix(1);
    kept.emplace_back(line);
  }
  if (kept.size() > 4) kept.erase(kept.begin(), kept.end() - 4);
  std::string text;
  for (const auto& line : kept) text += (text.empty() ? "" : " | ") + line;
  if (utf8_char_count(text) > 600) text = std::string(first_utf8_chars(text, 600));
  return text;
}

ElevatedOutcome run_elevated_powershell(SetupHost& host, std::string_view script) {
  // The elevated PowerShell cannot hand its error stream back through Start-Process, so it
  // writes it to a file in the person's temporary folder, which the outer run prints after its
  // marker line.
  const std::string inner = "$e = Join-Path $env:TEMP 'tavrel-admin-errors.txt'\n& {\n" + std::string(script) +
                            "\n} 2> $e\nexit $LASTEXITCODE";
  const std::vector<std::string> inner_args = encode_powershell_command(inner);
  const std::string encoded = inner_args.empty() ? std::string() : inner_args.back();
  const std::string outer =
      "$e = Join-Path $env:TEMP 'tavrel-admin-errors.txt'\n"
      "Remove-Item -LiteralPath $e -ErrorAction SilentlyContinue\n"
      "try { $p = Start-Process -FilePath powershell -Verb RunAs -Wait -PassThru -ArgumentList "
      "'-NoProfile','-NonInteractive','-EncodedCommand','" +
      encoded +
      "' -ErrorAction Stop } catch { 'tavrel-elevation=declined'; exit 0 }\n"
      "'tavrel-elevation=' + $p.ExitCode\n"
      "if (Test-Path -LiteralPath $e) { Get-Content -LiteralPath $e }";
  auto run = host.runner.run_with_timeout("powershell", encode_powershell_command(outer), kBatchLimit);
  if (!run) return {ElevatedOutcome::Kind::kCouldNotStart, {}};
  auto lines = text_lines(run->stdout_text);
  std::string status;
  std::string errors;
  for (std::string_view line : lines) {
    if (status.empty() && line.starts_with(kElevationMarker)) {
      status = std::string(trim_ascii_space(line.substr(kElevationMarker.size())));
    } else if (!status.empty()) {
      errors += std::string(line) + "\n";
    }
  }
  if (status.empty()) return {ElevatedOutcome::Kind::kCouldNotStart, {}};
  if (status == "declined") return {ElevatedOutcome::Kind::kDeclined, {}};
  if (status == "0") return {ElevatedOutcome::Kind::kDone, {}};
  std::string text = powershell_error_text(errors);
  if (text.empty()) return {ElevatedOutcome::Kind::kFailedSilently, {}};
  return {ElevatedOutcome::Kind::kFailed, std::move(text)};
}

void AdminBatch::record(AdminId id, std::optional<std::string> script) {
  AdminItem& item = items[id];
  if (script) item.script = std::move(script);
}

void AdminBatch::mark(AdminId id, bool done) {
  if (auto it = items.find(id); it != items.end()) it->second.done = done;
}

AdminBatch new_admin_batch(const Env& env, SetupHost& host, bool asked_at_prompt) {
  AdminBatch batch;
  const bool interactive = host.runner.is_interactive();
  const bool graphical = env.get_nonempty("WAYLAND_DISPLAY") || env.get_nonempty("DISPLAY");
  const ElevationMode terminal = interactive && asked_at_prompt ? ElevationMode::kSudo : ElevationMode::kDirect;
  if (host.windows) batch.mode = ElevationMode::kUac;
  else if (graphical && host.runner.has_program("pkexec")) batch.mode = ElevationMode::kPolkit;
  else batch.mode = terminal;
  batch.fallback = terminal;
  return batch;
}

json admin_plan_items_json(const AdminBatch& batch) {
  json list = json::array();
  for (const auto& [id, item] : batch.items)
    list.push_back({{"id", admin_step_id(id)}, {"reason", admin_step_reason(id)}});
  return list;
}

json admin_done_json(const AdminBatch& batch) {
  AdminSteps steps;
  for (const auto& [id, item] : batch.items) steps[id] = item.done == true;
  return admin_steps_json(steps);
}

bool batch_covers(const AdminBatch& batch, AdminId id) {
  return batch.mode == ElevationMode::kUac && !batch.failed &&
         (batch.attempted.empty() || batch.attempted.contains(id));
}

bool run_admin_batch(AdminBatch& batch, Output& out, SetupHost& host, AdminId id) {
  if (batch.attempted.contains(id)) return batch.succeeded.contains(id);
  std::vector<AdminId> pending;
  for (const auto& [item_id, item] : batch.items)
    if (!batch.attempted.contains(item_id) && item.script && item.done != true) pending.push_back(item_id);

  const bool uac = batch.mode == ElevationMode::kUac;
  out.emit_keyed_step(uac ? "admin.uac" : "admin.polkit", json{{"ids", names_of(pending)}},
                      std::string(uac ? "Windows asks to confirm the administrator changes, once (choose Yes), to"
                                      : "a dialog asks for an administrator's password, once, to") +
                          ": " + joined_reasons(pending));
  std::set<AdminId> done;
  if (uac) {
    std::string script = "$failed = $false\n";
    for (AdminId item : pending) script += wrap_uac_item(*batch.items[item].script) + "\n";
    script += "if ($failed) { exit 1 }";
    batch.last_outcome = run_elevated_powershell(host, script);
    if (batch.last_outcome.kind == ElevatedOutcome::Kind::kDone) {
      done.insert(pending.begin(), pending.end());
    } else if (batch.last_outcome.kind == ElevatedOutcome::Kind::kCouldNotStart) {
      out.emit_warning("the administrator PowerShell could not be started: the steps give their command instead");
    } else {
      out.emit_warning(elevated_outcome_text(batch.last_outcome).value_or("") +
                       ": the steps left give their command instead");
    }
  } else {
    std::string script = "{\n";
    for (AdminId item : pending)
      script += "( " + *batch.items[item].script + " ) </dev/null >&2 && echo '" + std::string(kDoneMarker) + " " +
                std::string(admin_step_id(item)) + "'\n";
    script += "exit 0\n}\n";
    auto run = host.runner.run_with_input("pkexec", {"/bin/sh", "-s"}, script, kBatchLimit);
    if (!run || run->exit_code == 127) {
      out.emit_warning("pkexec could not ask for the password (no polkit agent, or not authorized): asking without "
                       "the dialog");
      batch.mode = batch.fallback;
      return false;
    }
    if (run->exit_code == 126) {
      out.emit_keyed_step("admin.declined", json{{"ids", names_of(pending)}},
                          "administrator approval was declined: the steps that need it are left to do (run tavrel "
                          "setup again to be asked again)");
    } else {
      done = marked_done(run->stdout_text, pending);
      if (done.empty()) {
        const std::string cause = last_line(run->stderr_text);
        out.emit_warning("no step run through pkexec worked" + (cause.empty() ? "" : " (" + cause + ")") +
                         ": they give their command instead");
      }
    }
  }
  batch.failed = done.empty();
  batch.attempted.insert(pending.begin(), pending.end());
  batch.succeeded.insert(done.begin(), done.end());
  return batch.succeeded.contains(id);
}

void announce_sudo_once(AdminBatch& batch, Output& out, SetupHost& host) {
  if (batch.sudo_announced) return;
  batch.sudo_announced = true;
  if (!host.runner.has_program("sudo")) return;
  out.emit_keyed_step("admin.sudo", json::object(), "sudo may ask for your password, once, for the steps that run as root");
  if (host.runner.run_attached("sudo", {"-v"}) != AttachedOutcome::kSucceeded)
    out.emit_warning("sudo -v did not succeed: the steps that run as root give their command instead");
}

bool run_admin_step(AdminBatch& batch, Output& out, SetupHost& host, AdminId id, std::string script,
                    const DirectRun& direct) {
  batch.record(id, std::move(script));
  for (;;) {
    switch (batch.mode) {
      case ElevationMode::kDirect: return direct();
      case ElevationMode::kSudo:
        announce_sudo_once(batch, out, host);
        return direct();
      case ElevationMode::kPolkit: {
        if (batch.failed) return false;
        const bool done = run_admin_batch(batch, out, host, id);
        if (batch.mode == ElevationMode::kPolkit) return done;
        continue;  // the dialog could not be shown: the fallback mode decides
      }
      case ElevationMode::kUac:
        if (batch.failed) return false;
        if (batch.attempted.empty() || batch.attempted.contains(id)) return run_admin_batch(batch, out, host, id);
        return direct();
    }
  }
}

std::pair<std::string, std::vector<std::string>> shell_command(bool windows, const std::string& line) {
  if (windows) return {"cmd", {"/C", line}};
  return {"sh", {"-c", line}};
}

bool run_shell_attached(SetupHost& host, const std::string& line) {
  auto [program, args] = shell_command(host.windows, line);
  return host.runner.run_attached(program, args) == AttachedOutcome::kSucceeded;
}

bool run_powershell_direct(SetupHost& host, std::string_view script) {
  return host.runner.run_attached("powershell", encode_powershell_command(script)) == AttachedOutcome::kSucceeded;
}

RootCommands join_root_commands(const std::vector<std::string>& commands) {
  std::string plain;
  std::string sudo;
  for (const auto& command : commands) {
    plain += (plain.empty() ? "" : " && ") + command;
    sudo += (sudo.empty() ? "" : " && ") + ("sudo -n " + command);
  }
  return {sudo, "if [ \"$(id -u)\" = 0 ]; then " + plain + "; else " + sudo + "; fi >&2"};
}

std::string admin_script_summary(std::string_view fragment) {
  constexpr std::string_view kPrefix = "# tavrel: ";
  if (fragment.size() < 10 || !fragment.starts_with(kPrefix)) return std::string(fragment);
  std::string_view rest = fragment.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return std::string(rest);
}

}  // namespace tavrel
