#pragma once
// The one step that tells people, editors and agents where the debuggers of a run's services
// listen, once they are started.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel {

/// Which debugger a service runs under.
enum class DebugRuntime { kNode, kPython };

/// A service's debugger: where it listens and the loopback port an editor attaches to.
struct ServiceDebugger {
  DebugRuntime runtime = DebugRuntime::kNode;
  std::uint16_t listen = 0;
  std::uint16_t attach = 0;
};

/// The debugger a service would run under: a Python service gets debugpy, one whose recipe turns
/// `debug` on the Node inspector; it listens on the port + 10000 and is attached one port above
/// that for a Next.js server (its launcher takes the port below). None for other services and
/// when a port would pass 65535.
std::optional<ServiceDebugger> planned_debugger(const devkit::Service& service);

/// {address, attach, listen, port, runtime} per service, in order.
nlohmann::json debugger_entries_json(std::span<const std::pair<const devkit::Service*, ServiceDebugger>> debugged);

/// Pairs the services with the debuggers at the same index (up to the shorter list) and, when
/// any service has one, writes the step "dev.debug": "debuggers to attach to: port P on
/// 127.0.0.1:A, …" with the entries as its "debuggers".
void announce_debuggers(Output& out, std::span<const devkit::Service> services,
                        std::span<const std::optional<ServiceDebugger>> debuggers);

}  // namespace tavrel
