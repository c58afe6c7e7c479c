/*
 * Turns the services of a run into the settings that make them export telemetry and report errors.
 * Telemetry goes session, portal answer, relay, then instrumentation, so nothing is installed
 * unless there is a relay to export to. Helpers hand failures back as strings in std::expected,
 * and the two public set-ups turn them into warnings and return what they have so far. Installs
 * are found again on the next run by probing the disk or the interpreter, so a repeated set-up
 * starts no pip or npm when the pinned state is already there.
 */
#include "cli/src/services/dev_telemetry/setup.hpp"

#include <fmt/format.h>

#include <system_error>

#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/vault/dev_vault.hpp"

namespace tavrel::dev_telemetry {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNodePackage = "@opentelemetry/auto-instrumentations-node";
// Used both to ask npm for the package and to judge what is installed, so changing it makes the
// next set-up reinstall.
constexpr std::string_view kNodeVersion = "0.83.1";
// Run before pip to see whether anything is needed and again after it as proof. It imports the
// HTTP exporter as well, so an environment holding the distro alone still counts as not
// instrumented.
constexpr std::string_view kImportCheck =
    "import opentelemetry.instrumentation.auto_instrumentation, opentelemetry.exporter.otlp.proto.http";

struct TelemetryAnswer {
  std::optional<std::string> ingest;
  std::string environment;
};

// A missing "ingest" reads the same as null, which the caller reports as telemetry not being
// offered. A missing "environment" makes the whole answer invalid.
std::optional<TelemetryAnswer> read_telemetry_answer(const records::Node& node) {
  records::ObjectReader r(node, "DevTelemetryAnswer");
  TelemetryAnswer a;
  a.ingest = r.defaulted<std::optional<std::string>>("ingest", std::nullopt);
  a.environment = r.required<std::string>("environment");
  return r.finish(std::move(a));
}

fs::path venv_program(const fs::path& venv, std::string_view name) {
#ifdef _WIN32
  return venv / "Scripts" / (std::string(name) + ".exe");
#else
  return venv / "bin" / std::string(name);
#endif
}

// Goes through the interpreter's own pip module, so the packages land in the environment that
// python belongs to, whatever pip is on PATH.
std::expected<std::string, std::string> pip_install(CommandRunner& runner, const fs::path& python, const fs::path& cwd,
                                                    const std::vector<std::string>& requirements) {
  std::vector<std::string> args = {"-m", "pip", "install", "--disable-pip-version-check", "--quiet"};
  args.insert(args.end(), requirements.begin(), requirements.end());
  return run_install_tool(runner, python.string(), args, cwd);
}

// Works in the service's own virtual environment: import check, pinned packages, the extra
// packages their bootstrap lists, then the check again. Success therefore always means that the
// imports worked.
std::expected<void, std::string> instrument_python(CommandRunner& runner, const fs::path& venv) {
  const fs::path python = venv_program(venv, "python");
  if (run_install_tool(runner, python.string(), {"-c", std::string(kImportCheck)}, venv)) return {};
  if (auto installed = pip_install(runner, python, venv,
                                   {"opentelemetry-distro==0.66b2", "opentelemetry-exporter-otlp-proto-http==1.45.2"});
      !installed)
    return std::unexpected(installed.error());
  // Must follow the first install, which brings this program in. With "requirements" it only
  // prints the packages suited to what the environment holds; pip then installs those that
  // bootstrap_requirements keeps.
  auto listed = run_install_tool(runner, venv_program(venv, "opentelemetry-bootstrap").string(), {"-a", "requirements"}, venv);
  if (!listed) return std::unexpected(listed.error());
  const auto requirements = bootstrap_requirements(*listed);
  if (!requirements.empty())
    if (auto installed = pip_install(runner, python, venv, requirements); !installed) return std::unexpected(installed.error());
  if (!run_install_tool(runner, python.string(), {"-c", std::string(kImportCheck)}, venv))
    return std::unexpected(std::string("the OpenTelemetry distro does not import in its virtual environment"));
  return {};
}

// Returns the preload file first and the install folder second; the caller unpacks them in that
// order.
std::expected<std::pair<fs::path, fs::path>, std::string> install_node_telemetry(
    Output& out, CommandRunner& runner, const fs::path& config_dir, const std::vector<std::string>& toolchain) {
  const fs::path node = config_dir / "node";
  const fs::path install = node / "otel";
  const std::string package = std::string(kNodePackage) + "@" + std::string(kNodeVersion);
  // An absent or unreadable install gives nullopt, which differs from every version, so it takes
  // the same path as an outdated one.
  if (installed_node_telemetry_version(install) != kNodeVersion) {
    out.emit_step("telemetry: installing OpenTelemetry for Node (once, outside the checkout)");
    std::error_code ec;
    fs::create_directories(install, ec);
    if (ec) return std::unexpected(install.string() + ": " + ec.message());
    // npm looks in parent folders for a project when the current one has no package.json, so this
    // file keeps the install here. An existing one is left alone.
    if (!fs::exists(install / "package.json", ec))
      if (auto written = write_state_file(install / "package.json", "{\"private\": true}"); !written)
        return std::unexpected(written.error().message);
    std::string program = "npm";
    std::vector<std::string> args;
    if (!toolchain.empty()) {
      // With a toolchain npm runs under those tools: {"node@22"} gives "mise --no-config
      // --no-hooks exec node@22 -- npm install ...".
      program = "mise";
      args = {"--no-config", "--no-hooks", "exec"};
      args.insert(args.end(), toolchain.begin(), toolchain.end());
      args.insert(args.end(), {"--", "npm"});
    }
    args.insert(args.end(), {"install", "--no-audit", "--no-fund", "--save-exact", "--omit=dev", package});
    if (auto ran = run_install_tool(runner, program, args, install); !ran) return std::unexpected(ran.error());
    // npm's success alone is not taken as proof; the version is read back from disk.
    if (installed_node_telemetry_version(install) != kNodeVersion) return std::unexpected("npm did not install " + package);
  }
  // Outside the version check, so the preload and its loader are written even when the packages
  // are current.
  const fs::path preload = node / "tavrel-otel-preload.cjs";
  if (auto written = write_preload_file(preload, otel_preload_text()); !written) return std::unexpected(written.error());
  if (auto loader = write_node_preload_loader(node); !loader) return std::unexpected(loader.error());
  return std::pair{preload, install};
}

}  // namespace

std::optional<std::string> installed_node_telemetry_version(const fs::path& folder) {
  const auto text = read_file_text(folder / "node_modules" / "@opentelemetry" / "auto-instrumentations-node" / "package.json");
  if (!text) return std::nullopt;
  const auto doc = records::parse_outside_json(*text);
  // Any other shape counts as no version, which leads to a reinstall instead of an error.
  if (!doc || !doc->is_object() || !doc->contains("version") || !(*doc)["version"].is_string()) return std::nullopt;
  return (*doc)["version"].get<std::string>();
}

std::expected<std::string, std::string> run_install_tool(CommandRunner& runner, std::string_view program,
                                                         const std::vector<std::string>& args, const fs::path& cwd) {
  const std::string label = utf8_lossy(fs::path(program).filename().string());
  RunRequest request = outside_code_run();
  request.program = dev_deps::program_path_or_name(program).string();
  request.args = args;
  // An empty cwd leaves the request's own default in place.
  if (!cwd.empty()) request.cwd = cwd;
  // These would leak into the installer: PYTHONHOME points an interpreter at another standard
  // library, and NODE_OPTIONS can load modules into npm itself.
  request.env_remove = {"PYTHONHOME", "TAVREL_OTEL", "NODE_OPTIONS"};
  // The time-out message below spells out this number, so change both together.
  request.time_limit = 600s;
  request.max_output = kNoOutputCap;
  const StartReason why;
  auto ran = runner.run(request);
  if (!ran) return std::unexpected(label + " could not start (" + why.text() + ")");
  if (ran->success) return ran->stdout_text;
  // Tested before the exit code, because a missing code is read below as death by signal.
  if (ran->timed_out) return std::unexpected(label + " took longer than 600 s");
  // Keeps the last line that is not blank: "one\ntwo\n\n" gives "two". Without a final newline,
  // find returns npos and the remainder is taken whole.
  std::string last;
  std::string_view rest = ran->stderr_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim_ascii_space(rest.substr(0, nl));
    if (!line.empty()) last = std::string(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // No exit code and no time-out: a signal ended it (POSIX).
  const std::optional<std::int32_t> code = ran->exit_code;
  // Negative codes are Windows status values, readable only in hex: -1073741819 prints as
  // 0xC0000005.
  const std::string status = !code      ? std::string("ended by a signal")
                             : *code < 0 ? fmt::format("exit code: 0x{:X}", static_cast<std::uint32_t>(*code))
                                         : fmt::format("exit code: {}", *code);
  return std::unexpected(fmt::format("{} failed ({}): {}", label, status, last));
}

// A null relay in the result means telemetry is off. Once the relay runs, a service that cannot be
// instrumented costs only its own telemetry.
TelemetrySetup install_telemetry_tools(Output& out, const Env& env, const fs::path& config_dir,
                                       const std::vector<RunService>& services,
                                       const std::vector<std::string>& npm_toolchain, SetupHost host) {
  TelemetrySetup setup;
  // Points into the caller's services, so it is valid only during this call.
  std::vector<const RunService*> kept;
  for (const RunService& s : services)
    if (s.first.observability && s.first.observability->telemetry) kept.push_back(&s);
  // Returns before the session is looked up, so a run that asks for no telemetry gets no login
  // warning.
  if (kept.empty()) return setup;
  const auto agent = detect_calling_agent(env);
  auto client = require_session(config_dir, agent, PortalHost{host.clock, host.http});
  if (!client) {
    out.emit_warning("telemetry is off for this run: not logged in (tavrel login)");
    return setup;
  }
  // A key given twice is a decoding error: "ingest" null then an address must not turn telemetry on.
  auto answer = get_portal_json_strict(*client, "/api/dev/telemetry", read_telemetry_answer);
  if (!answer) {
    out.emit_warning("telemetry is off for this run: " + answer.error().message);
    return setup;
  }
  if (!answer->ingest) {
    out.emit_warning(
        "telemetry is off for this run: this portal names no telemetry ingest (PORTAL_DEV_TELEMETRY_URL): ask corvexa");
    return setup;
  }
  RelaySettings settings;
  settings.ingest_base = *answer->ingest;
  settings.access_token = session_access_token(config_dir, agent, host.clock, host.http);
  settings.make_client = ingest_clients(config_dir, host.http);
  // The host is passed by value but holds references, so this is the address of the caller's
  // clock, not of something that dies with this call.
  settings.clock = &host.clock;
  auto relay = start_telemetry_relay(std::move(settings));
  if (!relay) {
    out.emit_warning("telemetry is off for this run: " + relay.error());
    return setup;
  }
  setup.relay = std::move(*relay);
  setup.environment.environment = answer->environment;
  // Port and token exist only once the relay has started, and are read from the relay that setup
  // now owns.
  setup.environment.relay_port = setup.relay->port();
  setup.environment.run_token = setup.relay->run_token();
  if (auto value = env.get("NO_PROXY")) setup.environment.no_proxy_upper = std::string(*value);
  if (auto value = env.get("no_proxy")) setup.environment.no_proxy_lower = std::string(*value);
  bool any_node = false;
  for (const RunService* s : kept) {
    const std::string& name = *s->first.observability->telemetry;
    if (!s->first.python) {
      any_node = true;
      continue;
    }
    std::optional<std::string> venv;
    // The first VIRTUAL_ENV wins when the environment holds several.
    for (const auto& [n, v] : s->second)
      if (n == "VIRTUAL_ENV") {
        venv = v;
        break;
      }
    if (!venv) {
      out.emit_warning(name + " sends no telemetry: its virtual environment is not known");
      continue;
    }
    if (auto done = instrument_python(host.runner, *venv); !done) {
      out.emit_warning(name + " sends no telemetry: " + done.error());
      continue;
    }
    // Reached only after the import check passed; skipped services are absent from this set.
    setup.environment.python_services.insert(name);
  }
  // One install serves all Node services, so it runs once after the loop and a failure gives a
  // single warning.
  if (any_node) {
    auto node = install_node_telemetry(out, host.runner, config_dir, npm_toolchain);
    if (!node) {
      out.emit_warning("Node services send no telemetry: " + node.error());
    } else {
      setup.environment.node_preload = node->first;
      setup.environment.node_install = node->second;
    }
  }
  return setup;
}

// Until the Vault entry is read, every obstacle gives one warning and an empty result. After that,
// problems only narrow it: a service without a project or a failed Node preload leaves the other
// DSNs in use.
ErrorTracking configure_error_tracking(Output& out, const Env& env, const fs::path& config_dir,
                                       const std::vector<devkit::Service>& services, SetupHost host) {
  ErrorTracking tracking;
  const auto names = error_tracking_names(services);
  if (names.empty()) return tracking;
  auto warn_off = [&](const std::string& why) {
    out.emit_warning("errors of " + join_names(names) + " are not reported to error tracking: " + why);
    return ErrorTracking{};
  };
  auto client = require_session(config_dir, detect_calling_agent(env), PortalHost{host.clock, host.http});
  if (!client) return warn_off("not logged in (tavrel login)");
  const auto& account = client->session.username;
  // Checked here because the environment name below dereferences the account.
  if (!account || !is_lab_account(*account)) return warn_off("the session names no lab account (tavrel login)");
  auto entry = connect_dev_vault(*client, "tavrel/dev", "errors", "error tracking");
  if (!entry) return warn_off(entry.error().message);
  if (const auto* absent = std::get_if<VaultEntryAbsent>(&*entry))
    return warn_off(fmt::format("Vault answered {} for kv/tavrel/dev/errors: ask corvexa (the tavrel-dev policy reads it)",
                                absent->status));
  // The absent case has returned above, so the entry holds the found alternative.
  tracking.dsns = std::get<VaultEntryFound>(*entry).data;
  if (const auto missing = names_without_project(names, tracking.dsns); !missing.empty())
    out.emit_warning("error tracking has no project for " + join_names(missing) + " (kv/tavrel/dev/errors): ask corvexa");
  bool any_node = false;
  for (const auto& service : services)
    if (service.observability && !service.python) any_node = true;
  if (any_node) {
    auto preload = write_error_tracking_preload(config_dir);
    if (!preload) {
      out.emit_warning("Node errors are not reported: " + preload.error());
    } else {
      tracking.preload_file = *preload;
    }
  }
  // Each account gets its own environment name: "u1" becomes "dev-u1".
  tracking.environment = "dev-" + *account;
  tracking.ca_file = find_pinned_ca_file(config_dir, out);
  return tracking;
}

}  // namespace tavrel::dev_telemetry
