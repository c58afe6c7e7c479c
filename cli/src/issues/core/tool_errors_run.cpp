#include "cli/src/issues/core/tool_errors_run.hpp"

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/issues/core/loop_telemetry.hpp"
#include "cli/src/services/agent_transcripts/tool_errors.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {
namespace {

// One run relays at most this many queued events of its own tool errors, so a backlog of
// transcripts never floods the portal; every signature is still journalled.
constexpr std::size_t kMaxQueuedToolErrors = 100;

}  // namespace

Outcome run_issues_tool_errors(const ToolErrorsArgs& args, RunContext& ctx) {
  const std::vector<nlohmann::json> events = collect_tool_errors(ctx.env, args.since_hours * 3600, now_unix(ctx.env),
                                                                   warn_skipped_lines(ctx.out));
  const std::string count = std::to_string(events.size());
  if (args.dry_run)
    return ctx.out.emit_result({{"dry_run", true}, {"events", events}}, count + " tool error signature(s), nothing sent\n");
  JournalContext journal{ctx.out, ctx.env, ctx.services.runner, ctx.services.clock};
  for (const nlohmann::json& event : events) {
    auto& queue = ctx.out.telemetry_events();
    if (queue.size() < kMaxQueuedToolErrors) queue.push_back(event);
    nlohmann::json line = event;
    line["event"] = "tool_error";
    line["area"] = "portal";
    line["actor"] = "tavrel-dispatcher";
    append_dispatch_event(journal, std::move(line));
  }
  const PortalHost host{ctx.services.clock, ctx.services.http};
  relay_loop_telemetry(ctx.out, ctx.env, ctx.config_dir, nullptr, false, host);
  return ctx.out.emit_result({{"dry_run", false}, {"events", events}}, count + " tool error signature(s) sent\n");
}

}  // namespace tavrel
