#include "cli/src/components/components_update.hpp"

#include <sstream>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/plumbing/admin_texts.hpp"
#include "cli/src/base/plumbing/root_copy.hpp"
#include "cli/src/base/records/result_line.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/services/release/user_path.hpp"
#include "cli/src/services/release_key/release_key.hpp"
#include "cli/src/setup/setup.hpp"
#include "cli/src/update/update.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ComponentOutcome done(std::string message) { return {ComponentOutcome::Kind::kDone, std::move(message)}; }
ComponentOutcome failed(std::string message) { return {ComponentOutcome::Kind::kFailed, std::move(message)}; }
ComponentOutcome unverified(std::string message) {
  ComponentOutcome outcome = failed(std::move(message));
  outcome.unverified = true;
  return outcome;
}
ComponentOutcome restarted(std::string message) {
  ComponentOutcome outcome = done(std::move(message));
  outcome.restart = true;
  return outcome;
}

std::string text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto found = value.find(std::string(key));
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

struct SignedAsset {
  std::string bytes;
  std::string digest;
};

// The asset's bytes from the base's release, with the digest its signed SHA256SUMS gives it.
std::expected<SignedAsset, ComponentOutcome> download_signed_asset(const ComponentsHost& h, HttpClient* client,
                                                                   std::string_view base, std::string_view asset) {
  ChannelRelease check = check_channel_release(client, base, h.config_dir);
  if (check.kind == ChannelRelease::Kind::kRefused) return std::unexpected(unverified(std::move(check.message)));
  if (check.kind != ChannelRelease::Kind::kVerified) return std::unexpected(failed(std::move(check.message)));
  const PublishedRelease& release = *check.release;
  auto listed = release.sums.find(std::string(asset));
  if (listed == release.sums.end())
    return std::unexpected(unverified(std::string(asset) + " is not in the signed SHA256SUMS"));
  const std::string url = std::string(base) + "/" + std::string(asset);
  auto file = download_release_file(*client, url, kSignedAssetBound);
  if (!file) return std::unexpected(failed(file.error().message));
  if (file->status != 200) return std::unexpected(failed(url + ": HTTP " + std::to_string(file->status)));
  return SignedAsset{std::move(file->body), listed->second};
}

// The package or installer in the cache, replaced whole: another run that is installing the one
// it wrote meanwhile keeps reading a whole, verified file, never one this run is writing over.
std::expected<void, std::string> write_bytes(const fs::path& file, std::string_view bytes) {
  if (auto written = write_state_file(file, bytes); !written) return std::unexpected(written.error().message);
  return {};
}

std::string_view package_asset(PackageKind kind) {
  return desktop_asset(DesktopInstall::Kind::kPackage, kind, false);
}

ComponentOutcome install_desktop_package(Output& out, const ComponentsHost& h, PackageKind kind, const SignedAsset& asset,
                                         std::string_view base) {
  const std::string name(package_asset(kind));
  if (auto checked = check_download_digest(asset.bytes, asset.digest); !checked) return failed(checked.error().message);
  auto cache = cache_dir(h.env);
  if (!cache) return failed(cache.error().message);
  const fs::path file = *cache / name;
  if (auto written = write_bytes(file, asset.bytes); !written) return failed(written.error());
  const std::string command = "sh -c " + shell_quote(elevated_package_script(file, name, asset.digest, kind, asset.bytes.size()));
  const PackageInstall install = join_root_commands({command});
  AdminBatch batch = new_admin_batch(h.env, h.host, !out.is_json());
  const bool mode_can_ask = batch.mode != ElevationMode::kDirect;
  const bool installed = run_admin_step(batch, out, h.host, AdminStep::kPackage, install.script, [&] {
    if (!mode_can_ask) return false;
    auto ran = h.host.runner.run_with_timeout("sh", {"-c", install.script}, std::chrono::hours(1));
    return ran && ran->success;
  });
  if (!installed) {
    ComponentOutcome refused{ComponentOutcome::Kind::kRefused,
                             "the package update needs an administrator and none could be asked (no terminal for "
                             "sudo, no polkit dialog, or it was refused)"};
    refused.command = desktop_package_commands(base, file, asset.digest, kind, asset.bytes.size());
    return refused;
  }
  return restarted(name + " installed by the package manager: the app starts again on it");
}

ComponentOutcome desktop_package_step(Output& out, const ComponentsHost& h, HttpClient* client, PackageKind kind) {
  auto base = component_update_base(std::nullopt, h.config_dir, h.env);
  if (!base) return failed(base.error().message);
  const std::string asset(package_asset(kind));
  auto downloaded = download_signed_asset(h, client, *base, asset);
  if (!downloaded) return std::move(downloaded.error());
  return install_desktop_package(out, h, kind, *downloaded, *base);
}

ComponentOutcome desktop_way(Output& out, const ComponentsHost& h, HttpClient* client, const Component& row) {
  if (row.state == ComponentState::kOk) return done("nothing to do: " + row.message);
  if (row.id == "cli") {
    const fs::path& self = h.host.self_path;
    auto kind = package_owning_file(h.host.runner, self, h.host.windows);
    if (!kind) return failed(self.string() + " is not a package's file");
    return desktop_package_step(out, h, client, *kind);
  }
  std::optional<DesktopInstall> install = locate_installed_desktop_app(h.env, h.host.runner, h.host.windows);
  if (!install) {
    auto target = default_desktop_install_target(h.env, h.host.windows);
    if (!target) return failed("no home directory to install the app in");
    install.emplace();
    install->kind = target->first;
    install->path = target->second;
  }
  if (install->kind == DesktopInstall::Kind::kPackage) return desktop_package_step(out, h, client, install->package);
  auto base = component_update_base(std::nullopt, h.config_dir, h.env);
  if (!base) return failed(base.error().message);
  const std::string asset(desktop_asset(install->kind, install->package, h.host.windows));
  auto downloaded = download_signed_asset(h, client, *base, asset);
  if (!downloaded) return std::move(downloaded.error());
  if (install->kind == DesktopInstall::Kind::kInstaller) {
    return update_desktop_app(h.env, h.host, install->path, downloaded->bytes, downloaded->digest);
  }
  if (auto replaced = replace_desktop_binary(disk_promotion_fs(), install->path, downloaded->bytes, downloaded->digest);
      !replaced) {
    return replaced.error().code == exit_code::kPathUnreachable ? unverified(replaced.error().message)
                                                                 : failed(replaced.error().message);
  }
  return restarted(install->path.string() + " replaced: the app starts again on it");
}

// The CLI's own update, in this process: its lines stay in memory; only its outcome is shown.
ComponentOutcome cli_in_process(const ComponentsHost& h, const UpdateEntry& update) {
  StringWriter captured_out, captured_err;
  Output captured(captured_out, captured_err, true);
  UpdateArgs args;
  // Only the desktop app's copy is kept up to date: it is the one refreshed whenever it exists
  // apart from the running program, whichever copy runs.
  const auto desktop_cli = desktop_cli_path(h.env, h.host.windows);
  const fs::path binary =
      desktop_cli && !same_path_ignoring_case(*desktop_cli, h.host.self_path) ? *desktop_cli : h.host.self_path;
  args.bin = binary;
  args.adopt_with_app =
      find_desktop_app(h.host.runner, binary, h.host.self_path, build_identity().version, h.host.windows);
  auto ran = update(args, captured);
  if (!ran) {
    const CommandError& error = ran.error();
    std::string message = error.next ? error.message + "; next: " + *error.next : error.message;
    return error.code == exit_code::kPathUnreachable ? unverified(std::move(message)) : failed(std::move(message));
  }
  const json answer = find_result_line(captured_out.text()).value_or(json());
  const json data = answer.is_object() ? answer.value("data", json::object()) : json::object();
  const std::string version =
      data.contains("latest_version") && data["latest_version"].is_string() ? data["latest_version"].get<std::string>()
                                                                              : "the signed release";
  const bool updated = data.contains("updated") && data["updated"] == true;
  return done((updated ? "updated to " : "already ") + version);
}

}  // namespace

std::expected<void, CommandError> replace_desktop_binary(PromotionFs& promotion_fs, const fs::path& path,
                                                         std::string_view bytes, std::string_view digest) {
  if (auto checked = check_download_digest(bytes, digest); !checked) return checked;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(CommandError{folder.string() + ": " + ec.message(), std::nullopt, std::nullopt, 1});
  // The tray's automatic update and a person's run may come at once: one of them at a time.
  return replace_binary_alone(promotion_fs, path, bytes);
}

ComponentOutcome update_desktop_app(const Env& env, SetupHost& host, const fs::path& app, std::string_view bytes,
                                    std::string_view digest) {
  if (auto checked = check_download_digest(bytes, digest); !checked) return unverified(checked.error().message);
  auto cache = cache_dir(env);
  if (!cache) return failed(cache.error().message);
  const fs::path installer = *cache / "tavrel-desktop_x64-setup.exe";
  if (auto written = write_bytes(installer, bytes); !written) return failed(written.error());
  bool running = false;
  if (auto listed = host.runner.run_program("tasklist", {"/FI", "IMAGENAME eq tavrel-desktop.exe", "/NH"})) {
    std::string lower = listed->stdout_text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    running = lower.find("tavrel-desktop.exe") != std::string::npos;
  }
  const auto local = env.get_nonempty("LOCALAPPDATA");
  const fs::path log = local ? fs::path(std::string(*local)) / "Tavrel" / "update.log"
                             : (app.has_parent_path() ? app.parent_path() : fs::path(".")) / "update.log";
  const std::string script = desktop_installer_script(installer, digest, bytes.size(), running ? std::optional<fs::path>(app) : std::nullopt);
  if (!host.runner.spawn_detached(
          "powershell", {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script}, log)) {
    return failed("PowerShell could not start the installer");
  }
  if (!running) return done("its installer runs now, in the background");
  return restarted("its installer runs as soon as the app closes, then starts it again");
}

std::expected<std::vector<Component>, CommandError> select_components_to_update(const std::vector<Component>& rows,
                                                                                const ComponentsUpdateArgs& args) {
  if (args.all) return select_components_for_all(rows, args.rollback);
  if (args.ids.empty()) {
    if (!args.channel) {
      return std::unexpected(CommandError{"name the components to update, or --all", "tavrel components",
                                          std::nullopt, exit_code::kUsage});
    }
    return select_named_components(rows, {"cli"});
  }
  return select_named_components(rows, args.ids);
}

ComponentOutcome outcome_for_pending_commands(const json& answer, std::string_view text, std::string_view command) {
  const json data = answer.is_object() && answer.contains("data") && answer["data"].is_object() ? answer["data"]
                                                                                                 : json::object();
  const bool no_commands = !data.contains("commands") || !data["commands"].is_array() || data["commands"].empty();
  if (no_commands && data.value("reboot", json(false)) == true) {
    ComponentOutcome outcome = done(std::string(command) + ": done; restart Windows to finish");
    outcome.reboot = true;
    return outcome;
  }
  if (no_commands && data.value("sign_out", json(false)) == true) {
    ComponentOutcome outcome = done(std::string(command) + ": done; sign out and sign in again to finish");
    outcome.sign_out = true;
    return outcome;
  }
  std::string hint(command);
  if (!no_commands && data["commands"][0].is_string()) {
    hint = data["commands"][0].get<std::string>();
  } else if (answer.is_object() && answer.contains("next") && answer["next"].is_string()) {
    hint = answer["next"].get<std::string>();
  }
  return {ComponentOutcome::Kind::kRefused, std::string(text) + ": run " + hint};
}

ComponentOutcome run_update_command(bool json_mode, CommandRunner& runner, const fs::path& self,
                                    std::string_view command) {
  std::istringstream split{std::string(command)};
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty() || words.front() != "tavrel") {
    return {ComponentOutcome::Kind::kRefused, "run it in a terminal: " + std::string(command)};
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  const std::string shown(command);
  if (!json_mode) {
    switch (runner.run_attached(self.string(), args)) {
      case AttachedOutcome::kCouldNotStart: return failed(shown + " could not start");
      case AttachedOutcome::kFailed: return failed(shown + " failed");
      case AttachedOutcome::kSucceeded: return done(shown + ": done");
    }
  }
  args.push_back("--json");
  auto ran = runner.run_with_timeout(self.string(), args, std::chrono::seconds(1800));
  if (!ran) return failed(shown + " could not start");
  const json answer = find_result_line(ran->stdout_text).value_or(json());
  std::string text = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                         ? answer["error"].get<std::string>()
                         : trimmed(ran->stderr_text);
  if (text.empty()) {
    text = answer.is_null() ? "it ended without a result (stopped after 30 min, or it crashed); run " + shown +
                                  " to see why"
                            : "it exited with code " + answer.value("code", json(nullptr)).dump();
  }
  if (ran->success) return done(shown + ": done");
  if (answer.is_object() && answer.contains("code") && answer["code"].is_number_integer() && answer["code"] == 12) {
    return outcome_for_pending_commands(answer, text, shown);
  }
  return failed(shown + " failed: " + text);
}

std::vector<std::string> failed_component_ids(const std::vector<json>& results) {
  std::vector<std::string> ids;
  for (const json& r : results) {
    if (r.is_object() && r.value("outcome", json()) == "failed" && r.contains("id") && r["id"].is_string()) {
      ids.push_back(r["id"]);
    }
  }
  return ids;
}

std::string render_outcome_table(const std::vector<json>& results) {
  std::string text;
  for (const json& r : results) {
    std::string id = text_member(r, "id"), outcome = text_member(r, "outcome");
    if (id.size() < 24) id.append(24 - id.size(), ' ');
    if (outcome.size() < 8) outcome.append(8 - outcome.size(), ' ');
    // A message carries a server's or a tool's words (the release's version among them): one line.
    text += id + " " + outcome + " " + one_line(text_member(r, "message")) + "\n";
  }
  return text;
}

Outcome finish_components_update(Output& out, bool beta, const std::vector<json>& results,
                                 const std::vector<std::string>& commands, bool unverified_release) {
  bool reboot = false, sign_out = false;
  for (const json& r : results) {
    reboot = reboot || r.value("reboot", json(false)) == true;
    sign_out = sign_out || r.value("sign_out", json(false)) == true;
  }
  const json summary{{"channel", beta ? "beta" : "stable"},
                     {"results", results},
                     {"commands", commands},
                     {"reboot", reboot},
                     {"sign_out", sign_out}};
  const auto failed_ids = failed_component_ids(results);
  const std::string table = render_outcome_table(results);
  // A person reads why each component was not updated before the closing failure line.
  if ((!failed_ids.empty() || !commands.empty()) && !out.is_json() && !table.empty())
    out.write_human(Output::Stream::out, table);
  if (!failed_ids.empty()) {
    std::string joined;
    for (const std::string& id : failed_ids) joined += (joined.empty() ? "" : ", ") + id;
    return std::unexpected(CommandError{"not updated: " + joined, std::nullopt, summary,
                                        unverified_release ? exit_code::kPathUnreachable : exit_code::kUnexpected});
  }
  if (!commands.empty()) {
    return std::unexpected(CommandError{"some components need an action from you, shown with each one",
                                        commands.front(), summary, exit_code::kSetupInTerminal});
  }
  return out.emit_result(summary, table.empty() ? "nothing to update\n" : table);
}

std::expected<void, CommandError> check_download_digest(std::string_view bytes, std::string_view digest) {
  const std::string got = sha256_hex(bytes);
  if (got == digest) return {};
  return std::unexpected(CommandError{"the download's sha256 " + got + " is not the signed " + std::string(digest) +
                                          ": nothing installed",
                                      std::nullopt, std::nullopt, exit_code::kPathUnreachable});
}

std::string desktop_package_commands(std::string_view base, const fs::path& file, std::string_view digest,
                                     PackageKind kind, std::uint64_t size) {
  const std::string asset = file.filename().string();
  std::string shown_base(base);
  // An ordinary address reads as it is; anything else is quoted so the line stays one command.
  const bool plain = std::all_of(shown_base.begin(), shown_base.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(":/.-_~%").find(c) != std::string_view::npos;
  });
  const std::string url = plain ? shown_base + "/" + std::string(asset) : shell_quote(shown_base + "/" + std::string(asset));
  const std::string folder = shell_quote_if_needed(file.parent_path().string());
  // The digest is checked by root on its own copy, as in the batch: a check by the person, then
  // root's package manager reading the file again, would install whatever was swapped in while
  // sudo asked for the password.
  return "mkdir -p " + folder + " && cd " + folder + " && curl -fsSLO " + url + " && sudo sh -c " +
         shell_quote(elevated_package_script(file, asset, digest, kind, size));
}

std::string elevated_package_script(const fs::path& file, std::string_view asset, std::string_view digest,
                                    PackageKind kind, std::uint64_t size) {
  const std::string a(asset);
  const std::string install =
      kind == PackageKind::kRpm ? "dnf install -y" : "DEBIAN_FRONTEND=noninteractive apt install -y";
  return "set -e; d=$(mktemp -d /var/tmp/tavrel-package.XXXXXX); trap 'rm -rf \"$d\"' EXIT; " +
         root_takes_checked_bytes({file, std::string(digest), size}, "\"$d/" + a + "\"") + "; " + install + " \"$d/" +
         a + "\"";
}

std::string desktop_installer_script(const fs::path& installer, std::string_view digest, std::uint64_t size,
                                     const std::optional<fs::path>& relaunch) {
  std::string script =
      "$ErrorActionPreference = 'Stop'\n"
      "function Log($t) { Write-Output ('[' + (Get-Date).ToString('o') + '] ' + $t) }\n"
      "$held = $null\n"
      "$d = $null\n"
      "try {\n"
      "  $sid = (Get-Process -Id $PID).SessionId\n"
      "  $mine = @(Get-Process -Name 'tavrel-desktop' -ErrorAction SilentlyContinue | Where-Object { $_.SessionId -eq "
      "$sid })\n"
      "  Log 'waiting for tavrel-desktop (tray, panels, wizard), at most 60 s'\n"
      "  if ($mine.Count -gt 0) { $mine | Wait-Process -Timeout 60 -ErrorAction SilentlyContinue }\n"
      "  $left = @($mine | Where-Object { -not $_.HasExited })\n"
      "  if ($left.Count -gt 0) {\n"
      "    Log ('ending ' + $left.Count + ' tavrel-desktop process(es) still open')\n"
      "    $left | Stop-Process -Force\n"
      "    $left | Wait-Process -Timeout 10 -ErrorAction SilentlyContinue\n"
      "  }\n";
  // The installer runs from a copy of its own, held open against writes while it runs, once
  // the copy's digest is the signed one.
  script += windows_takes_checked_bytes({installer, std::string(digest), size}, "$env:TEMP", "tavrel-desktop_x64-setup.exe");
  script +=
      "  $installer = $copy\n"
      "  Log ('starting installer ' + $installer)\n"
      "  $p = Start-Process -FilePath $installer -ArgumentList '/S','/UPDATE' -Wait -PassThru\n"
      "  Log ('installer exited with ' + $p.ExitCode)\n";
  if (relaunch) {
    script += "  if ($p.ExitCode -eq 0) {\n"
              "    $app = " + powershell_literal(relaunch->string()) + "\n"
              "    Log ('relaunching ' + $app)\n"
              "    Start-Process -FilePath $app\n"
              "  }\n";
  }
  script += "} catch {\n  Log ('error: ' + $_.Exception.Message)\n  exit 1\n} finally {\n"
            "  if ($held) { $held.Dispose() }\n"
            "  if ($d) { Remove-Item -Recurse -Force -LiteralPath $d -ErrorAction SilentlyContinue }\n}\n";
  return script;
}

Outcome run_components_update(Output& out, const ComponentsHost& h, HttpClient* client,
                              const std::vector<Component>& rows, const ComponentsUpdateArgs& args,
                              const UpdateEntry& update) {
  auto steps = TAVREL_TRY(select_components_to_update(rows, args));
  std::vector<json> results;
  std::vector<std::string> commands;
  bool unverified_release = false;
  const std::size_t total = steps.size();
  for (std::size_t i = 0; i < total; ++i) {
    const Component& step = steps[i];
    emit_component_progress(out, step.id, "start", i, total);
    std::string command = step.update.command;
    ComponentOutcome outcome;
    if (args.rollback && !step.rollback) {
      outcome = failed(step.id + ": no previous version is kept to go back to");
    } else {
      if (args.rollback) command = step.rollback->command;
      if (step.id == "cli" && !args.rollback && command != kDesktopUpdateCommand) {
        outcome = cli_in_process(h, update);
      } else if ((step.id == "desktop" || step.id == "cli") && command == kDesktopUpdateCommand) {
        outcome = desktop_way(out, h, client, step);
      } else {
        outcome = run_update_command(out.is_json(), h.host.runner, h.host.self_path, command);
      }
    }
    if (outcome.kind == ComponentOutcome::Kind::kRefused) commands.push_back(outcome.command.value_or(command));
    unverified_release = unverified_release || outcome.unverified;
    emit_component_progress(out, step.id, component_outcome_word(outcome.kind), i + 1, total);
    results.push_back(update_result_record(outcome, step, command));
  }
  const bool beta = load_config(h.config_dir).update_channel != UpdateChannel::kStable;
  return finish_components_update(out, beta, results, commands, unverified_release);
}

}  // namespace tavrel
