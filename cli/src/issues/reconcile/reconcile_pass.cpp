/*
 * Runs one pass over the open agent::working issues and then, when reviews are on and the
 * dispatcher is enabled, over those in agent::review. A working issue either has its state labels
 * repaired or goes to reconcile_issue, and both phases add JSON rows to the same results array.
 * ReconcilePass carries the shared state: the GitLab access, the journal, the events read so far,
 * the options and the `acting` flag that separates a real pass from a dry run. The first error
 * returned by a step ends the pass, except that a merge request not read for its verify status
 * only causes a warning.
 */
#include "cli/src/issues/reconcile/reconcile_pass.hpp"

#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/reconcile/reconcile_choice.hpp"
#include "cli/src/issues/reconcile/reconcile_journal.hpp"
#include "cli/src/issues/review/issues_review.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_delivery/empty_mr.hpp"
#include "cli/src/services/loop_delivery/verify_status.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Answers every method but GET with a transport failure before anything is sent.
class ReadOnlyHttpClient final : public HttpClient {
 public:
  explicit ReadOnlyHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
    // The refusal travels as a TransportError, so callers see it the way they see a failed
    // connection and need no separate dry-run path.
    if (request.method != "GET") return std::unexpected(refusal(request));
    return inner_->send(request);
  }
  std::expected<HttpResponseHead, TransportError> stream(const HttpRequest& request, const HeadSink& on_head,
                                                         const ChunkSink& on_chunk) override {
    // Streaming needs its own check because it does not go through send(). Neither sink is called
    // for a refused request.
    if (request.method != "GET") return std::unexpected(refusal(request));
    return inner_->stream(request, on_head, on_chunk);
  }

 private:
  static TransportError refusal(const HttpRequest& request) {
    return TransportError{"a dry run sends no " + request.method + " request", {}};
  }
  std::shared_ptr<HttpClient> inner_;
};

// The state labels in the order in which the first one wins a repair.
constexpr std::string_view kStatePrecedence[] = {"agent::blocked", "agent::question", "agent::review",
                                                 "agent::working"};

std::string join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// An issue with two state labels keeps the first by precedence. True when it was repaired.
std::expected<bool, CommandError> repair_state_labels(ReconcilePass& pass, const IssueRecord& issue, json& results) {
  // A held issue keeps all its state labels. The false result lets the caller go on to reconcile
  // it.
  if (issue_has_label(issue, "agent::hold")) return false;
  std::vector<std::string> states;
  // Walking the precedence table, not the issue's own labels, puts the winner first: an issue with
  // agent::working and agent::review yields {agent::review, agent::working}, so review is kept and
  // working removed.
  for (std::string_view label : kStatePrecedence)
    if (issue_has_label(issue, label)) states.emplace_back(label);
  if (states.size() < 2) return false;
  const std::string kept = states.front();
  const std::vector<std::string> removed(states.begin() + 1, states.end());
  if (pass.acting) {
    // The label change comes first, so its failure leaves no note or event claiming a repair. If
    // the note fails, the labels have already changed but no "repair" event is written.
    if (auto set = set_agent_state_label(pass.gitlab, issue.iid, {kept}, removed); !set)
      return std::unexpected(set.error());
    if (auto noted = post_issue_note(
            pass.gitlab, issue.iid,
            fmt::format("Dispatcher: removed {}: an issue has one agent:: state (kept {})", join(removed), kept));
        !noted)
      return std::unexpected(noted.error());
    append_dispatch_event(pass.journal, json{{"event", "repair"},
                                             {"project", pass.project},
                                             {"iid", issue.iid},
                                             {"kept", kept},
                                             {"removed", removed}});
  }
  pass.journal.out.emit_step(fmt::format("#{}: repaired (one agent:: state)", issue.iid));
  // A dry run adds this row too, with "would_repair" as its action.
  results.push_back(
      json{{"iid", issue.iid}, {"action", pass.acting ? "repaired" : "would_repair"}, {"kept", kept}, {"removed", removed}});
  return true;
}

// Issues in review: an empty merge request is closed, a locally verified head gets its status,
// and a person's change request or a head without a countable review sends the issue back.
std::expected<void, CommandError> review_phase(ReconcilePass& pass, json& results) {
  Output& out = pass.journal.out;
  auto issues = list_open_issues_by_label(pass.gitlab, "agent::review");
  if (!issues) return std::unexpected(issues.error());
  if (issues->empty()) return {};
  auto merge_requests = list_bot_merge_requests(pass.gitlab, pass.bot_user_id, pass.bot_username);
  if (!merge_requests) return std::unexpected(merge_requests.error());
  // Stored on the pass rather than in a local, so code given only the pass and an issue can reach
  // the list.
  pass.review_merge_requests = std::move(*merge_requests);
  json phase = json::array();
  auto sent_back = [&](const IssueRecord& issue, SendBack back) {
    out.emit_step(fmt::format("#{}: back to agent::working ({})", issue.iid, back.kind));
    // Adding the event to the in-memory list lets later lookups over pass.events see the new
    // working time in this same pass. Rows with another action, and dry runs, add nothing.
    if (pass.acting && back.record.value("action", json()) == "back_to_working")
      pass.events.push_back(back_to_working_event(pass.project, issue.iid, pass.now));
    phase.push_back(std::move(back.record));
  };
  for (const IssueRecord& issue : *issues) {
    // A hold exempts the issue from the empty merge request and recorded review checks, but the
    // change request and conflict checks still run.
    const bool held = issue_has_label(issue, "agent::hold");
    const auto merge_request = find_issue_merge_request(pass.review_merge_requests, issue.iid);
    if (!held && merge_request) {
      auto closed = close_empty_mr(pass.journal, pass.project, pass.gitlab, issue.iid, *merge_request, pass.now,
                                   pass.acting);
      if (!closed) return std::unexpected(closed.error());
      // Two layers are unwrapped here: the expected holds a failure, and the value inside it is
      // set only when there is an outcome to report. Such an issue gets no further checks.
      if (*closed) {
        out.emit_step(fmt::format("#{}: empty merge request closed", issue.iid));
        phase.push_back((*closed)->outcome);
        continue;
      }
    }
    if (pass.acting && pass.options.local_delivery) {
      auto full = get_merge_request(pass.gitlab, pass.review_merge_requests, issue.iid);
      // An error, no merge request and a found one are three separate cases. A read error only
      // warns, and the issue still goes through the checks below.
      if (!full)
        out.emit_warning(fmt::format("the merge request of #{} was not read: {}", issue.iid, full.error().message));
      else if (*full && read_local_verify_stamp(pass.journal.env, **full))
        publish_verify_status(pass.bot_user_id, pass.journal, pass.gitlab, pass.events, pass.project, **full,
                              issue.iid);
    }
    // The checks run in a fixed order, change request, then conflict, then recorded review, and
    // the first hit ends the issue's turn, so it is sent back at most once per pass.
    auto changes = check_change_request(pass, issue);
    if (!changes) return std::unexpected(changes.error());
    if (*changes) {
      sent_back(issue, std::move(**changes));
      continue;
    }
    auto conflict = check_conflict_send_back(pass, issue);
    if (!conflict) return std::unexpected(conflict.error());
    if (*conflict) {
      sent_back(issue, std::move(**conflict));
      continue;
    }
    // When the policy waives agent review, only this check is skipped; the two send-back checks
    // above have already run.
    if (pass.options.reviews_on && !pass.options.agent_review_waived && !pass.options.dispatcher_disabled && !held &&
        issue_has_label(issue, "agent::review")) {
      auto recorded = check_review_recorded(pass, issue);
      if (!recorded) return std::unexpected(recorded.error());
      if (*recorded) sent_back(issue, std::move(**recorded));
    }
  }
  // Rows reach the results only after the whole loop has succeeded. An earlier error return leaves
  // out the review rows gathered so far, although their actions may already have taken effect.
  for (json& record : phase) results.push_back(std::move(record));
  return {};
}

}  // namespace

// Only the copy gets the refusing client, so the `api` passed in can still write. The wrapper
// shares ownership of the original client and keeps it alive.
GitLabApi read_only_gitlab_api(const GitLabApi& api) {
  GitLabApi read_only = api;
  read_only.client = std::make_shared<ReadOnlyHttpClient>(api.client);
  return read_only;
}

PassReviewerPolicy pass_reviewer_policy(const std::optional<AutomergeSecret>& automerge) {
  if (!automerge) return {};
  const AutomergePolicy checked =
      check_automerge_policy(automerge->reviewer_policy, automerge->max_tier, automerge->tier3_veto_hours);
  PassReviewerPolicy policy;
  // The tier is tested first, so a checked max_tier of 0 gives 2 even when the policy is
  // "same-vendor-other-model". Both values come from the checked policy, not straight from the
  // secret.
  policy.reviewer_policy = checked.max_tier == 0                                  ? 2
                           : checked.reviewer_policy == "same-vendor-other-model" ? 1
                                                                                  : 0;
  policy.alpha_no_review = checked.reviewer_policy == "alpha-no-review";
  return policy;
}

ReviewRoundOptions build_review_round_options(bool no_review, const std::optional<std::string>& kill_switch,
                                              const std::optional<AutomergeSecret>& automerge, bool local_delivery,
                                              std::uint32_t max_rounds, std::uint32_t max_ci_rounds) {
  const PassReviewerPolicy policy = pass_reviewer_policy(automerge);
  ReviewRoundOptions options;
  options.max_rounds = max_rounds;
  options.max_ci_rounds = max_ci_rounds;
  // Only the presence of the kill switch counts; its text is not read. Either it or no_review
  // turns reviews off, but dispatcher_disabled is set by the switch alone. The quota fields are
  // not filled in here and keep their defaults.
  options.reviews_on = !no_review && !kill_switch;
  options.agent_review_waived = policy.alpha_no_review;
  options.dispatcher_disabled = kill_switch.has_value();
  options.local_delivery = local_delivery;
  options.no_review = no_review;
  options.same_vendor_review = policy.reviewer_policy == 1;
  return options;
}

// Only builds the event; writing it is up to the caller. The quotas are copied from the options,
// so these must be filled in before the call for the event to show them.
nlohmann::json reviewer_vendor_choice_event(std::string_view project, std::uint64_t iid, std::string_view chosen,
                                            std::string_view author, const ReviewRoundOptions& options) {
  return nlohmann::json{{"event", "vendor_choice"},
                        {"project", project},
                        {"iid", iid},
                        {"role", "reviewer"},
                        {"chosen", chosen},
                        {"author", author},
                        {"reason", reviewer_vendor_reason(chosen, author)},
                        {"quotas_read", options.quotas_read},
                        {"quotas", options.quotas}};
}

// The returned count covers reconcile_issue results not marked as skipped. Repaired issues and
// review rows appear in the results but are not counted.
std::expected<std::uint64_t, CommandError> reconcile_working_issues(ReconcilePass& pass, json& results) {
  Output& out = pass.journal.out;
  auto issues = list_open_issues_by_label(pass.gitlab, "agent::working");
  if (!issues) return std::unexpected(issues.error());
  std::vector<json> merge_requests;
  if (!issues->empty()) {
    auto listed = list_bot_merge_requests(pass.gitlab, pass.bot_user_id, pass.bot_username);
    if (!listed) return std::unexpected(listed.error());
    merge_requests = std::move(*listed);
  }
  // Checked before the loop, so a refused reviewer option stops the pass before any issue is
  // changed.
  if (auto refused = validate_reviewer_option(pass.reviewer, pass.journal.env)) return std::unexpected(*refused);

  std::uint64_t reconciled = 0;
  for (const IssueRecord& issue : *issues) {
    auto repaired = repair_state_labels(pass, issue, results);
    if (!repaired) return std::unexpected(repaired.error());
    // After a real repair the labels in `issue` are out of date, so the record must not go on to
    // reconcile_issue.
    if (*repaired) continue;
    auto result = reconcile_issue(pass, issue, merge_requests);
    if (!result) return std::unexpected(result.error());
    // Both values are copied out before the row is moved into the results. The null default and
    // the is_string tests let a row without a text action print "?" instead of throwing.
    const json action = result->row.value("action", json());
    const json reason = result->row.value("reason", json());
    out.emit_step(fmt::format("#{}: {}{}", issue.iid, action.is_string() ? action.get<std::string>() : "?",
                              reason.is_string() ? " (" + reason.get<std::string>() + ")" : ""));
    results.push_back(std::move(result->row));
    if (!result->skip) ++reconciled;
  }
  if (pass.options.reviews_on && !pass.options.dispatcher_disabled)
    if (auto reviewed = review_phase(pass, results); !reviewed) return std::unexpected(reviewed.error());
  return reconciled;
}

}  // namespace tavrel
