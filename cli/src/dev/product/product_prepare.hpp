#pragma once
// What a product run readies per service with the pieces of the one-service run: the tool pins
// (one lookup per repository folder), the dependencies job, the debuggers of `--debug` and the
// process of each service with its environment in its fixed order.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/dev/site/site_prepare.hpp"
#include "cli/src/services/dev_run/debuggers.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::dev_product {

/// The tool pins a run found, per (repository folder, repository).
using ToolPinCache = std::map<std::pair<std::string, std::string>, dev_site::ToolPins>;

/// `lookup` behind `cache`: a folder and repository already looked up answer from the cache; a
/// failed lookup is not kept.
dev_site::ToolPinLookup cached_tool_pin_lookup(ToolPinCache& cache, dev_site::ToolPinLookup lookup);

/// Runs a program of a virtual environment with its arguments (600 s at most, uninstrumented):
/// its standard output, or why it failed.
using VenvProgramRun = std::function<std::expected<std::string, std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& args)>;

/// The debugger `--debug` opens for a service (see `planned_debugger`). A Python service needs
/// VIRTUAL_ENV among `pairs` and debugpy importable by that environment's interpreter (installed
/// once when it is not); what is missing is the warning "a service runs without its debugger:
/// <why>" and no debugger.
std::optional<ServiceDebugger> prepare_service_debugger(Output& out, const devkit::Service& service,
                                                        const std::vector<devkit::EnvPair>& pairs, bool windows,
                                                        const VenvProgramRun& run);

/// The run line of a Python service under debugpy: "python -m debugpy --listen 127.0.0.1:<listen>
/// -m <module> <args>"; none when the line is not the guarded "python -m <module> <args>".
std::optional<std::string> python_debug_run(std::string_view run, const ServiceDebugger& debugger);

/// The Node inspector's option for the service's debugger added to NODE_OPTIONS; other
/// debuggers change nothing.
void add_node_inspect(std::vector<devkit::EnvPair>& pairs, const std::optional<ServiceDebugger>& debugger);

/// The process of one service of the product in its folder of the checkout, with `pairs` as its
/// environment: a Python service is the interpreter `verify` names there (under debugpy for a
/// Python debugger, watching its checkout folders when it reloads), any other its command under
/// its tool pins. The verifier's failure, or a Python run that is no plain module run, is the
/// error.
std::expected<ChildSpec, CommandError> product_service_child(const Env& env, const std::filesystem::path& checkout,
                                                             devkit::Service service, const dev_site::ToolPins& pins,
                                                             const std::vector<devkit::EnvPair>& pairs,
                                                             const std::optional<ServiceDebugger>& debugger,
                                                             const dev_site::PythonVerifier& verify);

}  // namespace tavrel::dev_product
