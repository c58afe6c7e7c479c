#pragma once
// The handlers behind `run_ws`, one file each: the workspace operations, the repositories and
// hosts, and the Windows machine. Internal to the family.

#include <cstdint>
#include <string>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/ws/ws.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {

/// What every handler of the family is given: the run and the person's portal client.
struct WsRun {
  RunContext& ctx;
  PortalClient& client;
  WaitHost wait_host() { return WaitHost{ctx.out, ctx.env, ctx.services.clock}; }
};

/// The current Unix time: TAVREL_NOW_UNIX when it holds a number, else the run's clock.
std::uint64_t ws_now(WsRun& run);

/// `list`, `create`, `start`, `stop`, `rm`, `describe`, `ssh` and `agent start`; the
/// repository, worktree, credential and host cases go on to `run_ws_repo`.
Outcome run_ws_ops(const WsCommand& command, WsRun& run);

/// `repos`, `repo add`, `worktree add|rm`, `credential add|rm`, `hosts list|projects`.
Outcome run_ws_repo(const WsCommand& command, WsRun& run);

/// One `ws windows` case for workspace `id` (empty for `describe`, which names none).
Outcome run_ws_windows(const WindowsCommand& command, const std::string& id, WsRun& run,
                       const StdinReader& read_stdin);

}  // namespace tavrel
