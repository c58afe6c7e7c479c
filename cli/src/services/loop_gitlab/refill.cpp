/*
 * Keeps planners supplied: when too few open issues are `agent::ready`, it picks one issue of an
 * active milestone and labels it `plan::split`. plan_split_issues first checks the two counts,
 * then walks the milestones, dropping issues by split_refill_blocker and then by check_plan_author
 * until one passes. The outcome's JSON record is filled in along the way and explains the result,
 * including when nothing was chosen. Without `apply` the same search runs, but label_for_planner
 * is not called.
 */
#include "cli/src/services/loop_gitlab/refill.hpp"

#include <algorithm>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/services/loop_gitlab/loop_milestones.hpp"
#include "cli/src/services/loop_gitlab/planner_gates.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

constexpr std::string_view kSplitLabel = "plan::split";
constexpr std::string_view kReadyLabel = "agent::ready";
// Limits the record, not the search: issues passed over after the fiftieth are still passed over,
// just not listed.
constexpr std::size_t kSkippedShown = 50;

// The order matters: the label is created if the lookup finds none, then put on the issue, and the
// note that announces it comes last.
std::expected<void, CommandError> label_for_planner(const GitLabApi& api, const IssueRecord& issue,
                                                    std::uint64_t min_ready, std::uint64_t ready) {
  // `%3A%3A` is the URL-encoded form of `::`, needed because the label name is part of the path.
  const auto known = TAVREL_TRY(call_gitlab_project(api, "/labels/plan%3A%3Asplit"));
  if (!known)
    TAVREL_TRY(send_gitlab_project_json(
        api, "POST", "/labels",
        json{{"name", kSplitLabel},
             {"color", "#6699cc"},
             {"description", "A planner (Sonnet) splits this issue into small agent::ready issues"}}));
  // `add_labels` adds to the issue's labels; sending `labels` instead would replace the whole set.
  TAVREL_TRY(send_gitlab_project_json(api, "PUT", "/issues/" + std::to_string(issue.iid),
                                      json{{"add_labels", kSplitLabel}}));
  return post_issue_note(api, issue.iid,
                         "Dispatcher (refill): fewer than " + std::to_string(min_ready) + " issues are " +
                             markdown_code(kReadyLabel) + " (" + std::to_string(ready) + "). Labelled " +
                             markdown_code(kSplitLabel) + ": a planner splits this issue into small " +
                             markdown_code(kReadyLabel) + " issues. Veto it by removing the label.");
}

}  // namespace

// Returns nothing when the author may have the issue planned, else the reason as text; the error
// channel is for a failed access read. The author must pass both `authority` and the Developer
// level. With access 20 and no refusal the reason is "its author has access 20, Developer (30)
// needed"; when both fail, the two reasons are joined.
std::expected<std::optional<std::string>, CommandError> check_plan_author(const GitLabApi& api,
                                                                             std::optional<std::uint64_t> bot_id,
                                                                             const AuthorAuthority& authority,
                                                                             const IssueRecord& issue) {
  // Comes first because it needs no request. Without a bot id the check is skipped.
  if (bot_id && issue.author_id == *bot_id) return std::string("its author is the dispatcher bot");
  // Lives for this one call, so levels are not carried over from one candidate to the next.
  AccessLevelMemo memo;
  const std::uint64_t access = TAVREL_TRY(read_member_access_level(memo, api, issue.author_id));
  const auto refusal = authority(issue.author_id);
  if (!refusal && access >= kDeveloperAccess) return std::nullopt;
  if (!refusal) return "its author has access " + std::to_string(access) + ", Developer (30) needed";
  if (access >= kDeveloperAccess) return *refusal;
  return *refusal + "; its author is not a Developer (access " + std::to_string(access) + ")";
}

// Chooses at most one issue per call, however far the ready count is below `min_ready`.
std::expected<RefillOutcome, CommandError> plan_split_issues(const GitLabApi& api, std::uint64_t min_ready,
                                                             std::uint64_t max_split, bool apply,
                                                             std::optional<std::uint64_t> bot_id,
                                                             const AuthorAuthority& authority) {
  // Every open issue that carries the label counts, whoever filed it: the count only decides
  // whether one more issue is split, and the planner's own children are ready by their parent.
  const std::uint64_t ready = TAVREL_TRY(list_open_issues_by_label(api, kReadyLabel)).size();
  // The action stays "none" on each return before an issue is chosen, and those returns add a
  // `reason`.
  RefillOutcome outcome{json{{"min_ready", min_ready}, {"ready", ready}, {"action", "none"}}, std::nullopt};
  json& record = outcome.record;
  // A `min_ready` of 0 ends here whatever the count, since `ready` cannot be below it.
  if (ready >= min_ready) {
    record["reason"] = "enough issues are agent::ready";
    return outcome;
  }
  const std::uint64_t open_split = TAVREL_TRY(list_open_issues_by_label(api, kSplitLabel)).size();
  record["open_split"] = open_split;
  // Limits the issues waiting for a planner at once. With `max_split` 2 and two open `plan::split`
  // issues nothing more is labelled; with 0 nothing ever is.
  if (open_split >= max_split) {
    record["reason"] = std::to_string(open_split) + " issues are already " + std::string(kSplitLabel) +
                       " (--max-split " + std::to_string(max_split) + ")";
    return outcome;
  }
  json skipped = json::array();
  const auto skip = [&](std::uint64_t iid, std::string reason) {
    if (skipped.size() < kSkippedShown) skipped.push_back({{"iid", iid}, {"reason", std::move(reason)}});
  };
  std::optional<std::string> milestone;
  // Milestones are tried in the order listed, and the first with a passing issue wins; later ones
  // are not queried.
  for (const std::string& title : TAVREL_TRY(list_active_milestones(api))) {
    const json listed = TAVREL_TRY(get_gitlab_project_array(api, "/issues",
                                                            {{"state", "opened"},
                                                            {"milestone", title},
                                                            {"per_page", "100"},
                                                            {"order_by", "created_at"},
                                                            {"sort", "asc"}}));
    std::vector<IssueRecord> candidates;
    for (const json& element : listed)
      if (auto issue = read_issue_record(element)) {
        // The checks that need just the record run here for the whole list, before the author
        // check that may cost a request per issue.
        if (auto reason = split_refill_blocker(*issue)) skip(issue->iid, std::move(*reason));
        else candidates.push_back(std::move(*issue));
      }
    // The lowest iid is tried first, whatever the creation times the listing was sorted by.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const IssueRecord& a, const IssueRecord& b) { return a.iid < b.iid; });
    for (IssueRecord& candidate : candidates) {
      if (auto refusal = TAVREL_TRY(check_plan_author(api, bot_id, authority, candidate))) {
        skip(candidate.iid, std::move(*refusal));
        continue;
      }
      outcome.chosen = std::move(candidate);
      break;
    }
    if (outcome.chosen) {
      milestone = title;
      break;
    }
  }
  // Set after the search, so the two early returns above give a record without `skipped`.
  record["skipped"] = skipped;
  if (!outcome.chosen) {
    record["reason"] = "no open issue of an open milestone can be planned";
    return outcome;
  }
  IssueRecord& chosen = *outcome.chosen;
  record["action"] = apply ? "labelled" : "would_label";
  record["iid"] = chosen.iid;
  record["title"] = chosen.title;
  record["milestone"] = *milestone;
  // A dry run leaves before the label events are read, so its `label_event_floor` stays empty.
  if (!apply) return outcome;
  // Must be read before the label is added; afterwards the events would include the one this
  // labelling makes.
  outcome.label_event_floor = label_event_floor(TAVREL_TRY(read_label_events(api, chosen.iid)));
  TAVREL_TRY_VOID(label_for_planner(api, chosen, min_ready, ready));
  // Brings the returned record in line with the label just set on GitLab.
  chosen.labels.emplace_back(kSplitLabel);
  return outcome;
}

}  // namespace tavrel
