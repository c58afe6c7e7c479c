// The connection of one service to the local VM's site: the plan of its configuration, the one
// guest batch "connect", the configuration written from the VM's answers, and the undo of a
// connection that failed part-way.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/dev_run/written_files.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/site/site_material.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/db/vm_db.hpp"
#include "cli/src/vm/update/vm_update.hpp"
#include "cli/src/vm/restore/vm_restore.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"
#include "devkit/src/devfile/service_settings.hpp"

namespace tavrel::dev_site {

namespace fs = std::filesystem;
using lab::current_git_branch;
using lab::ensure_secret_file_untracked;
using lab::exclude_config_from_git;
using lab::exclude_secret_file;
using nlohmann::json;
using vm_db::close_sql_port_script;
using vm_db::kRunEndAction;
using vm_db::open_sql_port;

namespace {

constexpr std::uint32_t kGuestMinutes = 5;
constexpr std::string_view kSqlHostPort = "172.31.250.10";
constexpr std::string_view kDefaultOdbcDriver = "ODBC Driver 18 for SQL Server";
constexpr std::string_view kOdbcInstallHint = "tavrel setup installs it (Windows), or install it from Microsoft's packages";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = ascii_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// A query value: "+" is a space and "%XX" a byte; a "%" without two hex digits stays.
std::string form_value_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string, std::less<>> local_site_values() {
  const std::string site(kLocalSiteHost);
  return {{"basepath", "/ng"},
          {"domain_name", site},
          {"keycloak_issuer", "https://" + site + "/ng/auth/realms/tavrel"},
          {"legacy_apps_domain", site},
          {"nextauth_url", "https://" + site + "/ng/api/auth"}};
}

std::vector<std::string> guest_value_keys(std::string_view name) {
  std::string lowered = ascii_lower(name);
  std::vector<std::string> keys{lowered};
  if (lowered == "better_auth_secret") keys.emplace_back("nextauth_secret");
  if (lowered == "accesstoken_public_key") keys.emplace_back("accesstoken_rsa_legacy_public_key");
  return keys;
}

devkit::TargetVars site_vars(const devkit::Service&, std::string_view vm, std::string_view branch) {
  return devkit::TargetVars{std::string(vm), std::string(kLocalSiteHost), "local", std::string(branch)};
}

// The secret wants of the service's keys merged by id (the first keys and app kept; required
// when any is).
std::vector<GuestValueWant> merged_wants(const std::vector<GuestValueWant>& wants) {
  std::vector<GuestValueWant> merged;
  for (const auto& want : wants) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const GuestValueWant& w) { return w.id == want.id; });
    if (it == merged.end()) merged.push_back(want);
    else it->required = it->required || want.required;
  }
  return merged;
}

std::string guest_wants_json(const std::vector<GuestValueWant>& wants) {
  json list = json::array();
  for (const auto& w : wants) list.push_back({{"app", w.app ? json(*w.app) : json(nullptr)}, {"id", w.id}, {"keys", w.keys}});
  return list.dump();
}

// The guest-values step: the values the VM's agent rendered into its values.json files.
std::string guest_values_script() {
  return R"PS($ErrorActionPreference = 'Stop'
$wants = @($stdin | ConvertFrom-Json)
$base = Join-Path $env:ProgramFiles 'Ovantis Labs'
$records = @()
foreach ($file in @(Get-ChildItem -LiteralPath $base -Filter 'values.json' -Recurse -Depth 2 -File -ErrorAction SilentlyContinue)) {
  try { $parsed = Get-Content -LiteralPath $file.FullName -Raw | ConvertFrom-Json } catch { continue }
  $records += [pscustomobject]@{ Path = $file.FullName; App = [string]$parsed.app; Json = $parsed }
}
foreach ($want in $wants) {
  $considered = @($records | Where-Object { $null -eq $want.app -or $_.App -ieq [string]$want.app })
  foreach ($key in @($want.keys)) {
    $hits = @()
    foreach ($r in $considered) {
      foreach ($p in $r.Json.PSObject.Properties) {
        if ($p.Name -ieq $key -and ($p.Value -is [string] -or $p.Value -is [ValueType])) {
          $v = if ($p.Value -is [string]) { $p.Value } else { ConvertTo-Json $p.Value -Compress }
          $hits += [pscustomobject]@{ Path = $r.Path; Value = $v }
        }
      }
    }
    if ($hits.Count -eq 0) { continue }
    $distinct = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::Ordinal)
    foreach ($h in $hits) { [void]$distinct.Add([string]$h.Value) }
    if ($distinct.Count -gt 1) { throw ($want.id + ': ' + $key + ' differs between ' + (($hits | ForEach-Object { $_.Path }) -join ', ')) }
    Write-Output ('dev-site-value|' + $want.id + '|' + [System.Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes([string]$hits[0].Value)))
    break
  }
}
)PS";
}

// The place in the list of a connect batch's "route:<index>" step; none for other steps.
std::optional<std::size_t> route_step_index(std::string_view step) {
  if (!step.starts_with("route:")) return std::nullopt;
  std::string_view digits = step.substr(6);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

}  // namespace

GuestStep connect_step_timing(const GuestStepResult& result, const std::vector<std::string>& services) {
  GuestStep step{result.name, std::nullopt, result.elapsed_ms, result.ok};
  std::string_view index = result.name;
  if (!index.starts_with("route:")) return step;
  index.remove_prefix(6);
  if (index.starts_with('+')) index.remove_prefix(1);
  if (index.empty() || !std::ranges::all_of(index, [](char c) { return c >= '0' && c <= '9'; })) return step;
  step.step = "route_install";
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), number);
  if (error == std::errc() && end == index.data() + index.size() && number < services.size())
    step.service = services[number];
  return step;
}

std::expected<TraefikAnswer, CommandError> apply_traefik_folder(TimedGuest& guest) {
  auto applied = guest.run("traefik", traefik_change_script(true));
  if (!applied) return std::unexpected(std::move(applied.error()));
  auto answer = read_traefik_marker(*applied);
  if (!answer) return std::unexpected(new_command_error(exit_code::kUnexpected, answer.error()));
  return std::move(*answer);
}

std::expected<bool, CommandError> setup_traefik_for_run(Output& out, TimedGuest& guest, const TraefikAnswer& probe) {
  TraefikAnswer answer = probe;
  bool switched = false;
  if (answer.state == "needed") {
    if (auto busy = agent_busy_reason(guest.hypervisor(), guest.vm(), guest.credential(), kGuestMinutes))
      return std::unexpected(new_command_error(
          exit_code::kIncomplete,
          fmt::format("the ov agent in the local VM is busy ({}): Traefik is set up once it is idle, start again in a minute",
                      *busy)));
    answer = TAVREL_TRY(apply_traefik_folder(guest));
    switched = true;
  }
  const std::string dir = quote_guest_line(answer.detail);
  const std::string& vm = guest.vm();
  std::string message;
  if (answer.state == "ready") {
    message = fmt::format("Traefik in local VM {} watches {}", vm, dir);
  } else if (answer.state == "synced") {
    message = fmt::format("Traefik in local VM {} watches {} (the fleet's routes.yaml copied in again)", vm, dir);
  } else if (answer.state == "configured") {
    message = fmt::format("Traefik in local VM {} now watches {} (set up once; the configuration before is {})", vm, dir,
                          "config.yaml.tavrel-dev-backup");
  } else {
    return std::unexpected(
        new_command_error(exit_code::kUnexpected, "Traefik in the local VM cannot take this PC's routes: " + dir));
  }
  GuestRecord step;
  step.set("dir", answer.detail);
  step.set_own("state", answer.state);
  out.emit_keyed_step("dev.traefik", step, message);
  return switched;
}

CommandError connect_step_failure(std::string_view step, const std::optional<std::string>& routed_service,
                                  std::string_view vm, const GuestText& guest_message) {
  const std::string message = quote_guest_line(guest_message);
  std::string what;
  if (routed_service) {
    what = fmt::format("the route of {}", *routed_service);
  } else {
    what = std::string(step);
    for (char& c : what)
      if (c == '_') c = ' ';
  }
  return new_command_error(exit_code::kUnexpected, fmt::format("{} failed in local VM {}: {}", what, vm, message));
}

void emit_route_replaced(Output& out, const devkit::Service& service, std::string_view address, std::string_view vm,
                         const std::vector<GuestText>& stopped) {
  std::vector<std::string> paths;
  for (const auto& p : service.routes) paths.push_back(p.path);
  GuestRecord step;
  step.set("stopped", stopped);
  out.emit_keyed_step("dev.replaced", step,
                      fmt::format("{} -> {}:{} on {} (stopped: {})", join_texts(paths, ", "), address, service.port, vm,
                                  stopped.empty() ? "nothing" : quote_guest_list(stopped, ", ")));
}

std::string pem_certificates_only(std::string_view pem) {
  std::string out;
  bool inside = false;
  for (std::string_view line : split_at(pem, '\n')) {
    line = trim_ascii_space(line);
    if (!inside && line == "-----BEGIN CERTIFICATE-----") inside = true;
    if (!inside) continue;
    out += line;
    out += '\n';
    if (line == "-----END CERTIFICATE-----") inside = false;
  }
  return out;
}

std::optional<fs::path> site_trust_bundle(const fs::path& vm_root, std::string_view vm, const fs::path& config_dir,
                                          Output& out) {
  auto read = [](const fs::path& p) -> std::optional<std::string> {
    auto text = read_file_text(p);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  const fs::path site_ca = site_ca_file(vm_root, vm);
  const std::string site_blocks = pem_certificates_only(read(site_ca).value_or(""));
  if (site_blocks.empty()) {
    if (auto pinned = find_pinned_ca_file(config_dir, out)) return pinned->path();
    return std::nullopt;
  }
  const auto pinned = find_pinned_ca_file(config_dir, out);
  const std::string bundle = (pinned ? pinned->pem() : std::string()) + site_blocks;
  const fs::path target = config_dir / "site-trust" / (std::string(vm) + ".crt");
  if (read(target) == bundle) return target;
  if (!write_state_file(target, bundle)) return site_ca;
  return target;
}

std::vector<std::string> replaced_windows_services(const std::vector<devkit::AppManifest>& catalogue,
                                                   const devkit::Service& service,
                                                   const std::optional<devkit::AppManifest>& app) {
  std::set<std::string> names;
  for (const auto& replaced : service.replaces) {
    if (const auto* found = devkit::find_app(catalogue, replaced))
      for (const auto& w : found->runtime.windows_services) names.insert(w);
  }
  if (names.empty() && !service.replaces.empty() && app) return app->runtime.windows_services;
  return {names.begin(), names.end()};
}

ServiceConfigPlan plan_service_config(const devkit::Service& service, std::string_view vm, std::string_view branch) {
  ServiceConfigPlan plan{std::string(branch), {}, {}};
  if (!service.config) return plan;
  const std::optional<std::string> app = service.config->render;
  const auto local = local_site_values();
  auto add = [&](GuestValueWant want) {
    if (std::find(plan.wants.begin(), plan.wants.end(), want) == plan.wants.end()) plan.wants.push_back(std::move(want));
  };
  for (const auto& [key, source] : devkit::config_key_values(service, site_vars(service, vm, branch))) {
    if (const auto* render = std::get_if<devkit::RenderRef>(&source)) {
      auto filled = devkit::render_value(render->template_text, local);
      if (filled) continue;
      for (const std::string& name : filled.error()) {
        GuestValueWant want{app ? *app + ":" + name : name, guest_value_keys(name), app, true};
        add(std::move(want));
      }
    } else if (const auto* vault = std::get_if<devkit::VaultRef>(&source)) {
      const std::string base = "vault:" + vault->path + "#" + vault->key;
      add(GuestValueWant{app ? *app + ":" + base : base, guest_value_keys(vault->key), app, !vault->optional});
    } else if (const auto* db = std::get_if<devkit::DbRef>(&source)) {
      if (std::find(plan.databases.begin(), plan.databases.end(), db->db) == plan.databases.end())
        plan.databases.push_back(db->db);
    }
  }
  return plan;
}

std::optional<std::string> odbc_driver_of(std::string_view connection) {
  // An ODBC string: "key=value" parts split at ";", a value in braces keeping its ";" and "}}".
  std::size_t at = 0;
  while (at < connection.size()) {
    const std::size_t eq = connection.find('=', at);
    if (eq == std::string_view::npos) break;
    const std::string_view key = trim_ascii_space(connection.substr(at, eq - at));
    std::size_t v = eq + 1;
    while (v < connection.size() && connection[v] == ' ') ++v;
    std::string value;
    std::size_t next = connection.size();
    if (v < connection.size() && connection[v] == '{') {
      std::size_t i = v + 1;
      for (; i < connection.size(); ++i) {
        if (connection[i] != '}') { value += connection[i]; continue; }
        if (i + 1 < connection.size() && connection[i + 1] == '}') { value += '}'; ++i; continue; }
        break;
      }
      const std::size_t semi = connection.find(';', i);
      next = semi == std::string_view::npos ? connection.size() : semi + 1;
    } else {
      const std::size_t semi = connection.find(';', v);
      const std::size_t end = semi == std::string_view::npos ? connection.size() : semi;
      value = std::string(trim_ascii_space(connection.substr(v, end - v)));
      next = semi == std::string_view::npos ? connection.size() : semi + 1;
    }
    if (ascii_iequal(key, "driver") && !value.empty()) return value;
    at = next;
  }
  // A URL form: "...?driver=ODBC+Driver+17+for+SQL+Server&...".
  const std::size_t query = connection.find('?');
  if (query == std::string_view::npos || connection.find("://") == std::string_view::npos) return std::nullopt;
  for (std::string_view part : split_at(connection.substr(query + 1), '&')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos || !ascii_iequal(part.substr(0, eq), "driver")) continue;
    const std::string decoded = form_value_decoded(part.substr(eq + 1));
    if (!decoded.empty()) return decoded;
  }
  return std::nullopt;
}

std::optional<std::string> odbc_driver_for_service(const devkit::Service& service, const devkit::AppManifest* app) {
  std::vector<const std::map<std::string, devkit::KeySource>*> tables;
  if (service.config) tables.push_back(&service.config->keys);
  tables.push_back(&service.process_env);
  for (const auto* table : tables)
    for (const auto& [name, source] : *table) {
      if (source.kind != devkit::KeySource::Kind::kValue) continue;
      if (const auto* text = std::get_if<std::string>(&source.value))
        if (auto driver = odbc_driver_of(*text)) return driver;
    }
  if (app)
    for (const auto& tool : app->toolchain)
      if (ascii_iequal(tool.tool, "odbc"))
        return tool.version ? fmt::format("ODBC Driver {} for SQL Server", *tool.version)
                            : std::string(kDefaultOdbcDriver);
  // A setting named for an ODBC connection, whatever its source.
  for (const auto* table : tables)
    for (const auto& entry : *table)
      if (entry.first == "odbc" || entry.first == "sqlalchemy") return std::string(kDefaultOdbcDriver);
  return std::nullopt;
}

std::optional<std::string> odbc_driver_warning(std::string_view driver, std::optional<bool> installed) {
  if (!installed || *installed) return std::nullopt;
  return fmt::format("{}: the service's database tasks (migrations) and its run cannot reach SQL Server without it; {}",
                     driver, kOdbcInstallHint);
}

bool odbc_driver_listed(std::string_view listing, bool windows, std::string_view driver) {
  for (std::string_view raw : text_lines(listing)) {
    const std::string_view line = trim_ascii_space(raw);
    std::string_view name;
    if (windows) {
      const auto at = line.find("REG_SZ");
      if (at == std::string_view::npos || !ascii_iequal(trim_ascii_space(line.substr(at + 6)), "installed")) continue;
      name = trim_ascii_space(line.substr(0, at));
    } else {
      if (line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
      name = trim_ascii_space(line.substr(1, line.size() - 2));
    }
    if (ascii_iequal(name, driver)) return true;
  }
  return false;
}

std::optional<bool> probe_odbc_driver(CommandRunner& runner, bool windows, std::string_view driver) {
  const auto listed = windows ? runner.run_program("reg", {"query", R"(HKLM\SOFTWARE\ODBC\ODBCINST.INI\ODBC Drivers)"})
                              : runner.run_program("odbcinst", {"-q", "-d"});
  if (!listed) return std::nullopt;
  if (odbc_driver_listed(listed->stdout_text, windows, driver)) return true;
  if (listed->success) return false;
  // No drivers at all: the key is missing, or unixODBC's list is empty.
  const std::string said = ascii_lower(listed->stderr_text + listed->stdout_text);  // guest-text-ok: this PC's, only read
  if (said.find("unable to find") != std::string::npos || said.find("sqlgetprivateprofilestring") != std::string::npos)
    return false;
  return std::nullopt;
}

std::expected<RenderedServiceConfig, CommandError> render_service_config(
    Output& out, CommandRunner& runner, const fs::path& config_dir, const fs::path& root, std::string_view service_name,
    const devkit::Service& service, std::string_view vm, std::string_view branch,
    const std::optional<LocalSiteLogin>& login, const std::map<std::string, std::string>& values) {
  if (!service.config)
    return fail(exit_code::kUnexpected, fmt::format("{} has no configuration file to write", service_name));
  const devkit::Config& config = *service.config;
  auto render_map = local_site_values();
  if (config.render) {
    const std::string prefix = *config.render + ":";
    for (const auto& [key, value] : values) {
      if (!key.starts_with(prefix)) continue;
      const std::string rest = key.substr(prefix.size());
      if (rest.starts_with("vault:")) continue;
      render_map.emplace(rest, value);
    }
  }
  const bool ini = config.format == devkit::Format::kIni;
  auto ini_safe = [&](std::string v) {
    if (!ini) return v;
    std::string outv;
    for (char c : v) {
      outv += c;
      if (c == '%') outv += '%';
    }
    return outv;
  };
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> missing_render, omitted_vault, omitted_db, secrets;
  json missing_vault = json::array();
  std::vector<std::string> missing_vault_names;
  for (const auto& [key, source] : devkit::config_key_values(service, site_vars(service, vm, branch))) {
    if (const auto* render = std::get_if<devkit::RenderRef>(&source)) {
      auto filled = devkit::render_value(render->template_text, render_map);
      if (filled) entries.emplace_back(key, *filled);
      else missing_render.insert(missing_render.end(), filled.error().begin(), filled.error().end());
    } else if (const auto* vault = std::get_if<devkit::VaultRef>(&source)) {
      const std::string reference = vault->path + "#" + vault->key;
      const std::string lookup = (config.render ? *config.render + ":" : std::string()) + "vault:" + reference;
      auto it = values.find(lookup);
      if (it != values.end()) {
        entries.emplace_back(key, ini_safe(it->second));
        secrets.push_back(it->second);
      } else if (vault->optional) {
        omitted_vault.push_back(key);
      } else {
        missing_vault_names.push_back(key);
        missing_vault.push_back({{"key", key}, {"secret", reference}});
      }
    } else if (const auto* db = std::get_if<devkit::DbRef>(&source)) {
      const std::string form = db->as.value_or("sqlalchemy");
      if (form == "username" || form == "password") {
        if (!login) {
          omitted_db.push_back(key);
          continue;
        }
        entries.emplace_back(key, ini_safe(form == "username" ? login->user : login->password));
      } else if (form == "host") {
        entries.emplace_back(key, std::string(kSqlHostPort));
      } else if (form == "port") {
        entries.emplace_back(key, "1433");
      } else if (form == "database") {
        entries.emplace_back(key, ini_safe(db->db));
      } else {
        entries.emplace_back(key, ini_safe(service_odbc_string(db->db, form, login)));
      }
    } else if (const auto* url = std::get_if<devkit::UrlValue>(&source)) {
      entries.emplace_back(key, url->text);
    } else if (const auto* host = std::get_if<devkit::HostValue>(&source)) {
      entries.emplace_back(key, host->host);
    } else if (const auto* fixed = std::get_if<devkit::FixedValue>(&source)) {
      entries.emplace_back(key, fixed->text);
    }
  }
  if (!missing_render.empty()) {
    std::sort(missing_render.begin(), missing_render.end());
    missing_render.erase(std::unique(missing_render.begin(), missing_render.end()), missing_render.end());
    return fail(with_next_hint(
        new_command_error(exit_code::kIncomplete,
                          fmt::format("the VM has no value for the render key(s) {}: the app would run with a wrong default",
                                      join_texts(missing_render, ", "))),
        "update the VM from My site so its agent renders the apps' configuration, then run again"));
  }
  if (!missing_vault_names.empty()) {
    CommandError error = with_next_hint(
        new_command_error(exit_code::kIncomplete,
                          fmt::format("the local site has no value for the secret(s) {}: the app would start without them",
                                      join_texts(missing_vault_names, ", "))),
        "update the VM (`tavrel vm update`, or My site) so its agent renders the app's secrets, then run again; if the "
        "app runs without a key, mark it `optional: true` in the app's catalog manifest");
    return fail(with_error_data(
        std::move(error),
        {{"hint",
          "Update the local site from My site so it gets this application's secrets, then start again. If the "
          "application can run without them, ask the catalog's owners to mark them optional."},
         {"missing_vault", missing_vault}}));
  }
  for (const auto& [key, value] : entries)
    if (auto refusal = devkit::check_service_env_rules(key, value)) return fail(exit_code::kIncomplete, *refusal);

  const auto header = devkit::config_header(
      {fmt::format("Written by `{}` for local VM {} (https://{}).",
                   shown_dev_command(service_name, {"--target", "site"}), vm, kLocalSiteHost),
       "Offline local site mode (no Vault or portal render): never commit this file."});
  if (!header)
    return fail(exit_code::kIncomplete, config.file + " is not written: the local VM's name puts a line break or another "
                                                      "control character into its header");
  const auto text = devkit::render_config_file(config.format, *header, entries);
  if (!text) return fail(exit_code::kIncomplete, config.file + " is not written: " + text.error());
  if (auto done = ensure_secret_file_untracked(runner, root, config.file); !done) return fail(std::move(done.error()));
  // Out of git before a secret is in it: a file git would take in is not written.
  if (auto done = exclude_config_from_git(runner, root, config.file); !done) return fail(std::move(done.error()));
  TAVREL_TRY_VOID(write_secret_config_file(out, config_dir, root, config.file, *text, entries));
  exclude_secret_file(out, runner, root, config.file);
  if (!omitted_vault.empty())
    out.emit_warning(fmt::format("local site mode omitted {}: {}", "optional Vault secrets the VM does not have",
                                 join_texts(omitted_vault, ", ")));
  if (!omitted_db.empty())
    out.emit_warning(
        fmt::format("local site mode omitted {}: {}", "SQL username/password keys", join_texts(omitted_db, ", ")));

  RenderedServiceConfig rendered;
  json keys = json::array();
  for (const auto& [key, value] : entries) {
    keys.push_back(key);
    if (key_names_a_secret(key)) secrets.push_back(value);
    if (config.format == devkit::Format::kDotenv) rendered.env.push_back({key, value});
  }
  if (login) secrets.push_back(login->password);
  rendered.secret_values = std::move(secrets);
  rendered.data = {{"file", config.file},
                   {"keys", keys},
                   {"omitted_vault", omitted_vault},
                   {"omitted_db_creds", omitted_db},
                   {"sql_login", login ? json(login->user) : json(nullptr)}};
  return rendered;
}

std::expected<ConfigConnection, CommandError> plan_config_connection(
    const VmLock& held, Output& out, CommandRunner& runner, Hypervisor& hypervisor, const fs::path& vm_root,
    const fs::path& root, const std::vector<const devkit::Service*>& services, std::optional<std::size_t>* failed_at) {
  const std::string_view vm = held.name();
  ConfigConnection connection;
  std::vector<std::string> databases;
  std::optional<std::string> branch;
  for (const devkit::Service* service : services) {
    if (!service->config) {
      connection.plans.emplace_back();
      continue;
    }
    if (root.empty()) {
      out.emit_warning("running outside a repository checkout: skipped writing " + service->config->file);
      connection.plans.emplace_back();
      continue;
    }
    if (auto done = ensure_secret_file_untracked(runner, root, service->config->file); !done) {
      if (failed_at) *failed_at = connection.plans.size();
      return std::unexpected(std::move(done.error()));
    }
    if (!branch) {
      auto current = current_git_branch(runner, root);
      branch = current ? *current : "local";
    }
    ServiceConfigPlan plan = plan_service_config(*service, vm, *branch);
    for (const auto& db : plan.databases)
      if (std::ranges::find(databases, db) == databases.end()) databases.push_back(db);
    connection.plans.push_back(std::move(plan));
  }
  if (!databases.empty()) {
    // The plan holds the VM's lock until the guest's answer is kept (or the connection is let go).
    auto prepared = vm_restore::prepare_sql_login(held, hypervisor, vm_root, vm_restore::dev_login_kind(), databases);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    connection.login_plan = std::move(*prepared);
  }
  return connection;
}

std::vector<GuestBatchStep> config_connection_steps(const ConfigConnection& connection) {
  std::vector<GuestBatchStep> steps;
  std::vector<GuestValueWant> all;
  for (const auto& plan : connection.plans)
    if (plan) all.insert(all.end(), plan->wants.begin(), plan->wants.end());
  const auto wants = merged_wants(all);
  if (!wants.empty()) {
    GuestBatchStep values{"guest_values", guest_values_script(), {}, StandardInput().data(guest_wants_json(wants)), true};
    for (const auto& w : wants)
      if (w.required) values.gate.push_back({"dev-site-value|" + w.id + "|"});
    steps.push_back(std::move(values));
  }
  if (connection.login_plan)
    steps.push_back({"sql_login", vm_restore::sql_login_script(), {}, vm_restore::sql_login_input(*connection.login_plan),
                     true});
  return steps;
}

std::expected<void, CommandError> read_config_answer(Output& out, Hypervisor& hypervisor,
                                                     const ConfigConnection& connection, const GuestStepResult& result,
                                                     ConfigAnswers& answers) {
  if (result.name == "sql_login" && connection.login_plan) {
    auto answer = TAVREL_TRY(vm_restore::parse_sql_login_answer(result.output));
    TAVREL_TRY_VOID(vm_restore::keep_sql_login(*connection.login_plan, hypervisor, answer));
    if (answer.restarted)
      out.emit_warning("SQL authentication was off in the VM: it is on now and the SQL Server service was restarted");
    if (answer.created) out.emit_step("created the SQL login tavrel_dev in the VM");
    if (!answer.granted.empty()) out.emit_step(fmt::format("tavrel_dev is db_owner of {}", quote_guest_list(answer.granted, ", ")));
    if (!answer.missing.empty())
      out.emit_warning(fmt::format("the VM has no database {}: nothing was granted there", quote_guest_list(answer.missing, ", ")));
    answers.login = LocalSiteLogin{connection.login_plan->login, connection.login_plan->password};
  } else if (result.name == "guest_values") {
    for (const GuestText& line : GuestReader::marked_lines(result.output, "dev-site-value|")) {
      const auto parts = GuestReader::split(line, '|');
      const auto id = parts ? parts->first.checked(GuestWord::kToken) : std::nullopt;
      // The value goes into the service's configuration file as the site has it, never into a message.
      auto decoded = id ? GuestReader::decoded_base64(parts->second) : std::nullopt;
      if (!decoded || !is_valid_utf8(*decoded)) continue;
      answers.values[*id] = *decoded;
    }
  }
  return {};
}

std::expected<ConnectOutcome, ConnectFailure> connect_dev_service(const VmLock& held, RunContext& ctx, TimedGuest& guest,
                                                                  const fs::path& vm_root, const fs::path& root,
                                                                  const std::vector<SiteServiceEntry>& services,
                                                                  std::string_view pc_address, ConnectAttempt& attempt) {
  using Failure = ConnectFailure;
  using SqlPort = ConnectAttempt::SqlPort;
  Output& out = ctx.out;
  const std::string& vm = guest.vm();
  const auto whole = [](CommandError error) { return std::unexpected(Failure{std::move(error), std::nullopt}); };
  if (held.name() != vm)
    return whole(new_command_error(exit_code::kUnexpected, "cannot connect to " + vm + " while holding " + held.name()));
  const auto of = [](std::size_t index, CommandError error) { return std::unexpected(Failure{std::move(error), index}); };
  const auto address_of = [pc_address](const SiteServiceEntry& e) {
    return e.in_site ? std::string("127.0.0.1") : std::string(pc_address);
  };

  // The plans first: a tracked configuration file stops the run before anything touches the VM.
  std::vector<const devkit::Service*> recipes;
  for (const auto& e : services) recipes.push_back(e.service);
  std::optional<std::size_t> refused_at;
  auto planned = plan_config_connection(held, out, ctx.services.runner, guest.hypervisor(), vm_root, root, recipes,
                                        &refused_at);
  if (!planned) return std::unexpected(Failure{std::move(planned.error()), refused_at});
  const ConfigConnection& config = *planned;
  // A service inside the VM reaches SQL Server there: it never opens the port to this PC.
  bool needs_sql = false;
  for (std::size_t i = 0; i < services.size() && !needs_sql; ++i) {
    const SiteServiceEntry& e = services[i];
    if (e.in_site) continue;
    needs_sql = (e.app && (!e.app->databases.empty() || !e.app->shared_databases.empty())) ||
                (i < config.plans.size() && config.plans[i] && !config.plans[i]->databases.empty());
  }
  const bool any_routed = std::ranges::any_of(services, [](const auto& e) { return !e.service->routes.empty(); });
  std::vector<std::string> names;
  for (const auto& e : services) names.push_back(e.name);

  std::vector<GuestStepResult> results;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<GuestBatchStep> steps;
    if (any_routed)
      steps.push_back({"traefik", traefik_change_script(false), {{"dev-site-traefik|ready|", "dev-site-traefik|synced|"}},
                       std::nullopt, true});
    if (needs_sql) steps.push_back(vm_db::sql_port_batch_step(held, open_sql_port(false), true));
    for (auto& step : config_connection_steps(config)) steps.push_back(std::move(step));
    std::vector<std::size_t> in_batch;
    for (std::size_t i = 0; i < services.size(); ++i) {
      const SiteServiceEntry& e = services[i];
      if (e.service->routes.empty()) continue;
      const std::string body = write_service_route(e.name, kLocalSiteHost, address_of(e), e.service->port, e.service->routes);
      steps.push_back({fmt::format("route:{}", i), install_route_script(e.name, body, e.replaced), {}, std::nullopt, true});
      in_batch.push_back(i);
    }
    if (steps.empty()) break;
    auto ran = guest.run_batch("connect", steps, [&](const GuestStepResult& r) { return connect_step_timing(r, names); });
    if (!ran) {
      // Whatever the batch reached stays in the VM: every route and the port it asked for count.
      attempt.route_indices = std::move(in_batch);
      if (needs_sql) attempt.sql_port = SqlPort::kOpened;
      return whole(std::move(ran.error()));
    }
    results = std::move(*ran);
    attempt.route_indices.clear();
    for (const auto& r : results) {
      if (auto index = route_step_index(r.name)) attempt.route_indices.push_back(*index);
      if (r.name == "sql_firewall") attempt.sql_port = SqlPort::kOpened;
    }
    // Acted on once: after a switch the batch runs again against the folder Traefik watches now.
    auto traefik = std::ranges::find(results, std::string_view("traefik"), &GuestStepResult::name);
    if (pass == 0 && traefik != results.end() && traefik->ok) {
      auto marker = read_traefik_marker(traefik->output);
      if (!marker) return whole(new_command_error(exit_code::kUnexpected, marker.error()));
      auto switched = setup_traefik_for_run(out, guest, *marker);
      if (!switched) return whole(std::move(switched.error()));
      if (*switched) continue;
    }
    break;
  }

  ConfigAnswers answers;
  for (const auto& r : results) {
    if (!r.ok) {
      const auto index = route_step_index(r.name);
      if (index && *index < services.size())
        return of(*index, connect_step_failure(r.name, services[*index].name, vm, r.message));
      return whole(connect_step_failure(r.name, std::nullopt, vm, r.message));
    }
    if (auto read = read_config_answer(out, guest.hypervisor(), config, r, answers); !read)
      return whole(std::move(read.error()));
    if (r.name == "sql_firewall") {
      auto line = find_marker_line(r.output, "dev-site-sqlfw|");
      if (!line)
        return whole(new_command_error(exit_code::kUnexpected, "the VM did not say what became of SQL Server's port for this PC"));
      auto opened = vm_db::record_sql_port_state(out, vm, line->value);
      if (!opened) return whole(std::move(opened.error()));
      attempt.sql_port = *opened ? SqlPort::kOpened : SqlPort::kFoundOpen;
    }
  }

  ConnectOutcome outcome;
  outcome.configs.resize(services.size());
  outcome.routes.resize(services.size());
  for (std::size_t i = 0; i < services.size() && i < config.plans.size(); ++i) {
    const auto& plan = config.plans[i];
    if (root.empty() || !plan) continue;
    const SiteServiceEntry& e = services[i];
    auto rendered = render_service_config(out, ctx.services.runner, ctx.config_dir, root, e.name, *e.service, vm,
                                          plan->branch, answers.login, answers.values);
    if (!rendered) return of(i, std::move(rendered.error()));
    outcome.configs[i] = std::move(*rendered);
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    const SiteServiceEntry& e = services[i];
    if (e.service->routes.empty()) continue;
    auto route = std::ranges::find(results, fmt::format("route:{}", i), &GuestStepResult::name);
    if (route == results.end())
      return of(i, new_command_error(exit_code::kUnexpected, fmt::format("the VM stopped before routing {}", e.name)));
    auto installed = read_route_installed(route->output);
    if (!installed) return of(i, new_command_error(exit_code::kUnexpected, installed.error()));
    emit_route_replaced(out, *e.service, address_of(e), vm, installed->stopped);
    GuestRecord record;
    record.set_own("file", route_file_name(e.name));
    record.set("guest_path", installed->path);
    record.set("stopped_services", installed->stopped);
    outcome.routes[i] = json(record);
  }
  return outcome;
}

std::expected<SiteConnection, CommandError> connect_site_service(RunContext& ctx, Hypervisor& hypervisor,
                                                                 std::string_view vm, const GuestCredential& credential,
                                                                 const fs::path& vm_root,
                                                                 const ChosenService& chosen,
                                                                 std::string_view pc_address, bool in_site) {
  Output& out = ctx.out;
  // The start of a run is one act on the VM (its routes, its SQL port, the kept login): under the
  // VM's lock, which the run that follows no longer holds.
  const VmLock held = TAVREL_TRY(lock_vm(vm_root, vm));
  GuestTimingPhase timings(out, "connect", chosen.name);
  TimedGuest guest(hypervisor, std::string(vm), credential, ctx.services.clock, timings.log());
  const SiteServiceEntry entry{replaced_windows_services(chosen.catalogue, chosen.service, chosen.app), chosen.name,
                               &chosen.service, chosen.app ? &*chosen.app : nullptr, in_site};
  ConnectAttempt attempt;
  auto connected = connect_dev_service(held, ctx, guest, vm_root, chosen.root, {entry}, pc_address, attempt);
  if (!connected) {
    // Take back what the failed connection left: the route, and the port this run opened.
    if (!attempt.route_indices.empty()) (void)guest.run("route_release", route_release_script(chosen.name));
    if (attempt.sql_port == ConnectAttempt::SqlPort::kOpened) close_sql_port(held, out, guest);
    return std::unexpected(std::move(connected.error().error));
  }
  SiteConnection connection;
  connection.config = std::move(connected->configs.front());
  connection.route = std::move(connected->routes.front());
  connection.sql_port_opened = attempt.sql_port == ConnectAttempt::SqlPort::kOpened;
  return connection;
}

}  // namespace tavrel::dev_site
