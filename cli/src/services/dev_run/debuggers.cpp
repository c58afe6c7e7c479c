#include "cli/src/services/dev_run/debuggers.hpp"

#include <fmt/format.h>

#include <string>

namespace tavrel {

namespace {

constexpr const char* kAttachAddress = "127.0.0.1";

}  // namespace

nlohmann::json debugger_entries_json(std::span<const std::pair<const devkit::Service*, ServiceDebugger>> debugged) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [service, debugger] : debugged)
    entries.push_back({{"port", service->port},
                       {"runtime", debugger.runtime == DebugRuntime::kNode ? "node" : "python"},
                       {"address", kAttachAddress},
                       {"listen", debugger.listen},
                       {"attach", debugger.attach}});
  return entries;
}

void announce_debuggers(Output& out, std::span<const devkit::Service> services,
                        std::span<const std::optional<ServiceDebugger>> debuggers) {
  std::vector<std::pair<const devkit::Service*, ServiceDebugger>> debugged;
  std::string texts;
  for (std::size_t i = 0; i < services.size() && i < debuggers.size(); ++i) {
    if (!debuggers[i]) continue;
    debugged.emplace_back(&services[i], *debuggers[i]);
    if (!texts.empty()) texts += ", ";
    texts += fmt::format("port {} on {}:{}", services[i].port, kAttachAddress, debuggers[i]->attach);
  }
  if (debugged.empty()) return;
  out.emit_keyed_step("dev.debug", {{"debuggers", debugger_entries_json(debugged)}},
                      "debuggers to attach to: " + texts);
}

}  // namespace tavrel
