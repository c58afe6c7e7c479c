#pragma once
// The end of a loop command: the events its run queued go to the portal's observability intake
// in batches of 100 under the loop's machine identity; every failure is a warning. And the gate
// pass wrapper that holds the merging gate's lock around one pass.

#include <expected>
#include <filesystem>
#include <functional>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// The most events of one request.
inline constexpr std::size_t kTelemetryBatch = 100;

/// Whether the queued events may leave this run: always, unless TAVREL_TEST_EVENT_ISOLATION is
/// "1"; then only to a plain-HTTP loopback relay (TAVREL_TEST_RELAY_URL, path "/") that
/// TAVREL_PORTAL names and the client's (or the identity's) portal is.
bool telemetry_relay_permitted(const Env& env, const PortalClient* client, bool gate_identity);

/// Sends and empties the run's telemetry queue: through `client` when given, else a client of
/// the gate's machine identity (`gate_identity`) or the dispatcher's. Never fails the caller.
void relay_loop_telemetry(Output& out, const Env& env, const std::filesystem::path& config_dir, PortalClient* client,
                          bool gate_identity, PortalHost host);

/// One gate pass of `args`, as the merge gate's stage carries it out.
using GatePass = std::function<Outcome(const GateArgs& args)>;

/// One gate pass under the gate's run lock when it merges ("another gate run is merging" and
/// exit 0 when another merging run holds it; unprotected without a runtime folder), then the
/// relay of its telemetry (as the merge gate when it merges), then the release of the lock.
Outcome run_gate_locked(const GateArgs& args, Output& out, const Env& env, const std::filesystem::path& config_dir,
                        PortalHost host, const GatePass& pass);

}  // namespace tavrel
