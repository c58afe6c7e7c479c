#include "cli/src/setup/admin_batch.hpp"

#include <chrono>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kDoneMarker = "tavrel-admin-done";
constexpr std::chrono::seconds kBatchLimit{3600};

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
    batch.last_outcome = run_elevated_powershell(host.runner, script, default_elevated_log_path());
    if (batch.last_outcome.kind == ElevatedOutcome::Kind::kDone) {
      done.insert(pending.begin(), pending.end());
    } else if (batch.last_outcome.kind == ElevatedOutcome::Kind::kNotStarted) {
      out.emit_warning("the administrator PowerShell could not be started: the steps give their command instead");
    } else {
      out.emit_warning(admin_powershell_failure_text(batch.last_outcome).value_or("") +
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

bool run_powershell_direct(SetupHost& host, std::string_view script) {
  return host.runner.run_attached("powershell", encode_powershell_command(script)) == AttachedOutcome::kSucceeded;
}

}  // namespace tavrel
