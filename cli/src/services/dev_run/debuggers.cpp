/*
 * Plans the debugger of one service from its recipe, and reports the plans of a whole run as a
 * single keyed step. planned_debugger looks at one service and keeps no state. announce_debuggers
 * takes a list of such plans parallel to the services, collects the ones that are set, has
 * debugger_entries_json build the data form, and writes the sentence for people itself.
 */
#include "cli/src/services/dev_run/debuggers.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "cli/src/base/text/words.hpp"

namespace tavrel {

namespace {

constexpr const char* kAttachAddress = "127.0.0.1";

constexpr unsigned kDebugPortOffset = 10000;

// The program a run line starts, after any leading NAME=value settings and an "npx".
std::string_view run_program(std::string_view run) {
  const std::vector<std::string_view> words = split_blank_fields(run);
  std::size_t k = 0;
  while (k < words.size() && words[k].find('=') != std::string_view::npos) ++k;
  // "FOO=1 npx next dev" moves k to 1 past the setting and to 2 past "npx", which gives "next". A
  // line that holds nothing more gives an empty view, which equals no program name.
  if (k < words.size() && words[k] == "npx") ++k;
  return k < words.size() ? words[k] : std::string_view();
}

}  // namespace

std::optional<ServiceDebugger> planned_debugger(const devkit::Service& service) {
  if (!service.python && !service.debug.value_or(false)) return std::nullopt;
  const unsigned listen = service.port + kDebugPortOffset;
  const unsigned attach = listen + (!service.python && run_program(service.run) == "next" ? 1 : 0);
  // The sums are made in `unsigned`, so a port past 65535 is seen here before the casts narrow it.
  // `attach` is never below `listen`, so this one test covers both: port 55535 still fits with
  // 65535, but a "next" service there would attach at 65536 and gets none.
  if (attach > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return ServiceDebugger{service.python ? DebugRuntime::kPython : DebugRuntime::kNode,
                         static_cast<std::uint16_t>(listen), static_cast<std::uint16_t>(attach)};
}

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
