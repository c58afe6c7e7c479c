// The per-service preparation of a product run.

#include "cli/src/dev/product/product_prepare.hpp"

#include <fmt/format.h>

#include "cli/src/base/text/words.hpp"
#include "cli/src/dev/run/service_command.hpp"
#include "cli/src/dev/product/product_run.hpp"
#include "cli/src/services/dev_telemetry/preloads.hpp"
#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel::dev_product {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDebugAddress = "127.0.0.1";
constexpr std::string_view kDebugpyPackage = "debugpy==1.8.14";

void warn_no_debugger(Output& out, std::string_view why) {
  out.emit_warning(fmt::format("a service runs without its debugger: {}", why));
}

}  // namespace

dev_site::ToolPinLookup cached_tool_pin_lookup(ToolPinCache& cache, dev_site::ToolPinLookup lookup) {
  return [&cache, lookup = std::move(lookup)](const fs::path& folder, std::string_view repository)
             -> std::expected<dev_site::ToolPins, CommandError> {
    // Paths compare by their parts, so "a/b/" and "a/b" are one folder.
    fs::path normal = folder.lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    const auto key = std::pair{normal.generic_string(), std::string(repository)};
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    auto pins = lookup(folder, repository);
    if (pins) cache.emplace(key, *pins);
    return pins;
  };
}

std::optional<ServiceDebugger> prepare_service_debugger(Output& out, const devkit::Service& service,
                                                        const std::vector<devkit::EnvPair>& pairs, bool windows,
                                                        const VenvProgramRun& run) {
  const auto debugger = planned_debugger(service);
  if (!debugger || debugger->runtime == DebugRuntime::kNode) return debugger;
  const auto venv = std::ranges::find(pairs, std::string("VIRTUAL_ENV"), &devkit::EnvPair::name);
  if (venv == pairs.end()) {
    warn_no_debugger(out, "its virtual environment is not known");
    return std::nullopt;
  }
  if (!python_debug_run(service.run, *debugger)) {
    warn_no_debugger(out, "its run line is not python -m <module>");
    return std::nullopt;
  }
  const fs::path python = venv_executable(fs::path(venv->value), "python", windows);
  const std::vector<std::string> probe{"-c", "import debugpy"};
  if (run(python, probe)) return debugger;
  if (auto installed = run(python, {"-m", "pip", "install", "--disable-pip-version-check", "--quiet",
                                    std::string(kDebugpyPackage)});
      !installed) {
    warn_no_debugger(out, installed.error());
    return std::nullopt;
  }
  if (run(python, probe)) return debugger;
  warn_no_debugger(out, fmt::format("{} does not import in its virtual environment", kDebugpyPackage));
  return std::nullopt;
}

std::optional<std::string> python_debug_run(std::string_view run, const ServiceDebugger& debugger) {
  const auto guarded = devkit::parse_guarded_python(run);
  if (!guarded) return std::nullopt;
  std::string line = fmt::format("python -m debugpy --listen {}:{} -m {}", kDebugAddress, debugger.listen, guarded->first);
  for (const auto& arg : guarded->second) line += " " + arg;
  return line;
}

void add_node_inspect(std::vector<devkit::EnvPair>& pairs, const std::optional<ServiceDebugger>& debugger) {
  if (!debugger || debugger->runtime != DebugRuntime::kNode) return;
  dev_telemetry::ChildEnv env;
  for (auto& p : pairs) env.emplace_back(std::move(p.name), std::move(p.value));
  dev_telemetry::add_node_option(env, fmt::format("--inspect={}:{}", kDebugAddress, debugger->listen));
  pairs.clear();
  for (auto& [name, value] : env) pairs.push_back({std::move(name), std::move(value)});
}

std::expected<ChildSpec, CommandError> product_service_child(const Env& env, const fs::path& checkout,
                                                             devkit::Service service, const dev_site::ToolPins& pins,
                                                             const std::vector<devkit::EnvPair>& pairs,
                                                             const std::optional<ServiceDebugger>& debugger,
                                                             const dev_site::PythonVerifier& verify) {
  const fs::path folder = dev_run::service_folder(checkout, service);
  if (!service.python) return dev_run::service_child(env, dev_site::pinned_service(checkout, folder, service, pins), folder, pairs);
  dev_deps::EnvPairs probe_pairs;
  for (const auto& p : pairs) probe_pairs.emplace_back(p.name, p.value);
  const dev_deps::PythonIdentity verified = TAVREL_TRY(verify(folder, probe_pairs, pins));
  std::vector<std::string> leading;
  if (debugger && debugger->runtime == DebugRuntime::kPython)
    leading = {"-m", "debugpy", "--listen", fmt::format("{}:{}", kDebugAddress, debugger->listen)};
  return dev_run::python_service_child(env, verified.executable, verified.site_packages, service.run, leading, folder,
                                       pairs);
}

}  // namespace tavrel::dev_product
