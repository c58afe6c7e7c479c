// The `mcp` command: the session's configuration, then the server over the run's own input.

#include <stdexcept>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/mcp/mcp.hpp"

namespace tavrel {

Outcome run_mcp_command(const grammar::Matches& matches, RunContext& ctx) {
  // This string must outlive the call below, which receives only a view of it.
  const std::optional<std::string> option = matches.value("profile");
  auto config = resolve_mcp_profile(ctx.env, option ? std::optional<std::string_view>(*option) : std::nullopt);
  if (!config)
    return std::unexpected(with_next_hint(new_command_error(exit_code::kUsage, config.error()), "tavrel mcp --profile dev"));
  // A missing runner is a programming error rather than a usage error, so it throws; the check has
  // to come before the dereference in the session.
  if (ctx.nested_run == nullptr) throw std::logic_error("internal error: the mcp command was given no run");
  const Env& env = ctx.env;
  // The session refers to the environment, writers and runner instead of owning them, so it must
  // not outlive this call.
  McpSession session{*config,
                     env,
                     run_stdin(),
                     ctx.out.stdout_writer(),
                     ctx.out.stderr_writer(),
                     *ctx.nested_run,
                     running_executable(),
                     [&env] { return now_unix(env); }};
  run_mcp_server(session);
  return 0;
}

}  // namespace tavrel
