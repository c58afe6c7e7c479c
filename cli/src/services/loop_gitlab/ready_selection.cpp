/*
 * Decides whether one issue may be claimed: select_ready_issues asks the trust check first, then
 * the readiness check, and hands back a candidate when both agree. A negative answer goes to the
 * hold, block or readiness-note helper, which writes labels and notes to GitLab, and ends as a
 * record in `pass.skipped`. Writes come before the record, so the first failing write returns its
 * error and leaves the issue unrecorded. `pass.dry_run` turns the writes off while the record is
 * still appended.
 */
#include "cli/src/services/loop_gitlab/ready_selection.hpp"

#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

// The label follows the latest readiness answer: post_readiness_note adds or removes it, and
// select_ready_issues removes it once the issue is ready.
constexpr std::string_view kNeedsSpec = "needs-spec";

// The text must depend on `reason` alone, because post_readiness_note compares whole bodies to see
// whether the note exists. A time or counter in it would post a new note on each pass.
std::string readiness_note_body(std::string_view reason) {
  return "Dispatcher: not ready: " + std::string(reason) + ". No new claim; the next pass checks again.\n\n" +
         std::string(kReadinessMarker);
}

}  // namespace

// With `hold` false nothing is written and both flags in the record are false. With `hold` true, a
// real run records `held` and a dry run `would_hold`.
std::expected<void, CommandError> hold_issue(const GitLabApi& api, SelectionPass& pass, const IssueRecord& issue,
                                             std::string_view reason, bool hold) {
  bool held = false;
  if (hold && !pass.dry_run) {
    if (auto set = set_agent_state_label(api, issue.iid, {"agent::hold"}, {}); !set) return set;
    if (auto note = post_issue_note(api, issue.iid, untrusted_skip_note(reason)); !note) return note;
    held = true;
  }
  pass.skipped.push_back(
      {{"iid", issue.iid}, {"reason", reason}, {"held", held}, {"would_hold", hold && pass.dry_run}});
  return {};
}

// In the record exactly one of `blocked` and `would_block` is true, depending on the run.
std::expected<void, CommandError> block_issue(const GitLabApi& api, SelectionPass& pass, const IssueRecord& issue,
                                              std::string_view reason) {
  if (!pass.dry_run) {
    // The swap of both labels comes before the note, so a note that fails to post cannot leave the
    // issue `agent::ready`.
    if (auto set = set_agent_state_label(api, issue.iid, {"agent::blocked"}, {"agent::ready"}); !set) return set;
    const std::string note = "Dispatcher: not taken, " + std::string(reason) +
                             ". Removed `agent::ready` and labelled `agent::blocked`: a configured human Maintainer "
                             "sets `agent::ready` again once they have read the issue.";
    if (auto posted = post_issue_note(api, issue.iid, note); !posted) return posted;
  }
  pass.skipped.push_back({{"iid", issue.iid}, {"reason", reason}, {"blocked", !pass.dry_run}, {"would_block", pass.dry_run}});
  return {};
}

// Does not look at `pass.dry_run` itself; the caller must guard the call, as select_ready_issues
// does. A changed reason makes a new body and so a further note.
std::expected<void, CommandError> post_readiness_note(const GitLabApi& api, const SelectionPass& pass,
                                                      const IssueRecord& issue, std::string_view reason,
                                                      bool needs_spec) {
  const std::string body = readiness_note_body(reason);
  auto notes = fetch_notes_paged(api, "/issues/" + std::to_string(issue.iid) + "/notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  // Body and author must both match, so the same text posted by another user does not count as the
  // bot's note. Without a bot id no note can match and one is posted each time. A note lacking
  // `body` compares as null and never equals the text.
  const bool written = pass.bot_user_id && std::any_of(notes->begin(), notes->end(), [&](const json& note) {
                         return note.value("body", json()) == json(body) && authored_by_user_id(note, *pass.bot_user_id);
                       });
  if (!written)
    if (auto posted = post_issue_note(api, issue.iid, body); !posted) return posted;
  // Compares with the labels in the record already read, so no request is sent when the label is
  // as wanted.
  const bool has_label = issue_has_label(issue, kNeedsSpec);
  if (needs_spec && !has_label) return set_agent_state_label(api, issue.iid, {std::string(kNeedsSpec)}, {});
  if (!needs_spec && has_label) return set_agent_state_label(api, issue.iid, {}, {std::string(kNeedsSpec)});
  return {};
}

// These records carry no `held`, `blocked` or `deferred` key, so a reader of `skipped` must treat
// those as optional.
void record_skipped_issues(const std::vector<std::pair<std::uint64_t, std::string>>& pairs, std::vector<json>& skipped) {
  for (const auto& [iid, reason] : pairs) skipped.push_back({{"iid", iid}, {"reason", reason}});
}

std::expected<std::optional<ReadyCandidate>, CommandError> select_ready_issues(TrustContext& ctx, SelectionPass& pass,
                                                                               const IssueRecord& issue) {
  auto verdict = check_issue_trust(ctx, pass.bot_user_id, issue);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (const auto* skip = std::get_if<TrustSkip>(&*verdict)) {
    if (auto held = hold_issue(ctx.api, pass, issue, skip->reason, skip->hold); !held)
      return std::unexpected(std::move(held.error()));
    return std::nullopt;
  }
  if (const auto* revoke = std::get_if<TrustRevoke>(&*verdict)) {
    if (auto blocked = block_issue(ctx.api, pass, issue, revoke->reason); !blocked)
      return std::unexpected(std::move(blocked.error()));
    return std::nullopt;
  }
  // Skip and revoke have returned by now. `std::get` throws on another alternative, so a new
  // verdict type needs its own branch above.
  const auto& trusted = std::get<TrustTrusted>(*verdict);
  // Runs after the trust check, so an issue refused there gets no readiness note. The issue keeps
  // `agent::ready`, which is why the record says `deferred`: a later pass can take it.
  if (auto not_ready = check_issue_readiness(ctx.api, issue)) {
    if (!pass.dry_run)
      if (auto posted = post_readiness_note(ctx.api, pass, issue, not_ready->reason, not_ready->needs_spec); !posted)
        return std::unexpected(std::move(posted.error()));
    pass.skipped.push_back(
        {{"iid", issue.iid}, {"reason", not_ready->reason}, {"deferred", true}, {"needs_spec", not_ready->needs_spec}});
    return std::nullopt;
  }
  // Clears a label left by an earlier pass. The returned candidate is a copy of `issue` as read,
  // so its label list still names `needs-spec`.
  if (!pass.dry_run && issue_has_label(issue, kNeedsSpec))
    if (auto removed = set_agent_state_label(ctx.api, issue.iid, {}, {std::string(kNeedsSpec)}); !removed)
      return std::unexpected(std::move(removed.error()));
  return ReadyCandidate{issue, trusted.owner_area};
}

void report_planner_refill(JournalContext& ctx, bool apply, std::string_view project, std::uint64_t iid,
                           std::uint64_t min_ready, std::optional<std::uint64_t> label_event_floor) {
  ctx.out.emit_step("#" + std::to_string(iid) + ": " + (apply ? "labelled" : "would label") + " plan::split (fewer than " +
                    std::to_string(min_ready) + " agent::ready)");
  // A missing floor is written as null, so the key is present in the event either way.
  if (apply)
    append_dispatch_event(ctx, {{"event", "refill"},
                                {"project", project},
                                {"iid", iid},
                                {"label_event_floor", label_event_floor ? json(*label_event_floor) : json(nullptr)}});
}

}  // namespace tavrel
