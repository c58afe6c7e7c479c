#include <iostream>
#include <iterator>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/ws/ws_handlers.hpp"

namespace tavrel {

std::uint64_t ws_now(WsRun& run) {
  // An explicit time wins, so that a run can be replayed against a recorded answer.
  if (run.ctx.env.get("TAVREL_NOW_UNIX")) return now_unix(run.ctx.env);
  return run.ctx.services.clock.unix_seconds();
}

std::expected<std::string, std::string> read_standard_input() {
  std::istream& in = run_stdin();
  // whole-read-ok: standard input, kept in step with stdio, ends at a failed read and never throws
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(std::string("the read failed"));
  return text;
}

Outcome run_ws(const WsCommand& command, RunContext& ctx, const StdinReader& read_stdin) {
  // Without a session (or a workspace credential) nothing is sent and nothing is resolved.
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  WsRun run{ctx, client};
  if (const auto* windows = std::get_if<WindowsCommand>(&command)) {
    std::string id;
    if (!std::holds_alternative<WinDescribe>(*windows)) {
      auto given = std::visit(
          [](const auto& c) -> std::optional<std::string> {
            if constexpr (requires { c.workspace; }) return c.workspace;
            return std::nullopt;
          },
          *windows);
      id = TAVREL_TRY(resolve_workspace_id(ctx.env, given));
    }
    return run_ws_windows(*windows, id, run, read_stdin);
  }
  return run_ws_ops(command, run);
}

Outcome run_ws_command(const grammar::Matches& ws_matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_ws_command(ws_matches));
  return run_ws(command, ctx);
}

}  // namespace tavrel
