/*
 * Polls GitLab for open labelled issues, merges and a run of reverts, and prints what is new as
 * one JSON line per event. A pass gathers its events into one list, drops the keys already seen,
 * writes and flushes the rest, and only then stores the enlarged seen set with the pass's start
 * time. That start time is where the next pass begins asking for merges, so a pass that fails
 * while reading leaves its window to be asked for again. Keys alone decide what counts as new,
 * which makes their format part of the stored state.
 */
#include "cli/src/issues/review/review_watch_events.hpp"

#include <algorithm>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/issues/review/review_slots.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Used for the query window and for the "days" field of the breaker event, so the reported span is
// the one searched.
constexpr std::uint64_t kBreakerDays = 7;

// The kind is part of the key, so an issue with two watched labels gives two events: issue 12
// yields both "blocked:#12" and "alert:#12". A changed title keeps the key and therefore prints
// nothing new.
CoordinatorEvent issue_event(std::string_view kind, const IssueRecord& issue) {
  return CoordinatorEvent{std::string(kind) + ":#" + std::to_string(issue.iid), std::string(kind),
                          json{{"iid", issue.iid}, {"title", issue.title}, {"url", issue.web_url}}};
}

// A missing member becomes JSON null, so the event keeps the same fields whatever GitLab sent.
json member_or_null(const json& value, std::string_view key) {
  const json* member = records::member_at(value, key);
  return member ? *member : json(nullptr);
}

// Every event of one pass, label events first, then merges, then the breaker.
std::expected<std::vector<CoordinatorEvent>, CommandError> read_pass_events(const GitLabApi& api, const Env& env,
                                                                          std::uint64_t now, std::uint64_t since) {
  // A failed request returns at once and drops what was gathered, so the caller never prints half
  // a pass.
  std::vector<CoordinatorEvent> events;
  // The order of these pairs is the order of printing; each holds the event kind, then the GitLab
  // label.
  for (const auto& [kind, label] : {std::pair{"blocked", "agent::blocked"}, std::pair{"needs_human", "needs::human"},
                                    std::pair{"alert", "alert"}}) {
    auto issues = list_open_issues_by_label(api, label);
    if (!issues) return std::unexpected(issues.error());
    for (const IssueRecord& issue : *issues) events.push_back(issue_event(kind, issue));
  }
  // The filter goes by update time, not merge time. A merge request edited later can come back,
  // and its "merged:!<iid>" key keeps it from printing twice.
  auto merged = get_gitlab_project_array(
      api, "/merge_requests",
      {{"state", "merged"}, {"updated_after", format_utc_timestamp(static_cast<std::int64_t>(since))}, {"per_page", "100"}});
  if (!merged) return std::unexpected(merged.error());
  for (const json& mr : *merged)
    if (auto event = merged_mr_event(mr)) events.push_back(std::move(*event));
  const std::string merger(env.get_nonempty("TAVREL_MERGER_USER").value_or("tavrel-merger"));
  // A fixed span of 604800 seconds instead of `since`: reverts that arrive in different passes
  // must still be counted together. The subtraction below is unsigned, so a clock under that span
  // starts at 0 instead of wrapping.
  const std::uint64_t window = kBreakerDays * 86400;
  auto recent = get_gitlab_project_array(
      api, "/merge_requests",
      {{"state", "all"},
       {"author_username", merger},
       {"updated_after", format_utc_timestamp(static_cast<std::int64_t>(now > window ? now - window : 0))},
       {"per_page", "100"}});
  if (!recent) return std::unexpected(recent.error());
  if (auto breaker = revert_breaker_event(*recent)) events.push_back(std::move(*breaker));
  return events;
}

}  // namespace

std::expected<std::filesystem::path, CommandError> coordwatch_state_path(const Env& env) {
  const auto dir = state_dir(env);
  if (!dir)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUsage, "no state directory (HOME or XDG_STATE_HOME)"), "set XDG_STATE_HOME"));
  return *dir / "coordwatch.json";
}

CoordwatchState load_coordwatch_state(const std::filesystem::path& path) {
  CoordwatchState state;
  const auto text = read_file_text(path);
  if (!text) return state;
  const auto value = records::parse_json_value(*text);
  if (!value || !value->is_object()) return state;
  const json* seen = records::member_at(*value, "seen");
  if (!seen || !seen->is_array()) return CoordwatchState{};
  for (const json& key : *seen) {
    // Returns a new empty state, not `state`, which may already hold keys: ["a", 1] loads as
    // nothing, not as "a" alone.
    if (!key.is_string()) return CoordwatchState{};
    state.seen.insert(key.get<std::string>());
  }
  // A missing or null `since` is valid and keeps the keys; one that is present but not a
  // non-negative number discards them too.
  if (const json* since = records::member_at(*value, "since"); since && !since->is_null()) {
    state.since = json_non_negative(*since);
    if (!state.since) return CoordwatchState{};
  }
  return state;
}

std::expected<void, CommandError> save_coordwatch_state(const CoordwatchState& state, const std::filesystem::path& path) {
  nlohmann::ordered_json out;
  // The set iterates in sorted order, so equal states give equal text.
  out["seen"] = std::vector<std::string>(state.seen.begin(), state.seen.end());
  out["since"] = state.since ? nlohmann::ordered_json(*state.since) : nlohmann::ordered_json(nullptr);
  // A unique temporary file per write: two watches on one folder never rename a half-written file.
  return write_state_file(path, out.dump(), StateFileMode::kDefault);
}

std::optional<CoordinatorEvent> merged_mr_event(const json& merge_request) {
  const auto iid = event_count(merge_request, "iid");
  if (!iid) return std::nullopt;
  return CoordinatorEvent{"merged:!" + std::to_string(*iid), "merged",
                          json{{"iid", *iid}, {"title", member_or_null(merge_request, "title")},
                               {"url", member_or_null(merge_request, "web_url")}}};
}

std::optional<CoordinatorEvent> revert_breaker_event(const json& merge_requests) {
  if (!merge_requests.is_array()) return std::nullopt;
  // A set, because several merge requests from one branch count as one revert.
  std::set<std::string> branches;
  for (const json& mr : merge_requests) {
    const json* branch = records::member_at(mr, "source_branch");
    // "revert-" is 7 characters long, so the bare prefix counts and "revert" does not. The string
    // check must come first, since get_ref throws on another type.
    if (branch && branch->is_string() && branch->get_ref<const std::string&>().size() >= 7 &&
        branch->get_ref<const std::string&>().starts_with("revert-"))
      branches.insert(branch->get<std::string>());
  }
  if (branches.size() < 2) return std::nullopt;
  // The count is in the key: a third branch turns "breaker:2" into "breaker:3" and prints again,
  // while an unchanged count stays quiet.
  return CoordinatorEvent{"breaker:" + std::to_string(branches.size()), "breaker",
                          json{{"reverts", branches.size()}, {"days", kBreakerDays}}};
}

std::pair<std::vector<CoordinatorEvent>, std::set<std::string>> split_fresh_events(
    const std::set<std::string>& seen, const std::vector<CoordinatorEvent>& events) {
  std::vector<CoordinatorEvent> fresh;
  // Works on a copy, so the caller's set stays as it was until the events are printed.
  std::set<std::string> next = seen;
  for (const CoordinatorEvent& event : events) {
    // A key printed earlier in this very pass is as seen as one printed by an earlier pass.
    if (!next.contains(event.key)) fresh.push_back(event);
    next.insert(event.key);
  }
  return {std::move(fresh), std::move(next)};
}

Outcome watch_coordinator_events(const WatchEventsArgs& args, RunContext& ctx) {
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  const PortalHost host{ctx.services.clock, ctx.services.http};
  auto identity = resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner);
  if (!identity) return std::unexpected(identity.error());
  // Without a state folder nothing could be kept, so nothing is asked of GitLab.
  const auto path = coordwatch_state_path(ctx.env);
  if (!path) return std::unexpected(path.error());
  // Not checked here; a pass that cannot save its state ends the watch with the path in the
  // message.
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  CoordwatchState state = load_coordwatch_state(*path);
  std::uint64_t passes = 0, emitted = 0;
  while (true) {
    // Read before the requests, so a merge that lands during the pass falls into the next window.
    // Without a stored `since` the merge window starts at this moment.
    const std::uint64_t now = ctx.services.clock.unix_seconds();
    auto events = read_pass_events(identity->api, ctx.env, now, state.since.value_or(now));
    if (!events) return std::unexpected(events.error());
    auto [fresh, seen] = split_fresh_events(state.seen, *events);
    Writer& out = ctx.out.stdout_writer();
    // Replacing invalid UTF-8 keeps a broken title from making dump throw. Line breaks inside
    // strings are escaped, so an event stays on one line.
    for (const CoordinatorEvent& event : fresh)
      out.write(json{{"data", event.data}, {"key", event.key}, {"kind", event.kind}, {"ts", now}, {"type", "event"}}
                    .dump(-1, ' ', false, json::error_handler_t::replace) +
                "\n");
    // Flushed before the state is saved: a stop in between repeats events after a restart instead
    // of losing them.
    out.flush();
    emitted += fresh.size();
    state.since = now;
    state.seen = std::move(seen);
    if (auto saved = save_coordwatch_state(state, *path); !saved)
      return fail(exit_code::kUnexpected, state_file_write_failure(*path, saved.error()));
    ++passes;
    // Zero passes count as one, and without a limit only a failure ends the loop. Returning before
    // the sleep means no wait follows the last pass.
    if (args.passes && passes >= std::max<std::uint64_t>(*args.passes, 1))
      return ctx.out.emit_result(json{{"passes", passes}, {"emitted", emitted}},
                                 std::to_string(passes) + " pass(es), " + std::to_string(emitted) + " event(s)\n");
    ctx.services.clock.sleep_for(wait_seconds(args.interval_secs));
  }
}

}  // namespace tavrel
