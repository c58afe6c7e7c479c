#include "cli/src/setup/machine_steps.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/setup/setup.hpp"

#include <set>

#include "cli/src/services/checks/dev_forward_line.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/setup/admin_batch.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kMiseInstallScript = "https://mise.run";
constexpr std::string_view kVcRuntimePackage = "Microsoft.VCRedist.2015+.x64";
constexpr std::string_view kOdbcPackage = "Microsoft.msodbcsql.18";
constexpr std::string_view kOdbcDriver = "ODBC Driver 18 for SQL Server";
constexpr std::string_view kHostAddress = "172.31.250.1";
constexpr std::string_view kVmAddress = "172.31.250.10";
constexpr std::string_view kAdapter = "vEthernet (Tavrel)";
constexpr std::string_view kRuleName = "Tavrel-DevForward";
constexpr std::string_view kRuleDisplay = "Tavrel: the local site VM reaches tavrel dev runs";

struct PackageManager {
  std::string_view program;
  std::vector<std::string> commands;
};

const std::vector<PackageManager>& git_package_managers() {
  static const std::vector<PackageManager> table{
      {"apt-get", {"apt-get update", "apt-get install -y git"}},
      {"dnf", {"dnf install -y git"}},
      {"zypper", {"zypper --non-interactive install git"}},
      {"pacman", {"pacman -S --noconfirm git"}},
  };
  return table;
}

bool program_present(SetupHost& host, std::string_view name) {
  return host.runner.has_program(name) || host.runner.find_program(name).has_value();
}

// A program found outside PATH is put on this process's PATH so later steps find it.
bool find_and_add(SetupHost& host, std::string_view name) {
  if (host.runner.has_program(name)) return true;
  auto found = host.runner.find_program(name);
  if (!found) return false;
  host.runner.prepend_to_path(found->parent_path());
  return host.runner.has_program(name);
}

bool run_winget(SetupHost& host, std::string_view package) {
  return host.runner.run_attached("winget", winget_install_args(package)) == AttachedOutcome::kSucceeded;
}

bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(link_status(path, ec));
}

std::string join_windows_path(std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    base += "\\" + std::string(part);
  }
  return base;
}

std::string normalize_folder(std::string_view folder) {
  std::string text(trim_ascii_space(folder));
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return ascii_lower(text);
}

std::filesystem::path defender_memory_path(const std::filesystem::path& config_dir) {
  return config_dir / "defender-dev.txt";
}

std::vector<std::string> read_defender_memory(const std::filesystem::path& config_dir) {
  std::vector<std::string> lines;
  auto text = read_file_text(defender_memory_path(config_dir));
  if (!text) return lines;
  for (std::string_view line : text_lines(*text)) lines.emplace_back(line);
  return lines;
}

bool remember_defender_folders(const std::filesystem::path& config_dir, const std::vector<std::string>& folders) {
  std::vector<std::string> lines = read_defender_memory(config_dir);
  for (const auto& folder : folders)
    if (!defender_folder_covered(lines, folder)) lines.push_back(folder);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return write_state_file(defender_memory_path(config_dir), text).has_value();
}

std::optional<bool> read_flag_line(std::string_view output, std::string_view key) {
  for (std::string_view raw : text_lines(output)) {
    std::string_view line = trim_ascii_space(raw);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return ascii_iequal(trim_ascii_space(line.substr(key.size() + 1)), "true");
  }
  return std::nullopt;
}

std::optional<CapturedOutput> capture_powershell(SetupHost& host, std::string_view script) {
  return host.runner.run_with_minimal_env("powershell", encode_powershell_command(script));
}

std::string dev_forward_detail(bool windows) { return forward_target(windows); }

bool listing_covers(std::string_view listing, const std::vector<std::uint16_t>& ports) {
  for (std::uint16_t port : ports) {
    bool found = false;
    for (std::string_view raw : text_lines(listing)) {
      std::string line(trim_ascii_space(raw));
      for (auto at = line.find("/32\""); at != std::string::npos; at = line.find("/32\"")) line.erase(at, 3);
      found = found || (line.find("rule family=\"ipv4\"") != std::string::npos &&
                        line.find(" source address=\"172.31.250.10\"") != std::string::npos &&
                        line.find(" destination address=\"172.31.250.1\"") != std::string::npos &&
                        line.find(" port port=\"" + std::to_string(port) + "\" protocol=\"tcp\"") != std::string::npos &&
                        line.ends_with(" accept"));
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::string winget_script_line(std::string_view package) {
  return winget_command_text(package) + "\nif ($LASTEXITCODE -ne 0) { throw \"winget exited $LASTEXITCODE\" }";
}

bool git_available(SetupHost& host) { return program_present(host, "git"); }

std::optional<std::string> git_install_command(SetupHost& host) {
  if (host.windows) return winget_command_text("Git.Git");
  for (const auto& manager : git_package_managers())
    if (host.runner.has_program(manager.program)) return join_root_commands(manager.commands).script;
  return std::nullopt;
}

bool install_git(Output& out, SetupRun& run, SetupHost& host) {
  if (find_and_add(host, "git")) return true;
  auto command = git_install_command(host);
  bool reported = false;
  if (command) {
    out.emit_keyed_step("git.installing", json{{"command", *command}}, "installing git: " + *command);
    if (!run.admin) run.admin = AdminBatch{};
    const std::string script = host.windows ? winget_script_line("Git.Git") : *command;
    reported = run_admin_step(*run.admin, out, host, AdminId::kGit, script, [&] {
      if (host.windows) return run_winget(host, "Git.Git");
      return host.runner.run_attached("sh", {"-c", *command}) == AttachedOutcome::kSucceeded;
    });
  }
  const bool usable = reported && find_and_add(host, "git");
  if (run.admin) run.admin->mark(AdminId::kGit, usable);
  if (usable) {
    record_setup_step(run, out, "git", "done", json::object(), "git is installed");
    return true;
  }
  std::string message;
  std::string next;
  if (reported) {
    message = "git was installed but is not found yet: open a new terminal, then run tavrel setup again (no git "
              "credential helper or identity was set)";
    next = "tavrel setup";
  } else {
    message = "git is not installed, so no git credential helper or identity was set";
    next = command ? *command
                   : "install git with your package manager (for example sudo apt-get install -y git), then run tavrel "
                     "setup";
  }
  out.emit_warning(message + ": run " + next);
  record_setup_step(run, out, "git", "manual", json::object(), message, next);
  run.commands.push_back(next);
  return false;
}

bool vc_runtime_missing(const Env& env) {
  std::string root = std::string(env.get_nonempty("SystemRoot").value_or(env.get_nonempty("windir").value_or("C:\\Windows")));
  for (std::string_view dll : {"VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"})
    if (!is_regular(join_windows_path(root, {"System32", dll}))) return true;
  return false;
}

void install_vc_runtime(Output& out, SetupRun& run, const Env& env, SetupHost& host) {
  if (!host.windows || !vc_runtime_missing(env)) return;
  const std::string command = winget_command_text(kVcRuntimePackage);
  out.emit_keyed_step("vc_runtime.installing", json{{"command", command}}, "installing the Visual C++ runtime: " + command);
  if (!run.admin) run.admin = AdminBatch{};
  run_admin_step(*run.admin, out, host, AdminId::kVcRuntime, winget_script_line(kVcRuntimePackage),
                 [&] { return run_winget(host, kVcRuntimePackage); });
  const bool present = !vc_runtime_missing(env);
  run.admin->mark(AdminId::kVcRuntime, present);
  if (present) {
    record_setup_step(run, out, "vc_runtime", "done", json::object(), "the Visual C++ runtime is installed");
    return;
  }
  const std::string message = "the Visual C++ runtime (DBDelve needs it) is not installed";
  out.emit_warning(message + ": run " + command);
  record_setup_step(run, out, "vc_runtime", "warn", json::object(), message, command);
}

OdbcDriverState find_odbc_driver_registration(SetupHost& host, std::string_view driver) {
  auto run = host.runner.run_program("reg", {"query", "HKLM\\SOFTWARE\\ODBC\\ODBCINST.INI\\ODBC Drivers"});
  if (!run) return OdbcDriverState::kCouldNotCheck;
  std::vector<std::string> names;
  for (std::string_view line : text_lines(run->stdout_text)) {
    auto at = line.find("REG_SZ");
    if (at == std::string_view::npos) continue;
    if (ascii_iequal(trim_ascii_space(line.substr(at + 6)), "installed"))
      names.emplace_back(trim_ascii_space(line.substr(0, at)));
  }
  if (run->success || !names.empty()) {
    for (const auto& name : names)
      if (ascii_iequal(name, driver)) return OdbcDriverState::kInstalled;
    return OdbcDriverState::kMissing;
  }
  if (ascii_lower(run->stderr_text).find("unable to find") != std::string::npos) return OdbcDriverState::kMissing;
  return OdbcDriverState::kCouldNotCheck;
}

void install_odbc_driver(Output& out, SetupRun& run, SetupHost& host, OdbcDriverState state) {
  if (!host.windows || (state != OdbcDriverState::kMissing && state != OdbcDriverState::kCouldNotCheck)) return;
  const std::string command = winget_command_text(kOdbcPackage);
  if (state == OdbcDriverState::kCouldNotCheck) {
    record_setup_step(run, out, "odbc", "warn", json::object(), "could not check ODBC Driver 18; check Windows ODBC drivers",
                      command);
    return;
  }
  out.emit_keyed_step("odbc.installing", json{{"command", command}}, "installing SQL Server ODBC Driver 18: " + command);
  if (!run.admin) run.admin = AdminBatch{};
  run_admin_step(*run.admin, out, host, AdminId::kOdbc, winget_script_line(kOdbcPackage),
                 [&] { return run_winget(host, kOdbcPackage); });
  const bool installed = find_odbc_driver_registration(host, kOdbcDriver) == OdbcDriverState::kInstalled;
  run.admin->mark(AdminId::kOdbc, installed);
  if (installed) record_setup_step(run, out, "odbc", "done", json::object(), "SQL Server ODBC Driver 18 is installed");
  else record_setup_step(run, out, "odbc", "warn", json::object(), "SQL Server ODBC Driver 18 could not be verified", command);
}

bool mise_present(SetupHost& host) { return program_present(host, "mise"); }

std::string mise_person_command(bool windows) {
  if (windows) return winget_command_text("jdx.mise");
  return "curl -fsSL " + std::string(kMiseInstallScript) + " | sh";
}

void install_mise(Output& out, SetupRun& run, SetupHost& host) {
  if (mise_present(host)) return;
  const std::string command = mise_person_command(host.windows);
  bool done = false;
  if (host.windows) {
    out.emit_keyed_step("mise.installing", json{{"command", command}}, "installing mise: " + command);
    done = run_winget(host, "jdx.mise") && mise_present(host);
  }
  // Off Windows mise's installer is a script piped into a shell; nothing here can check what it
  // downloads, so the person runs it.
  if (done) {
    record_setup_step(run, out, "mise", "done", json::object(), "mise is installed");
    return;
  }
  out.emit_warning("mise (it installs each app's tools) is not installed: run " + command);
  record_setup_step(run, out, "mise", "warn", json::object(), "mise (it installs each app's tools) is not installed",
                    command);
}

LongPathsState probe_long_paths(SetupHost& host) {
  if (!host.windows) return LongPathsState::kNotWindows;
  auto run = host.runner.run_with_minimal_env(
      "reg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem", "/v", "LongPathsEnabled"});
  if (!run) return LongPathsState::kUnreadable;
  if (run->success)
    for (std::string_view line : text_lines(run->stdout_text)) {
      auto fields = split_blank_fields(line);
      if (fields.size() >= 3 && fields[0] == "LongPathsEnabled" && fields[2] == "0x1") return LongPathsState::kEnabled;
    }
  return LongPathsState::kDisabled;
}

void enable_long_paths(Output& out, SetupRun& run, SetupHost& host, LongPathsState planned) {
  if (planned != LongPathsState::kDisabled) return;
  const std::string command(kLongPathsCommand);
  out.emit_keyed_step("long_paths.enabling", json{{"command", command}}, "enabling Windows long paths: " + command);
  if (!run.admin) run.admin = AdminBatch{};
  run_admin_step(*run.admin, out, host, AdminId::kLongPaths, std::string(kLongPathsScript), [&] {
    return host.runner.run_attached("reg", {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem", "/v",
                                            "LongPathsEnabled", "/t", "REG_DWORD", "/d", "1", "/f"}) ==
           AttachedOutcome::kSucceeded;
  });
  const bool enabled = probe_long_paths(host) == LongPathsState::kEnabled;
  run.admin->mark(AdminId::kLongPaths, enabled);
  if (enabled) {
    record_setup_step(run, out, "long_paths", "done", json::object(), "Windows long paths are enabled");
    return;
  }
  out.emit_warning("Windows long paths are not enabled (deep dependency trees may fail): run " + command +
                   " as administrator");
  record_setup_step(run, out, "long_paths", "warn", json::object(),
                    "Windows long paths are not enabled (deep dependency trees may fail)", command);
}

std::vector<std::string> defender_exclusion_paths(const Env& env) {
  std::vector<std::string> folders;
  auto var = [&](std::string_view name) { return env.get_nonempty(name); };
  if (auto xdg = var("XDG_CACHE_HOME")) folders.push_back(join_windows_path(std::string(*xdg), {"tavrel", "dd"}));
  else if (auto local = var("LOCALAPPDATA")) folders.push_back(join_windows_path(std::string(*local), {"tavrel", "dd"}));
  else if (auto home = var("HOME")) folders.push_back(join_windows_path(std::string(*home), {".cache", "tavrel", "dd"}));
  else if (auto profile = var("USERPROFILE"))
    folders.push_back(join_windows_path(std::string(*profile), {".cache", "tavrel", "dd"}));
  if (auto local = var("LOCALAPPDATA")) folders.push_back(join_windows_path(std::string(*local), {"npm-cache"}));
  auto home = var("USERPROFILE");
  if (!home) home = var("HOME");
  if (home) folders.push_back(join_windows_path(std::string(*home), {"src"}));
  return folders;
}

bool defender_folder_covered(const std::vector<std::string>& list, std::string_view folder) {
  const std::string wanted = normalize_folder(folder);
  for (const auto& entry : list) {
    const std::string e = normalize_folder(entry);
    if (e.empty()) continue;
    if (wanted == e || (wanted.starts_with(e) && wanted[e.size()] == '\\')) return true;
  }
  return false;
}

DefenderState read_defender_state(SetupHost& host, const std::vector<std::string>& folders,
                                  const std::filesystem::path& config_dir) {
  if (!host.windows) return DefenderState::kNotWindows;
  if (folders.empty()) return DefenderState::kUnreadable;
  const std::string script =
      "$ns = 'root/Microsoft/Windows/Defender'\n"
      "try { $s = Get-CimInstance -Namespace $ns -ClassName MSFT_MpComputerStatus -ErrorAction Stop } catch { "
      "'defender=False'; exit 0 }\n"
      "'defender=' + ([bool]$s.AMServiceEnabled -and [bool]$s.RealTimeProtectionEnabled)\n"
      "$p = Get-CimInstance -Namespace $ns -ClassName MSFT_MpPreference -ErrorAction Stop\n"
      "foreach ($x in @($p.ExclusionPath)) { if ($x) { 'path=' + $x } }\n";
  auto run = capture_powershell(host, script);
  if (!run || !run->success) return DefenderState::kUnreadable;
  std::optional<bool> active;
  std::vector<std::string> excluded;
  for (std::string_view raw : text_lines(run->stdout_text)) {
    std::string_view line = trim_ascii_space(raw);
    if (line.starts_with("defender=")) active = line.size() == 13 && ascii_iequal(line.substr(9), "true");
    else if (line.starts_with("path=")) excluded.emplace_back(line.substr(5));
  }
  if (!active) return DefenderState::kUnreadable;
  if (!*active) return DefenderState::kInactive;
  for (const auto& entry : excluded)
    if (entry.size() > 2 && entry.starts_with("N/A")) {
      const auto memory = read_defender_memory(config_dir);
      for (const auto& folder : folders)
        if (!defender_folder_covered(memory, folder)) return DefenderState::kHidden;
      return DefenderState::kExcluded;
    }
  for (const auto& folder : folders)
    if (!defender_folder_covered(excluded, folder)) return DefenderState::kMissing;
  return DefenderState::kExcluded;
}

bool defender_scans_checkout(SetupHost& host, const Env& env, const std::filesystem::path& config_dir,
                             std::string_view folder) {
  if (!host.windows) return false;
  std::vector<std::string> excluded = defender_exclusion_paths(env);
  for (auto& recorded : read_defender_memory(config_dir)) excluded.push_back(std::move(recorded));
  if (defender_folder_covered(excluded, folder)) return false;
  const DefenderState state = read_defender_state(host, {std::string(folder)}, config_dir);
  return state == DefenderState::kMissing || state == DefenderState::kHidden;
}

DefenderPlan probe_defender(SetupHost& host, const Env& env, const std::filesystem::path& config_dir) {
  if (!host.windows) return {};
  DefenderPlan plan{defender_exclusion_paths(env), DefenderState::kUnreadable};
  plan.state = read_defender_state(host, plan.folders, config_dir);
  return plan;
}

std::string defender_exclusion_script(const std::vector<std::string>& folders) {
  std::vector<std::string> quoted;
  for (const auto& folder : folders) quoted.push_back(powershell::quote_powershell(folder));
  return "Add-MpPreference -ExclusionPath " + join_texts(quoted, ",");
}

bool defender_wanted(DefenderState state) { return state == DefenderState::kMissing || state == DefenderState::kHidden; }

void exclude_from_defender(Output& out, SetupRun& run, SetupHost& host, const Env& env,
                           const std::filesystem::path& config_dir, const DefenderPlan& planned) {
  if (!defender_wanted(planned.state)) return;
  out.emit_keyed_step("defender_dev.adding", json{{"paths", planned.folders}},
                      "excluding tavrel's dependency caches and your project folder from Microsoft Defender's scan");
  if (!run.admin) run.admin = AdminBatch{};
  const std::string script = defender_exclusion_script(planned.folders);
  const bool ran = run_admin_step(*run.admin, out, host, AdminId::kDefenderDev, script,
                                  [&] { return run_powershell_direct(host, script); });
  const DefenderState now = read_defender_state(host, defender_exclusion_paths(env), config_dir);
  const bool done = now == DefenderState::kExcluded ||
                    (now == DefenderState::kHidden && ran && remember_defender_folders(config_dir, planned.folders));
  run.admin->mark(AdminId::kDefenderDev, done);
  if (done) {
    record_setup_step(run, out, "defender_dev", "done", json::object(),
                      "Microsoft Defender does not scan " + join_texts(planned.folders, ", "));
    return;
  }
  const std::string message =
      "Microsoft Defender still scans tavrel's dependency caches and your project folder (installs are slower)";
  out.emit_warning(message + ": run tavrel setup again and accept the administrator prompt");
  record_setup_step(run, out, "defender_dev", "warn", json::object(), message, "tavrel setup");
}

std::expected<int, CommandError> run_defender_checkout(Output& out, const std::filesystem::path& config_dir,
                                                       SetupHost& host, const std::string& folder) {
  auto canonical = canonicalize_path(folder);
  std::error_code ec;
  if (!canonical || !std::filesystem::is_directory(*canonical, ec))
    return fail(exit_code::kUsage, "the folder does not exist");
  std::string path = canonical->string();
  if (path.starts_with("\\\\?\\UNC\\")) path = "\\\\" + path.substr(8);
  else if (path.starts_with("\\\\?\\")) path = path.substr(4);
  const DefenderState state = read_defender_state(host, {path}, config_dir);
  auto result = [&](std::string_view word, const std::string& text) {
    return out.emit_result(json{{"path", path}, {"state", word}}, text);
  };
  switch (state) {
    case DefenderState::kExcluded: return result("excluded", "Microsoft Defender already leaves out " + path + "\n");
    case DefenderState::kInactive:
    case DefenderState::kNotWindows:
      return result("inactive", "Microsoft Defender does not scan this PC's files in real time: nothing to exclude\n");
    case DefenderState::kUnreadable:
      return fail(exit_code::kIncomplete, "could not read Microsoft Defender's settings; nothing was changed");
    case DefenderState::kMissing:
    case DefenderState::kHidden: break;
  }
  AdminBatch batch;
  batch.mode = ElevationMode::kUac;
  const std::string script = defender_exclusion_script({path});
  const bool ran = run_admin_step(batch, out, host, AdminId::kDefenderDev, script,
                                  [&] { return run_powershell_direct(host, script); });
  const DefenderState now = read_defender_state(host, {path}, config_dir);
  if (now == DefenderState::kExcluded || (now == DefenderState::kHidden && ran && remember_defender_folders(config_dir, {path})))
    return result("excluded", "Microsoft Defender does not scan " + path + " any more\n");
  return fail(with_error_data(new_command_error(exit_code::kIncomplete,
                                                "Microsoft Defender still scans " + path +
                                                    ": the administrator confirmation was declined or failed (installs "
                                                    "there stay slower)"),
                              json{{"path", path}, {"state", "scanned"}}));
}

std::vector<std::uint16_t> dev_forward_ports() {
  std::set<std::uint16_t> ports;
  for (const auto& manifest : devkit::builtin_app_catalog())
    if (manifest.dev)
      for (const auto& [name, service] : manifest.dev->services)
        if (service.port != 0) ports.insert(service.port);
  return {ports.begin(), ports.end()};
}

DevForwardState probe_dev_forward(SetupHost& host) {
  if (host.windows) {
    const std::string adapter = powershell::quote_powershell(kAdapter);
    const std::string display = powershell::quote_powershell(kRuleDisplay);
    const std::string program = powershell::quote_powershell(host.self_path.string());
    const std::string script =
        "$a = [bool]([System.Net.NetworkInformation.NetworkInterface]::GetAllNetworkInterfaces() | Where-Object { "
        "$_.Name -eq " + adapter + " })\n"
        "try { $r = (New-Object -ComObject HNetCfg.FwPolicy2).Rules.Item(" + display + ") } catch { $r = $null }\n"
        "$ips = { param($s) @(([string]$s) -split ',' | ForEach-Object { ($_ -split '[/-]')[0].Trim() }) }\n"
        "$ok = [bool]$r -and [bool]$r.Enabled -and ($r.Action -eq 1) -and ($r.Direction -eq 1) -and "
        "([string]$r.ApplicationName -ieq " + program + ") -and ((& $ips $r.LocalAddresses) -contains '" +
        std::string(kHostAddress) + "') -and ((& $ips $r.RemoteAddresses) -contains '" + std::string(kVmAddress) +
        "')\n\"adapter=\" + $a\n\"rule=\" + $ok";
    auto run = capture_powershell(host, script);
    if (!run || !run->success) return DevForwardState::kUnreadable;
    auto adapter_flag = read_flag_line(run->stdout_text, "adapter");
    auto rule_flag = read_flag_line(run->stdout_text, "rule");
    if (!adapter_flag || !rule_flag) return DevForwardState::kUnreadable;
    if (!*adapter_flag) return DevForwardState::kNoNetwork;
    return *rule_flag ? DevForwardState::kPresent : DevForwardState::kMissing;
  }
  if (!host.runner.has_program("firewall-cmd")) return DevForwardState::kNoFirewall;
  if (auto active = host.runner.run_with_minimal_env("systemctl", {"is-active", "firewalld"})) {
    if (!active->success || trim_ascii_space(active->stdout_text) != "active") return DevForwardState::kNoFirewall;
  } else {
    auto state = host.runner.run_with_minimal_env("firewall-cmd", {"--state"});
    if (!state || !state->success || trim_ascii_space(state->stdout_text) != "running") return DevForwardState::kNoFirewall;
  }
  auto zones = host.runner.run_with_minimal_env("firewall-cmd", {"--get-zones"});
  if (!zones || !zones->success) return DevForwardState::kUnreadable;
  bool libvirt = false;
  for (auto word : split_blank_fields(zones->stdout_text)) libvirt = libvirt || trim_ascii_space(word) == "libvirt";
  if (!libvirt) return DevForwardState::kNoNetwork;
  auto runtime = host.runner.run_with_minimal_env("firewall-cmd", {"--zone=libvirt", "--list-rich-rules"});
  auto permanent = host.runner.run_with_minimal_env("firewall-cmd", {"--permanent", "--zone=libvirt", "--list-rich-rules"});
  if (!runtime || !runtime->success) return DevForwardState::kUnreadable;
  const auto ports = dev_forward_ports();
  if (!listing_covers(runtime->stdout_text, ports)) return DevForwardState::kMissing;
  if (!permanent || !permanent->success || listing_covers(permanent->stdout_text, ports)) return DevForwardState::kPresent;
  return DevForwardState::kMissing;
}

bool wants_dev_forward_rule(DevForwardState state, bool windows) {
  return state == DevForwardState::kMissing || (state == DevForwardState::kUnreadable && !windows);
}

DevForwardCommands dev_forward_commands(SetupHost& host) {
  if (host.windows) {
    const std::string name = powershell::quote_powershell(kRuleName);
    return {"tavrel setup",
            "Get-NetFirewallRule -Name " + name + " -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n" +
                "New-NetFirewallRule -Name " + name + " -DisplayName " + powershell::quote_powershell(kRuleDisplay) +
                " -Group 'Tavrel' -Direction Inbound -Action Allow -Protocol TCP -Program " +
                powershell::quote_powershell(host.self_path.string()) + " -LocalAddress '" + std::string(kHostAddress) +
                "' -RemoteAddress '" + std::string(kVmAddress) + "' -InterfaceAlias " + powershell::quote_powershell(kAdapter) +
                " -Profile Any | Out-Null"};
  }
  std::string rules;
  for (std::uint16_t port : dev_forward_ports())
    rules += " --add-rich-rule='rule family=\"ipv4\" source address=\"172.31.250.10/32\" destination "
             "address=\"172.31.250.1/32\" port port=\"" + std::to_string(port) + "\" protocol=\"tcp\" accept'";
  const PackageInstall root =
      join_root_commands({"firewall-cmd --permanent --zone=libvirt" + rules, "firewall-cmd --zone=libvirt" + rules});
  std::string person = root.sudo_command;
  for (auto at = person.find("sudo -n "); at != std::string::npos; at = person.find("sudo -n ", at)) person.erase(at + 5, 3);
  return {person, root.script};
}

std::optional<std::string> dev_forward_change_line(DevForwardState state, bool windows) {
  if (!wants_dev_forward_rule(state, windows)) return std::nullopt;
  return "allow the local site VM (172.31.250.10) to reach tavrel's dev runs on 172.31.250.1 (" +
         dev_forward_detail(windows) + ")";
}

void allow_dev_forward(Output& out, SetupRun& run, SetupHost& host, DevForwardState planned) {
  if (!wants_dev_forward_rule(planned, host.windows)) return;
  const DevForwardCommands commands = dev_forward_commands(host);
  json args = host.windows ? json{{"rule", kRuleName}} : json{{"zone", "libvirt"}};
  args["ports"] = dev_forward_ports();
  const std::string detail = dev_forward_detail(host.windows);
  out.emit_keyed_step("dev_forward.adding", args, "allowing the local site VM to reach tavrel's dev runs (" + detail + ")");
  if (!run.admin) run.admin = AdminBatch{};
  const bool ran = run_admin_step(*run.admin, out, host, AdminId::kDevForward, commands.admin_script, [&] {
    return host.windows ? run_powershell_direct(host, commands.admin_script)
                        : run_shell_attached(host.runner, host.windows, commands.admin_script);
  });
  const DevForwardState now = probe_dev_forward(host);
  const bool done = now == DevForwardState::kPresent || (!host.windows && now == DevForwardState::kUnreadable && ran);
  run.admin->mark(AdminId::kDevForward, done);
  if (done) {
    record_setup_step(run, out, "dev_forward", "done", json::object(),
                      "the local site VM can reach tavrel's dev runs (" + detail + ")");
    return;
  }
  const std::string message = "the local site VM cannot reach tavrel's dev runs: the " + detail +
                              (host.windows ? " is missing" : " are missing");
  out.emit_warning(message + ": run " + (host.windows ? "tavrel setup again" : commands.person_command + ", or tavrel setup again,") +
                   " and accept the administrator prompt");
  record_setup_step(run, out, "dev_forward", "warn", json::object(), message, commands.person_command);
}

}  // namespace tavrel
