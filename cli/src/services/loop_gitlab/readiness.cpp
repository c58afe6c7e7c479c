/*
 * Answers whether the loop may take an issue and whether the issue is ready, from its fields, its
 * label history and what GitLab says about its author, links and dependencies. The trust check
 * walks ordered rules, and each way to trust ends in the owner area, counted from trusted labels
 * only. The readiness check looks at the description first, then at the dependencies, merged from
 * the description and the issue's links. Evidence that cannot be read does not count as a yes: it
 * ends as an error, a hold or a reason to wait.
 */
#include "cli/src/services/loop_gitlab/readiness.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

constexpr std::string_view kReadyLabel = "agent::ready";

// The owner area from the owner labels a trusted person gave the issue; the others are named in
// the skip when none is left.
std::expected<TrustVerdict, CommandError> owner_area_verdict(TrustContext& ctx, const LabelEventsRead& history,
                                                             std::optional<std::uint64_t> bot_user_id,
                                                             const IssueRecord& issue) {
  // The copy carries only the owner labels that passed, so the area cannot come from a label that
  // was refused; the caller's issue keeps its own.
  IssueRecord trusted = issue;
  auto labels = trusted_owner_labels(ctx.memo, ctx.api, history, issue, bot_user_id, ctx.ids);
  if (!labels) return std::unexpected(std::move(labels.error()));
  trusted.labels = std::move(labels->labels);
  auto area = require_owner_area(trusted);
  if (!area) {
    std::string reason = area.error();
    if (!labels->refused.empty()) reason += " (not counted: " + join_texts(labels->refused, "; ") + ")";
    return TrustSkip{std::move(reason), true};
  }
  return TrustTrusted{*area};
}

// A refusal that comes from a history too long to read names nobody to revoke for; the issue
// waits for a person instead.
TrustVerdict held_or(const TrustRefusal& refusal, TrustVerdict otherwise) {
  if (refusal.incomplete) return TrustSkip{std::string(kIncompleteLabelHistory), true};
  return otherwise;
}

// None for a value that is no object or lacks the key, so a malformed answer fails the caller's
// comparison instead of throwing.
std::optional<std::uint64_t> field(const json& value, std::string_view key) {
  if (!value.is_object() || !value.contains(key)) return std::nullopt;
  return json_non_negative(value[key]);
}

// A missing or non-text value reads as empty, which matches none of the words the callers compare
// it with.
std::string text_field(const json& value, std::string_view key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return {};
  return value[key].get<std::string>();
}

}  // namespace

// The order of the rules matters: state and labels need no read, a hold wrongly taken off stops
// even an issue that is otherwise trusted, and the bot's own issues and monitoring alerts are
// settled before the author's access level is asked for.
std::expected<TrustVerdict, CommandError> check_issue_trust(TrustContext& ctx, std::optional<std::uint64_t> bot_user_id,
                                                            const IssueRecord& issue) {
  if (issue.state != "opened") return TrustSkip{"not open (" + issue.state + ")", false};
  for (std::string_view label : kAgentStateLabels)
    if (issue_has_label(issue, label)) return TrustSkip{std::string(label), false};
  const bool ready = issue_has_label(issue, kReadyLabel);
  // One read of the label history serves every rule below.
  auto read = read_label_events(ctx.api, issue.iid);
  if (!read) return std::unexpected(std::move(read.error()));
  const LabelEventsRead& history = *read;
  // Run only once some rule has trusted the issue, as it may need further reads for the owner
  // labels.
  auto owner_area = [&] { return owner_area_verdict(ctx, history, bot_user_id, issue); };
  auto hold = check_hold_removal(ctx.memo, ctx.api, history, bot_user_id, ctx.ids);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (*hold) return TrustSkip{(*hold)->reason, true};
  if (ready && TAVREL_TRY(is_loop_red_main_incident(ctx.api, bot_user_id, issue))) return owner_area();
  if (is_trusted_hardening_ledger(issue, bot_user_id)) return owner_area();

  // The bot's own issue has two ways in: an accepted setter of `agent::ready`, or a trusted
  // parent. Its authorship alone is not enough. When both fail, the skip gives both reasons, and
  // it holds the issue only when the label history was incomplete.
  if (bot_user_id && *bot_user_id == issue.author_id) {
    std::optional<TrustRefusal> first;
    if (ready) {
      auto setter = check_label_setter(ctx.memo, ctx.api, history, bot_user_id, ctx.ids);
      if (!setter) return std::unexpected(std::move(setter.error()));
      // In these checks the outer result is the read and the inner optional the refusal; an empty
      // inner one means accepted.
      if (!*setter) return owner_area();
      first = std::move(*setter);
    } else {
      first = TrustRefusal{"only a configured human Maintainer's agent::ready approves a bot's issue", false};
    }
    auto parent = check_parent_trust(ctx.memo, ctx.api, issue, bot_user_id, ctx.ids);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return owner_area();
    return TrustSkip{"bot author (" + issue.author_username + "): " + first->reason + "; " + (*parent)->reason,
                     first->incomplete};
  }

  if (is_monitoring_alert(issue, ctx.ids)) return owner_area();
  // A monitoring identity that did not pass as an alert stops here, so its access level cannot
  // carry the issue further.
  if (is_monitoring_producer(ctx.ids, issue.author_id))
    return TrustSkip{"untrusted author: needs triage (monitoring producer " + issue.author_username +
                         " is missing the `alert` label; monitoring identities cannot authorize human issues)",
                     true};

  auto level = read_member_access_level(ctx.memo, ctx.api, issue.author_id);
  if (!level) return std::unexpected(std::move(level.error()));
  const bool alert = issue_has_label(issue, "alert");
  // An author with enough access is trusted unless named untrusted, but a refused approval of
  // `agent::ready` still revokes the label, or holds the issue when the history is incomplete.
  if (*level >= kDeveloperAccess) {
    if (ready) {
      auto approval = read_issue_approval(ctx.memo, ctx.api, bot_user_id, ctx.ids, issue, history);
      if (!approval) return std::unexpected(std::move(approval.error()));
      // The loop's own re-ready (a requeue, a stale close) of a trusted author's issue adds
      // nothing to what its author gives it: judged as an issue without the label, it is not
      // revoked; the gate still asks a person's approval before a merge.
      const bool bots_ready = bot_user_id && history.setter && history.setter->user_id == *bot_user_id;
      if (*approval && !(bots_ready && !untrusted_author_reason(ctx.ids, issue)))
        return held_or(**approval, TrustRevoke{(*approval)->reason});
    }
    if (auto reason = untrusted_author_reason(ctx.ids, issue)) return TrustSkip{*reason, true};
    return owner_area();
  }

  // The author lacks access, so only an accepted setter of `agent::ready` can still let the issue
  // in. The reason starts with the most specific finding about the author; a refused setter's
  // reason replaces it.
  std::optional<std::string> reason;
  if (alert) reason = check_monitoring_producer(ctx.ids, issue.author_id);
  if (!reason) reason = check_human_authority(ctx.ids, issue.author_id);
  if (!reason)
    reason = "author " + issue.author_username + " has access " + std::to_string(*level) + ", Developer (30) needed";
  if (ready) {
    auto setter = check_label_setter(ctx.memo, ctx.api, history, bot_user_id, ctx.ids);
    if (!setter) return std::unexpected(std::move(setter.error()));
    if (!*setter) return owner_area();
    reason = (*setter)->reason;
  }
  return TrustSkip{"untrusted author: needs triage (" + *reason + ")", true};
}

// One link that cannot be understood fails the whole read, since a dropped link could hide a
// blocker. Closed blockers are returned too; check_dependencies still wants their merged output.
std::expected<std::vector<std::uint64_t>, std::string> read_blocking_links(const GitLabApi& api,
                                                                          const IssueRecord& issue) {
  auto links = read_evidence_pages(api, "/issues/" + std::to_string(issue.iid) + "/links");
  if (!links) return std::unexpected(std::move(links.error()));
  const auto open_blockers = std::count_if(links->begin(), links->end(), [](const json& link) {
    return text_field(link, "link_type") == "is_blocked_by" && text_field(link, "state") == "opened";
  });
  // Compares GitLab's own count with the open blockers seen: a count of 2 with one open link
  // listed means one is hidden. A count at or below the number seen passes.
  if (issue.blocking_issues_count && *issue.blocking_issues_count > static_cast<std::uint64_t>(open_blockers))
    return std::unexpected(std::string("GitLab reports blocking issues whose links are not readable"));
  std::vector<std::uint64_t> iids;
  for (const json& link : *links) {
    const std::string type = text_field(link, "link_type");
    if (type == "relates_to" || type == "blocks") continue;
    if (type != "is_blocked_by") return std::unexpected(std::string("issue link lacks a known relationship type"));
    const auto project = field(link, "project_id");
    // An iid is unique only within its project, so one from elsewhere would be looked up here as a
    // different issue.
    if (!project || !issue.project_id || *project != *issue.project_id)
      return std::unexpected(std::string("blocking link is outside this project or lacks project evidence"));
    const auto iid = field(link, "iid");
    if (!iid || *iid == 0) return std::unexpected(std::string(kMissingLinkIid));
    iids.push_back(*iid);
  }
  return iids;
}

std::optional<std::string> check_dependencies(const GitLabApi& api, const IssueRecord& issue,
                                              const IssueSections& sections) {
  auto listed = parse_dependencies(sections);
  if (!listed) return listed.error();
  auto linked = read_blocking_links(api, issue);
  if (!linked) return linked.error();
  std::vector<std::uint64_t> all = *listed;
  all.insert(all.end(), linked->begin(), linked->end());
  // Sorting lets `unique` drop a blocker that is both listed and linked, and fixes which failure
  // is reported: listed 12 and 7 with a linked 7 gives 7, 12, so 7 is judged first.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (std::uint64_t dependency : all) {
    const std::string number = "#" + std::to_string(dependency);
    if (dependency == issue.iid) return "an issue cannot depend on itself";
    const std::string path = "/issues/" + std::to_string(dependency);
    auto answer = get_gitlab_project_list(api, path);
    if (!answer) return "cannot read dependency " + number;
    // A missing iid differs from any number, so an answer that does not identify itself as this
    // dependency is refused.
    if (field(*answer, "iid") != dependency || text_field(*answer, "state") != "closed")
      return "dependency " + number + " is not confirmed closed";
    auto closing = read_evidence_pages(api, path + "/closed_by");
    if (!closing) return closing.error();
    // An empty list also lands here: a dependency closed by hand, without a merged merge request,
    // does not count as done.
    if (std::none_of(closing->begin(), closing->end(), is_merged_with_commit))
      return "dependency " + number + " has no confirmed merged closing MR (required output)";
  }
  return std::nullopt;
}

// The sections come first because they need no request; with any missing, the dependencies are not
// looked at and `needs_spec` is set.
std::optional<NotReady> check_issue_readiness(const GitLabApi& api, const IssueRecord& issue) {
  const auto missing = missing_ready_sections(issue.description);
  if (!missing.empty())
    return NotReady{"missing or empty sections: " + join_texts(missing, ", ") + ". Complete portal/cli/prompts/issue-spec.md",
                    true};
  if (auto reason = check_dependencies(api, issue, check_definition_of_ready(issue.description)))
    return NotReady{"waiting for dependencies: " + *reason, false};
  return std::nullopt;
}

}  // namespace tavrel
