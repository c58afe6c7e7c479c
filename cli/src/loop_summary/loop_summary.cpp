// `tavrel loop-summary`: the window, the summary of this machine's files, then GitLab's merge
// count over the spool's when the loop's project can be read.

#include "cli/src/loop_summary/loop_summary.hpp"

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/loop_summary/loop_summary_model.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {
namespace {

using grammar::Arg;
using grammar::ValueType;
using nlohmann::json;

// Together with the page size this bounds the count: 20 pages of 100 are at most 2,000 merge
// requests. Requests that the loop below rejects use up that room too.
constexpr int kMergePages = 20;
constexpr std::size_t kPageSize = 100;

// Merge requests merged in the window, read page by page until a short page or 20 pages.
std::expected<std::uint64_t, CommandError> gitlab_merges(const GitLabApi& api, LoopWindow window) {
  const PeerPages pages = TAVREL_TRY(read_gitlab_pages("/merge_requests", kPageSize, kMergePages, [&](std::uint64_t page) {
    // `updated_after` is a wider filter than the window: a request merged inside it was also
    // updated no earlier than `since`, but so was an older one that got a late comment. The query
    // has no upper bound either, so `merged_at` decides below.
    return get_gitlab_project_array(api, "/merge_requests",
                                    {{"state", "merged"},
                                     {"updated_after", format_unix_time(window.since)},
                                     {"per_page", std::to_string(kPageSize)},
                                     {"page", std::to_string(page)}});
  }));
  std::uint64_t merged = 0;
  for (const json& item : pages.items) {
    // `value` throws on anything but an object, hence the test before it. A missing or null
    // `merged_at` is skipped.
    const json merged_at = item.is_object() ? item.value("merged_at", json()) : json();
    if (!merged_at.is_string()) continue;
    const auto at = parse_date_prefix(merged_at.get<std::string>());
    // `until` is excluded, so a merge at midnight belongs to one day and not to both.
    if (at && *at >= window.since && *at < window.until) ++merged;
  }
  return merged;
}

}  // namespace

void add_loop_summary_grammar(grammar::Command& loop_summary) {
  loop_summary
      .with_arg(Arg::option("days", "days", "DAYS", "Length of the window in days, ending now (1 to 30)")
                    .with_type(ValueType::kUnsigned)
                    .with_default("1")
                    .with_conflicts({"date"}))
      .with_arg(Arg::option("date", "date", "DATE", "A UTC calendar day (YYYY-MM-DD), instead of the sliding window")
                    .with_conflicts({"days"}));
}

// Copies the values without judging them: the range of `days` and the form of `date` are checked
// in `loop_summary_window`.
LoopSummaryArgs loop_summary_args(const grammar::Matches& matches) {
  LoopSummaryArgs args;
  args.days = matches.unsigned_value("days").value_or(1);
  args.date = matches.value("date");
  return args;
}

Outcome run_loop_summary_command(const grammar::Matches& matches, RunContext& ctx) {
  const LoopSummaryArgs args = loop_summary_args(matches);
  const LoopWindow window = TAVREL_TRY(loop_summary_window(args, now_unix(ctx.env)));
  // This summary already holds the spool's merge count, which stands if GitLab can't be read.
  json summary = load_loop_summary(ctx.env, window);
  const std::string project = resolve_dispatch_project(ctx.env, std::nullopt);
  const PortalHost host{ctx.services.clock, ctx.services.http};
  // The lambda confines the early returns of `TAVREL_TRY`: an identity or GitLab failure ends up
  // in `merged` and becomes a warning, not the end of the command.
  auto merged = [&]() -> std::expected<std::uint64_t, CommandError> {
    const DispatchIdentity identity =
        TAVREL_TRY(resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner));
    return gitlab_merges(identity.api, window);
  }();
  if (merged) {
    // The count and its source are replaced together, since the rendered text names the source
    // beside the number.
    summary["merged"] = *merged;
    summary["merged_source"] = "gitlab";
  } else {
    ctx.out.emit_warning("merged is the local spool's count: GitLab could not be read (" + merged.error().message + ")");
  }
  return ctx.out.emit_result(summary, render_loop_summary(summary));
}

}  // namespace tavrel
