// Issues in review that go back to their author: a person asked for changes on the merge
// request, or the head carries no review that counts (none, or only votes cast with the
// author's own model).

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cli/src/issues/reconcile/reconcile_conflict.hpp"
#include "cli/src/issues/delivery/issues_delivery.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "cli/src/services/loop_delivery/empty_mr.hpp"
#include "cli/src/services/loop_delivery/self_heal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Anything that is not an array, null included, yields an empty list, so callers can loop over the
// result without testing its type first.
std::vector<json> as_list(const json& answer) {
  std::vector<json> list;
  if (answer.is_array())
    for (const json& item : answer) list.push_back(item);
  return list;
}

// Returns an empty optional for a non-object, a missing key or a member that is not a string. The
// explicit checks matter because json's own value() throws on a non-object and on a type mismatch,
// while a null body or sha is handled here as simply absent.
std::optional<std::string> text_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The move back to agent::working: label, note, journal line, in that order.
std::expected<void, CommandError> send_back(ReconcilePass& pass, std::uint64_t iid, const std::string& note,
                                            json event) {
  // The steps stop at the first failure and earlier ones are not undone: if the label fails,
  // neither note nor journal line is written; if the note fails, the label has already moved.
  if (auto moved = set_agent_state_label(pass.gitlab, iid, {"agent::working"}, {"agent::review"}); !moved)
    return std::unexpected(moved.error());
  if (auto noted = post_issue_note(pass.gitlab, iid, note); !noted) return std::unexpected(noted.error());
  append_dispatch_event(pass.journal, std::move(event));
  return {};
}

// The reviewer accounts' user ids, one search per vendor and pass.
std::expected<std::map<std::uint64_t, std::string>, CommandError> reviewer_accounts(ReconcilePass& pass) {
  // Lookups are cached in the pass under the account name. A failed request returns at once and
  // caches nothing.
  for (std::string_view vendor : kVendorOrder) {
    const std::string name = fmt::format("tavrel-reviewer-{}", vendor);
    if (pass.reviewer_ids.contains(name)) continue;
    auto users = call_gitlab_api(pass.gitlab, "/users", {{"username", name}});
    if (!users) return std::unexpected(users.error());
    std::optional<std::uint64_t> id;
    if (users->is_array() && !users->empty() && users->front().is_object())
      id = json_non_negative(users->front().value("id", json()));
    // The entry is stored even when the search found no user. The empty id then satisfies
    // contains() on the next call, so a missing account is not searched for again in this pass.
    pass.reviewer_ids[name] = id;
  }
  // The map is keyed by user id, so callers that loop over it go through the accounts in ascending
  // id order. Vendors without a known id are left out.
  std::map<std::uint64_t, std::string> accounts;
  for (std::string_view vendor : kVendorOrder)
    if (auto id = pass.reviewer_ids[fmt::format("tavrel-reviewer-{}", vendor)]) accounts[*id] = std::string(vendor);
  return accounts;
}

// The full merge request of an issue in review that this machine claimed, unless the issue is
// held or the dispatcher is switched off.
std::expected<std::optional<json>, CommandError> claimed_merge_request_in_review(ReconcilePass& pass,
                                                                                 const IssueRecord& issue) {
  // The checks on options, labels and the pass's events come before the merge request is fetched,
  // so an issue that does not qualify costs no request here.
  if (pass.options.dispatcher_disabled || issue_has_label(issue, "agent::hold") ||
      !issue_has_label(issue, "agent::review"))
    return std::nullopt;
  if (!read_last_claim_event(pass.events, pass.project, issue.iid)) return std::nullopt;
  return get_merge_request(pass.gitlab, pass.review_merge_requests, issue.iid);
}

}  // namespace

// There are three outcomes: an error when a reading or a write failed, an empty optional when
// there is nothing to send back, and a SendBack otherwise. The SendBack is also returned when the
// pass is not acting, so a dry run reports what it would have done.
std::expected<std::optional<SendBack>, CommandError> check_change_request(ReconcilePass& pass,
                                                                          const IssueRecord& issue) {
  auto merge_request = claimed_merge_request_in_review(pass, issue);
  if (!merge_request) return std::unexpected(merge_request.error());
  if (!*merge_request) return std::nullopt;
  const AuthorityIds authority = read_authority_ids(pass.journal.env);
  // Without usable human ids an empty set is passed. The search still runs, with the issue's
  // labels and the merge request to go by.
  auto request = find_change_request(pass.events, pass.project, issue.iid, issue.labels, pass.gitlab,
                                     authority.human_usable() ? authority.human_ids : std::set<std::uint64_t>{},
                                     **merge_request);
  if (!request) return std::unexpected(request.error());
  if (!*request) return std::nullopt;
  const json& mr = **merge_request;
  // The same text goes into the note and the report. When the request has no web address it reads
  // "a person requested changes (MR note)".
  const std::string reason = fmt::format("a person requested changes ({})", (*request)->web_url.value_or("MR note"));
  if (pass.acting)
    if (auto sent = send_back(pass, issue.iid,
                              fmt::format("Dispatcher: back to agent::working: {}; the author is sent the fix round.",
                                          reason),
                              json{{"event", "back_to_working"}, {"project", pass.project}, {"iid", issue.iid},
                                   {"mr", mr.value("iid", json())}, {"head", mr.value("sha", json())}});
        !sent)
      return std::unexpected(sent.error());
  return SendBack{json{{"iid", issue.iid},
                       {"mr", mr.value("iid", json())},
                       {"head", mr.value("sha", json())},
                       {"action", pass.acting ? "back_to_working" : "would_back_to_working"},
                       {"reason", reason}},
                  "changes requested"};
}

// Works like the change request check, but for a head that conflicts with its target branch.
// Nothing is sent when this pair of heads already had its round, when the issue has used up its
// rounds, or when heal_issue takes the issue over.
std::expected<std::optional<SendBack>, CommandError> check_conflict_send_back(ReconcilePass& pass,
                                                                              const IssueRecord& issue) {
  auto merge_request = claimed_merge_request_in_review(pass, issue);
  if (!merge_request) return std::unexpected(merge_request.error());
  if (!*merge_request) return std::nullopt;
  const json& mr = **merge_request;
  const auto summary = read_merge_request_summary(mr);
  if (!summary || !needs_conflict_round(mr, pass.events, pass.project, issue.iid, summary->sha)) return std::nullopt;
  // The target's current head is needed twice: to ask whether a round was already sent for this
  // merge request head against this target head, and to name both commits in the reason.
  auto target = read_branch_head_sha(pass.gitlab, summary->target_branch);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::nullopt;
  // The first test is tied to the two heads. The second counts rounds for the issue without regard
  // to heads, so new pushes do not reset the limit of kMaxConflictRounds.
  if (conflict_round_sent(pass.events, pass.project, issue.iid, summary->sha, **target) ||
      count_conflict_rounds(pass.events, pass.project, issue.iid) >= kMaxConflictRounds)
    return std::nullopt;
  // Asked only after the round checks, so a conflict that already had its round does not reach it.
  // A true result means no send back here, whether or not the pass is acting.
  if (heal_issue(pass.events, pass.project, issue.iid, pass.journal, pass.gitlab, pass.automerge, mr, pass.acting))
    return std::nullopt;
  const std::string reason = fmt::format("!{} conflicts with {} (head {}, {} at {})", summary->iid,
                                         summary->target_branch, short_head(summary->sha), summary->target_branch,
                                         short_head(**target));
  // This back_to_working event carries a reason field, unlike the ones written by the other two
  // checks, so a conflict round can be told apart in the journal.
  if (pass.acting)
    if (auto sent = send_back(pass, issue.iid,
                              fmt::format("Dispatcher: back to agent::working: {}, which GitLab cannot rebase; the "
                                          "author is sent back to resolve it.",
                                          reason),
                              json{{"event", "back_to_working"}, {"project", pass.project}, {"iid", issue.iid},
                                   {"mr", mr.value("iid", json())}, {"head", summary->sha}, {"reason", "conflict"}});
        !sent)
      return std::unexpected(sent.error());
  return SendBack{json{{"iid", issue.iid},
                       {"mr", mr.value("iid", json())},
                       {"head", summary->sha},
                       {"action", pass.acting ? "back_to_working" : "would_back_to_working"},
                       {"applied", pass.acting},
                       {"reason", reason}},
                  "conflict"};
}

// Decides from GitLab notes whether the current head has a review that counts. Unlike the two
// checks above, it takes the claim from the issue's notes instead of the journal, and it tests no
// labels or dispatcher switch itself.
std::expected<std::optional<SendBack>, CommandError> check_review_recorded(ReconcilePass& pass,
                                                                           const IssueRecord& issue) {
  const std::string notes_path = fmt::format("/issues/{}/notes", issue.iid);
  // Notes that are no list fail the reading: read as none, the claim or the verdicts would be missed.
  auto issue_answer = call_gitlab_project_array(pass.gitlab, notes_path, {{"per_page", "100"}});
  if (!issue_answer) return std::unexpected(issue_answer.error());
  // GitLab lists notes newest first; ordering by id keeps that whatever the server's default.
  std::vector<json> issue_notes = as_list(issue_answer->value_or(json()));
  // A note without a usable id counts as 0 and sinks to the end, and equal ids keep the server's
  // order: ids 7, none, 9 become 9, 7, none. The search for an earlier send back at the end of
  // this function depends on newest first.
  std::stable_sort(issue_notes.begin(), issue_notes.end(), [](const json& a, const json& b) {
    const auto id = [](const json& note) {
      return note.is_object() ? json_non_negative(note.value("id", json())).value_or(0) : 0;
    };
    return id(a) > id(b);
  });
  // Each match on a note's opening words is paired with this author test, so a person who quotes a
  // dispatcher message does not trigger it.
  auto by_dispatcher = [&](const json& note) {
    return nested_id(note, "author", "id") == pass.bot_user_id;
  };
  auto body_starts = [](const json& note, std::string_view prefix) {
    const auto body = text_member(note, "body");
    return body && body->starts_with(prefix);
  };
  // One claim note anywhere in the list is enough. An empty list also ends here, since none_of is
  // true when there is nothing to test.
  if (std::none_of(issue_notes.begin(), issue_notes.end(), [&](const json& note) {
        return by_dispatcher(note) && body_starts(note, "Dispatcher: claimed by the dispatcher");
      }))
    return std::nullopt;

  const IssueRunState run = replay_issue_run_state(pass.events, pass.project, issue.iid);
  // The issue's own record of the author's model comes first: the journal may hold only the
  // model the claim asked for, not the one the author runs.
  std::optional<std::string> author_model = read_review_notes(issue_notes, pass.bot_user_id);
  // This runs even when the notes already named a model, and its failure ends the check. Its
  // result is used only if the notes gave none, and the model from the replayed run only if both
  // are empty.
  auto settled = settle_author_model(pass, issue, issue_notes);
  if (!settled) return std::unexpected(settled.error());
  if (!author_model) author_model = *settled;
  if (!author_model) author_model = run.model;
  // A run without a recorded kind is treated as "claude". The vendor can still be empty, and the
  // tally below is then given none.
  const std::optional<std::string_view> vendor = resolve_agent_vendor(run.kind.value_or("claude"));
  auto merge_request = get_merge_request(pass.gitlab, pass.review_merge_requests, issue.iid);
  if (!merge_request) return std::unexpected(merge_request.error());
  if (!*merge_request) return std::nullopt;
  const json& mr = **merge_request;
  std::optional<std::uint64_t> mr_iid;
  // The value() test must come first: indexing a const json object with a missing key is undefined
  // behaviour.
  if (mr.is_object() && mr.value("iid", json()).is_number_integer()) mr_iid = json_non_negative(mr["iid"]);
  const auto head = text_member(mr, "sha");
  // Verdicts are collected for one exact head and the notes are addressed by the merge request's
  // number, so without both there is nothing to judge.
  if (!mr_iid || !head || head->empty()) return std::nullopt;

  auto accounts = reviewer_accounts(pass);
  if (!accounts) return std::unexpected(accounts.error());
  auto mr_answer =
      get_gitlab_project_array(pass.gitlab, fmt::format("/merge_requests/{}/notes", *mr_iid), {{"per_page", "100"}});
  if (!mr_answer) return std::unexpected(mr_answer.error());
  const std::vector<json> mr_notes = as_list(*mr_answer);
  std::vector<std::uint64_t> trusted;
  for (const auto& [id, name] : *accounts) trusted.push_back(id);
  const std::vector<ReviewVerdict> verdicts = collect_review_verdicts(mr_notes, trusted, *head);

  std::string reason;
  // Only two cases go on to a send back: no verdict at all for this head, or votes that were all
  // set aside for using the author's model. Every other tally returns from the else branch.
  if (verdicts.empty()) {
    reason = fmt::format("no review recorded for {}", short_head(*head));
  } else {
    std::map<std::uint64_t, std::uint64_t> note_author;
    // A note whose author comes as null is nobody's vote.
    for (const json& note : mr_notes)
      if (note.is_object())
        if (auto id = json_non_negative(note.value("id", json())))
          if (auto author = nested_id(note, "author", "id")) note_author[*id] = *author;
    // The votes grouped by reviewer account, the accounts in sorted order.
    std::vector<ReviewVote> votes;
    // A verdict is tied to its account through its note id. With accounts 11 and 14 and verdicts
    // by 14, 11, 14, the votes come out as 11, 14, 14. A note id missing from the map reads as 0,
    // which is no GitLab user's id.
    for (const auto& [account, account_vendor] : *accounts)
      for (const ReviewVerdict& verdict : verdicts)
        if (note_author[verdict.note_id] == account) votes.push_back(vote_of_verdict(verdict, account_vendor));
    const VoteTally tally =
        tally_votes(votes, vendor ? std::optional<std::string>(*vendor) : std::nullopt, author_model,
                    pass.options.same_vendor_review);
    // The emptiness test is needed because all_of is true for an empty list, which would blame the
    // author's model when no vote was set aside. One uncounted vote from a different model makes
    // this false, and the issue stays in review.
    const bool only_author_model =
        !tally.not_counted.empty() && std::all_of(tally.not_counted.begin(), tally.not_counted.end(),
                                                  [&](const UncountedVote& v) { return v.vote.model == author_model; });
    if (!tally.approvals.empty() || !tally.changes.empty() || !only_author_model) return std::nullopt;
    reason = fmt::format("no countable review recorded for {} (reviewer model = author model)", short_head(*head));
  }

  // A head that the gate would refuse on its own is parked instead; in conflict it is parked in
  // what this pass sees only, as the conflict round comes first.
  const bool conflict = needs_conflict_round(mr, pass.events, pass.project, issue.iid, *head);
  if (heal_issue(pass.events, pass.project, issue.iid, pass.journal, pass.gitlab, pass.automerge, mr,
                 pass.acting && !conflict))
    return std::nullopt;

  // Once per reason since the issue was last blocked.
  for (const json& note : issue_notes) {
    // Since the newest notes come first, stopping at the blocked note leaves only later send backs
    // in view. A send back with id 30 is found when the block has id 20, but not when it has id
    // 40, so the issue can then be sent again.
    if (!by_dispatcher(note)) continue;
    if (body_starts(note, "Dispatcher: moving to `agent::blocked`")) break;
    const auto body = text_member(note, "body");
    // The reason contains the short head, so a new commit gives a new reason and may be sent back
    // once more. This match relies on the wording of the note posted below: changing its opening
    // or the reason text would make earlier send backs go unrecognised.
    if (body && body->starts_with("Dispatcher: back to ") && body->find(reason) != std::string::npos)
      return std::nullopt;
  }
  if (pass.acting)
    if (auto sent = send_back(pass, issue.iid,
                              fmt::format("Dispatcher: back to agent::working: {}; the review loop will review it.",
                                          reason),
                              json{{"event", "back_to_working"}, {"project", pass.project}, {"iid", issue.iid},
                                   {"mr", *mr_iid}, {"head", *head}});
        !sent)
      return std::unexpected(sent.error());
  // Built the same way in both modes; only the action tells a real move from one that would have
  // been made.
  return SendBack{json{{"iid", issue.iid},
                       {"mr", *mr_iid},
                       {"head", *head},
                       {"action", pass.acting ? "back_to_working" : "would_back_to_working"},
                       {"reason", reason}},
                  "no review recorded"};
}

}  // namespace tavrel
