/*
 * Gives a development run's services their error tracking and telemetry through environment
 * variables and Node scripts kept here as string constants. A Node process is reached in two hops:
 * NODE_OPTIONS makes it require the loader, and the loader requires each path listed in
 * TAVREL_NODE_PRELOADS, so both variables have to be set together. The environment builders edit
 * one ChildEnv in place and meet in node_preloads, which is why the list and the option are
 * extended and not replaced. The loader is looked for beside the preload, so both files belong in
 * one folder before a service starts.
 */
#include "cli/src/services/dev_telemetry/preloads.hpp"

#include <initializer_list>
#include <system_error>
#include <tuple>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel::dev_telemetry {
namespace fs = std::filesystem;

namespace {

// Each entry has its own try, so a preload that throws costs one line on stderr while the later
// ones and the application still run. The split uses Node's path.delimiter, which has to stay the
// same character as kPreloadSeparator.
constexpr std::string_view kLoader = R"js(// tavrel: loads the development run's preloads (TAVREL_NODE_PRELOADS) into this Node process.
"use strict";
(function () {
  const path = require("path");
  const list = process.env.TAVREL_NODE_PRELOADS || "";
  for (const entry of list.split(path.delimiter)) {
    if (!entry) continue;
    try {
      require(entry);
    } catch (error) {
      process.stderr.write("tavrel: the preload " + entry + " did not load: " + (error && error.message) + "\n");
    }
  }
})();
)js";

// The loader runs this in every Node process that inherits the variables, npm included, so the
// script path decides: ".../node_modules/.bin/next" passes, ".../npm/bin/npm-cli.js" does not.
// Backslashes become slashes first so that Windows paths match too. An application that has
// @sentry/nextjs, or whose client already exists, is left to its own set-up. Modules are resolved
// from the working directory, not from this script's folder.
constexpr std::string_view kSentryPreload = R"js(// tavrel: reports a Next.js service's errors to the lab's error tracking with the application's
// own @sentry/node. Any failure here leaves the application running without it.
"use strict";
(function () {
  try {
    const dsn = process.env.SENTRY_DSN;
    if (!dsn) return;
    const script = (process.argv[1] || "").split("\\").join("/");
    if (!(script.includes("/next/") || /\/\.bin\/next(\.[A-Za-z]+)?$/.test(script))) return;
    const { createRequire } = require("module");
    const path = require("path");
    const local = createRequire(path.join(process.cwd(), "package.json"));
    try {
      local.resolve("@sentry/nextjs");
      return;
    } catch (missing) {}
    let sentryPath;
    try {
      sentryPath = local.resolve("@sentry/node");
    } catch (missing) {
      return;
    }
    const Sentry = local(sentryPath);
    if (typeof Sentry.init !== "function") return;
    if (typeof Sentry.getClient === "function" && Sentry.getClient()) return;
    const options = { dsn: dsn };
    if (process.env.SENTRY_ENVIRONMENT) options.environment = process.env.SENTRY_ENVIRONMENT;
    if (typeof Sentry.captureConsoleIntegration === "function") {
      options.integrations = (defaults) => defaults.concat([Sentry.captureConsoleIntegration({ levels: ["error"] })]);
    }
    const ca = process.env.TAVREL_SENTRY_CA_CERTS;
    if (ca) options.transportOptions = { caCerts: require("fs").readFileSync(ca, "utf8") };
    Sentry.init(options);
  } catch (ignored) {}
})();
)js";

// The global mark is set before the require, so a second load in the same process does nothing,
// even after a failed first one. createRequire anchored in the install folder finds the package
// there and not among the application's modules.
constexpr std::string_view kOtelPreload = R"js(// tavrel: starts OpenTelemetry for Node, installed outside the checkout, in this process.
"use strict";
(function () {
  const dir = process.env.TAVREL_OTEL_NODE_DIR;
  if (!dir || !process.env.OTEL_EXPORTER_OTLP_ENDPOINT || globalThis.__tavrelTelemetry) return;
  globalThis.__tavrelTelemetry = true;
  try {
    const { createRequire } = require("module");
    const path = require("path");
    createRequire(path.join(dir, "package.json"))("@opentelemetry/auto-instrumentations-node/register");
  } catch (error) {
    process.stderr.write("tavrel dev: this process sends no telemetry (" + (error && error.message) + ")\n");
  }
})();
)js";

// With duplicate names the first pair wins. The value is returned as a copy, so callers may go on
// using it after set_child_env has erased the pair it came from. A present but empty value differs
// from nullopt.
std::optional<std::string> first_value(const ChildEnv& env, std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

// Node splits NODE_OPTIONS at spaces unless they stand in double quotes, and reads a backslash
// inside the quotes as an escape. So C:\my app\x.cjs becomes "C:\\my app\\x.cjs".
std::string quoted_for_node(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view node_loader_text() { return kLoader; }
std::string_view sentry_preload_text() { return kSentryPreload; }
std::string_view otel_preload_text() { return kOtelPreload; }

std::expected<void, std::string> write_preload_file(const fs::path& file, std::string_view text) {
  // A missing or unreadable file counts as different and goes on to the write, which then reports
  // the real error.
  if (const auto existing = read_file_text(file); existing && *existing == text) return {};
  if (auto written = write_state_file(file, text); !written) return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> write_node_preload_loader(const fs::path& folder) {
  return write_preload_file(folder / "tavrel-preload.cjs", kLoader);
}

std::expected<fs::path, std::string> write_error_tracking_preload(const fs::path& config_dir) {
  const fs::path folder = config_dir / "node";
  std::error_code ec;
  // The error_code overload turns a failure into a returned message instead of an exception; a
  // folder that already exists is no error.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  const fs::path preload = folder / "tavrel-sentry-preload.cjs";
  if (auto written = write_preload_file(preload, kSentryPreload); !written) return std::unexpected(written.error());
  // The returned preload path is of use only with the loader beside it, so a loader that cannot be
  // written fails the whole call, although the preload is already on disk by then.
  if (auto loader = write_node_preload_loader(folder); !loader) return std::unexpected(loader.error());
  return preload;
}

void set_child_env(ChildEnv& env, std::string_view name, std::string value) {
  // The erase comes before name is read again, so name must not be a view into env itself. The new
  // pair goes to the end, whatever place the old one had.
  std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
  env.emplace_back(std::string(name), std::move(value));
}

void add_node_option(ChildEnv& env, std::string_view option) {
  const auto current = first_value(env, "NODE_OPTIONS");
  if (!current || trim_ascii_space(*current).empty()) {
    set_child_env(env, "NODE_OPTIONS", std::string(option));
  } else {
    // The options already there stay in front, unchanged. The new one is appended as given, so a
    // caller must quote it beforehand.
    set_child_env(env, "NODE_OPTIONS", *current + " " + std::string(option));
  }
}

std::optional<std::string> node_preloads(ChildEnv& env, const fs::path& preload) {
  const std::string path = preload.string();
  // The loader would split such a path in two: "/a:b/x.cjs" would become "/a" and "b/x.cjs". This
  // check comes before any change, so a refused preload leaves env as it was.
  if (path.find(kPreloadSeparator) != std::string::npos)
    return "the Node preload " + path + " is not loaded: its path holds '" + std::string(1, kPreloadSeparator) + "'";
  const auto listed = first_value(env, "TAVREL_NODE_PRELOADS");
  if (!listed || listed->empty()) {
    set_child_env(env, "TAVREL_NODE_PRELOADS", path);
  } else {
    bool present = false;
    // Entries are compared whole, not searched for as text: a listed "/c/a.cjs.old" does not hide
    // a missing "/c/a.cjs". The last entry has no separator after it, and substr with npos takes
    // all that remains.
    std::string_view rest = *listed;
    for (;;) {
      const auto sep = rest.find(kPreloadSeparator);
      if (rest.substr(0, sep) == path) present = true;
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
    if (!present) set_child_env(env, "TAVREL_NODE_PRELOADS", *listed + std::string(1, kPreloadSeparator) + path);
  }
  // The loader is the preload's neighbour: "/c/node/tavrel-otel-preload.cjs" gives
  // "/c/node/tavrel-preload.cjs". A bare file name gives a bare loader name.
  const auto slash = path.find_last_of("/\\");
  const std::string loader = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "tavrel-preload.cjs";
  const std::string option = "--require " + quoted_for_node(loader);
  const auto options = first_value(env, "NODE_OPTIONS");
  // A second preload from the same folder produces the same option text, so the loader is required
  // once however many preloads are listed.
  if (options && options->find(option) != std::string::npos) return std::nullopt;
  add_node_option(env, option);
  return std::nullopt;
}

std::vector<std::string> build_error_reporting_env(const ErrorTracking& tracking, const devkit::Service& service,
                                                   ChildEnv& env) {
  std::vector<std::string> warnings;
  if (!service.observability) return warnings;
  const auto dsn = tracking.dsns.find(service.observability->errors);
  const std::string value = dsn == tracking.dsns.end() ? std::string() : dsn->second;
  // The variable is written even when there is no DSN: the empty value replaces one the child
  // already had, and the preload takes it as off. Nothing else is set in that case.
  set_child_env(env, "SENTRY_DSN", value);
  if (value.empty()) return warnings;
  if (tracking.environment) set_child_env(env, "SENTRY_ENVIRONMENT", *tracking.environment);
  if (tracking.ca_file) set_child_env(env, "TAVREL_SENTRY_CA_CERTS", tracking.ca_file->path().string());
  // Python services get the variables alone; the preload is for Node.
  if (!service.python && tracking.preload_file)
    if (auto warning = node_preloads(env, *tracking.preload_file)) warnings.push_back(*warning);
  return warnings;
}

void strip_telemetry_settings(ChildEnv& env) {
  std::erase_if(env, [](const auto& pair) {
    return pair.first.starts_with("OTEL_") || pair.first == "TAVREL_OTEL" || pair.first == "TAVREL_OTEL_NODE_DIR";
  });
}

namespace {

// The exporters send the run token to the relay in clear: their proxy settings (http_proxy,
// all_proxy) must not carry it, so 127.0.0.1 joins both spellings of the proxy exceptions, whose
// entries the child or the person gave stay in front.
void exempt_relay_from_proxies(const TelemetryEnvironment& telemetry, ChildEnv& env) {
  // The child's own value, even an empty one, goes before the person's. Both spellings are read
  // before the loop writes either, so the first write cannot feed the second.
  const auto given = [&](std::string_view name, const std::optional<std::string>& person) {
    auto value = first_value(env, name);
    return value ? value : person;
  };
  const auto upper = given("NO_PROXY", telemetry.no_proxy_upper);
  const auto lower = given("no_proxy", telemetry.no_proxy_lower);
  for (const auto& [name, own, other] : {std::tuple{"NO_PROXY", upper, lower}, std::tuple{"no_proxy", lower, upper}}) {
    std::string value(trim_ascii_space(own ? *own : other.value_or("")));
    bool listed = false;
    for (std::string_view rest = value; !rest.empty();) {
      const auto comma = rest.find(',');
      if (trim_ascii_space(rest.substr(0, comma)) == "127.0.0.1") listed = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!listed) value += value.empty() ? "127.0.0.1" : ",127.0.0.1";
    set_child_env(env, name, std::move(value));
  }
}

// OTEL_RESOURCE_ATTRIBUTES is a list of "key=value" split at "," and "=": each value goes in
// percent-encoded (the unreserved characters kept, so a plain name reads as itself), which the
// SDKs decode, so the portal's environment cannot add pairs or break the list.
std::string resource_attributes(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // Only the values are encoded. Keys go in as written and must be free of "," and "=".
  std::string out;
  for (const auto& [key, value] : pairs)
    out += (out.empty() ? "" : ",") + std::string(key) + "=" + percent_encode_unreserved(value);
  return out;
}

}  // namespace

std::vector<std::string> build_telemetry_env(const TelemetryEnvironment& telemetry, const devkit::Service& service,
                                             ChildEnv& env) {
  std::vector<std::string> warnings;
  // Without a telemetry identifier the environment stays untouched, OTEL_ variables it already
  // holds included.
  if (!service.observability || !service.observability->telemetry) return warnings;
  const std::string& name = *service.observability->telemetry;
  // Stripping comes before both outcomes, so no earlier sampler, endpoint or switch survives
  // beside the run's own settings.
  strip_telemetry_settings(env);
  // A Python service is on when its name is among the instrumented ones, a Node service when the
  // run has a telemetry preload. Without a relay port both are off.
  const bool on = telemetry.relay_port &&
                  (service.python ? telemetry.python_services.contains(name) : telemetry.node_preload.has_value());
  if (!on) {
    set_child_env(env, "OTEL_SDK_DISABLED", "true");
    return warnings;
  }
  const std::string& e = telemetry.environment;
  // This is a base address: the SDKs append /v1/traces, /v1/metrics or /v1/logs for each signal,
  // the three paths the relay accepts.
  set_child_env(env, "OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(*telemetry.relay_port));
  set_child_env(env, "OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf");
  // The relay compares this header with its run token and answers 401 when it is absent or
  // differs.
  set_child_env(env, "OTEL_EXPORTER_OTLP_HEADERS", "x-tavrel-run=" + telemetry.run_token);
  exempt_relay_from_proxies(telemetry, env);
  set_child_env(env, "OTEL_SERVICE_NAME", name);
  set_child_env(env, "OTEL_RESOURCE_ATTRIBUTES",
                resource_attributes({{"service.name", name}, {"app", name}, {"deployment.environment", e},
                                     {"deployment.environment.name", e}}));
  for (const char* exporter : {"OTEL_TRACES_EXPORTER", "OTEL_METRICS_EXPORTER", "OTEL_LOGS_EXPORTER"})
    set_child_env(env, exporter, "otlp");
  if (service.python) {
    set_child_env(env, "TAVREL_OTEL", "1");
    set_child_env(env, "OTEL_PYTHON_LOGGING_AUTO_INSTRUMENTATION_ENABLED", "true");
  } else {
    // The preload stays idle without this folder, so node_install has to be set whenever
    // node_preload is.
    set_child_env(env, "TAVREL_OTEL_NODE_DIR", telemetry.node_install->string());
    if (auto warning = node_preloads(env, *telemetry.node_preload)) warnings.push_back(*warning);
  }
  return warnings;
}

std::set<std::string> error_tracking_names(const std::vector<devkit::Service>& services) {
  std::set<std::string> names;
  for (const auto& service : services)
    if (service.observability) names.insert(service.observability->errors);
  return names;
}

std::set<std::string> names_without_project(const std::set<std::string>& names,
                                            const std::map<std::string, std::string>& dsns) {
  std::set<std::string> missing;
  // Only the key counts: a name mapped to an empty DSN is not reported as missing.
  for (const auto& name : names)
    if (!dsns.contains(name)) missing.insert(name);
  return missing;
}

std::string join_names(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::vector<std::string> bootstrap_requirements(std::string_view output) {
  std::vector<std::string> kept;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    // When no newline is left, substr takes the rest and output becomes empty, which ends the loop
    // after this last line. Trimming also drops the "\r" of a CRLF ending.
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    line = trim_ascii_space(line);
    if (!line.starts_with("opentelemetry-")) continue;
    bool ok = true;
    // One character outside the set drops the whole line, so inner spaces, extras in brackets,
    // markers and URLs do not get through. The cast keeps isalnum defined for bytes above 127.
    for (char c : line)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '=' && c != '-') ok = false;
    if (ok) kept.emplace_back(line);
  }
  return kept;
}

}  // namespace tavrel::dev_telemetry
