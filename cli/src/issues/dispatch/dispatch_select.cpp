/*
 * Decides which issues one dispatch pass may claim, then hands them to claim_issue and the
 * planning list to plan_issue_run. select_and_claim first runs the steps that answer, unblock and
 * reconcile issues, and then gathers candidates in priority order. Each candidate has to pass the
 * owner area pause, the hardening brake and the readiness check, and the survivors are cut to the
 * room left under the caps. DispatchPassContext carries the shared state, and its lists collect a
 * reason for issues that are passed over. A live pass checks host capacity, herdr and the sandbox
 * before claiming; a dry one only notes a capacity refusal and goes on.
 */
#include "cli/src/issues/dispatch/dispatch_select.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/unicode.hpp"
#include "cli/src/services/loop_debt/debt_pass.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"
#include "cli/src/services/loop_gitlab/loop_milestones.hpp"
#include "cli/src/services/loop_gitlab/refill.hpp"
#include "cli/src/services/loop_gitlab/refactor_share.hpp"
#include "cli/src/services/loop_gitlab/unblock.hpp"
#include "cli/src/services/loop_gitlab/incidents.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/issues/dispatch/dispatch_plan.hpp"
#include "cli/src/issues/housekeeping/issues_housekeeping.hpp"
#include "cli/src/issues/dispatch/dispatch_questions.hpp"
#include "cli/src/issues/dispatch/dispatch_setup.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// Used both to read the setting and in the messages about it, so the name a user sees is the one
// that was read.
constexpr std::string_view kBrakeVariable = "TAVREL_HARDENING_BRAKE";

void select_skip(PassLists& lists, std::uint64_t iid, std::string reason) {
  lists.skipped.push_back({{"iid", iid}, {"reason", std::move(reason)}});
}

void append_all(json& list, std::vector<json> items) {
  for (json& item : items) list.push_back(std::move(item));
}

// Only the first label counts. Without one the result is empty, which turns the refill off and
// lets explicitly named issues through with no label check.
std::string first_label(const DispatchArgs& args) { return args.label.empty() ? std::string() : args.label.front(); }

// The weekly debt pass over the project's checkout in HOME/src (none without HOME, which the
// pass refuses).
json run_pass_debt(DispatchPassContext& pass) {
  const std::optional<std::filesystem::path> checkout = project_checkout_path(pass.ctx.env, pass.project);
  return run_debt_pass({pass.ctx.out, pass.journal_out, pass.project, pass.gitlab, pass.ctx.services.runner,
                        checkout.value_or(std::filesystem::path()), pass.journal, pass.now, pass.live});
}

// The refill's planning list: the refill issue, then the open plan::split issues, by iid.
std::vector<IssueRecord> plan_refill(DispatchPassContext& pass) {
  std::vector<IssueRecord> planning;
  const DispatchArgs& args = pass.args;
  // The refill belongs to the general agent::ready pass. A zero minimum, named issues or another
  // first label return an empty list here, before the debt pass, so that pass does not run either.
  if (args.min_ready == 0 || !args.issues.empty() || first_label(args) != "agent::ready") return planning;
  json debt = run_pass_debt(pass);
  if (pass.lists.debt) *pass.lists.debt = std::move(debt);
  const AuthorityIds& ids = pass.authority;
  // Captures a reference into pass.authority, which outlives the call that uses the lambda.
  const AuthorAuthority authority = [&ids](std::uint64_t author) { return check_human_authority(ids, author); };
  auto refill = plan_split_issues(pass.gitlab, args.min_ready, args.max_split, pass.live, pass.bot_id, authority);
  // A failed refill is only a warning: the plan::split issues are still listed and the claims
  // still go ahead.
  if (!refill) {
    pass.ctx.out.emit_warning("refill skipped: " + refill.error().message);
  } else {
    if (pass.lists.refill) *pass.lists.refill = refill->record;
    if (refill->chosen) {
      report_planner_refill(pass.journal_out, pass.live, pass.project, refill->chosen->iid, args.min_ready,
                            refill->label_event_floor);
      planning.push_back(*refill->chosen);
    }
  }
  if (auto split = list_open_issues_by_label(pass.gitlab, "plan::split"); !split) {
    pass.ctx.out.emit_warning("plan::split issues not listed: " + split.error().message);
  } else {
    // The refill's chosen issue may also be in this listing, so an iid already in the list is not
    // added again; otherwise it would be planned twice.
    for (IssueRecord& issue : *split)
      if (std::none_of(planning.begin(), planning.end(), [&](const IssueRecord& p) { return p.iid == issue.iid; }))
        planning.push_back(std::move(issue));
  }
  // The refill issue was pushed first but gets no precedence: a refill issue 40 with split issues
  // 25 and 12 comes out as 12, 25, 40.
  std::stable_sort(planning.begin(), planning.end(),
                   [](const IssueRecord& a, const IssueRecord& b) { return a.iid < b.iid; });
  return planning;
}

// Takes the issues named in the arguments or, when none are named, the open ones with the first
// label. The result has no duplicates and is in claim order, which matters because
// select_and_claim fills its room from the front.
std::expected<std::vector<IssueRecord>, CommandError> gather_candidates(DispatchPassContext& pass) {
  std::vector<IssueRecord> candidates;
  const std::string label = first_label(pass.args);
  if (!pass.args.issues.empty()) {
    for (const std::uint64_t number : pass.args.issues) {
      // A failed request ends the whole gathering, while an answer with no usable issue record
      // only skips that number.
      const auto answer = TAVREL_TRY(call_gitlab_project(pass.gitlab, "/issues/" + std::to_string(number)));
      const auto issue = answer ? read_issue_record(*answer) : std::nullopt;
      if (!issue) {
        select_skip(pass.lists, number, "no such issue");
      } else if (!label.empty() && !issue_has_label(*issue, label)) {
        select_skip(pass.lists, issue->iid, "does not carry " + label);
      } else {
        candidates.push_back(*issue);
      }
    }
  } else {
    candidates = TAVREL_TRY(list_open_issues_by_label(pass.gitlab, label));
  }
  // std::unique removes only neighbouring duplicates, so the sort by iid has to come first.
  // Requested numbers 7, 3, 7 become 3, 7.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const IssueRecord& a, const IssueRecord& b) { return a.iid < b.iid; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const IssueRecord& a, const IssueRecord& b) { return a.iid == b.iid; }),
                   candidates.end());
  std::vector<std::pair<CandidateSortKey, IssueRecord>> keyed;
  keyed.reserve(candidates.size());
  // std::move is only a cast here: the key is computed from the intact issue before emplace_back
  // moves the record into the pair. Each key is built once instead of at every comparison.
  for (IssueRecord& issue : candidates) keyed.emplace_back(candidate_sort_key(issue), std::move(issue));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  candidates.clear();
  for (auto& [key, issue] : keyed) candidates.push_back(std::move(issue));
  return candidates;
}

// An empty result means no brake. Failed reads end that way too, with a warning, so a GitLab error
// here does not stop the claims.
std::optional<HardeningBrake> read_hardening_brake(DispatchPassContext& pass) {
  const auto [threshold, warning] = parse_brake_threshold(pass.ctx.env.get(kBrakeVariable));
  if (warning) pass.ctx.out.emit_warning(*warning);
  auto listed = get_gitlab_project_array(pass.gitlab, "/issues",
                                         {{"labels", "hardening"}, {"state", "opened"}, {"per_page", "100"}});
  if (!listed) {
    pass.ctx.out.emit_warning("hardening brake not read: " + listed.error().message);
    return std::nullopt;
  }
  const std::vector<json> issues = listed->get<std::vector<json>>();
  // A first search over all the listed issues: when no ledger brakes, the milestone request below
  // is spared.
  if (!find_braking_ledger(issues, threshold)) return std::nullopt;
  auto current = default_loop_milestone(pass.gitlab);
  if (!current) {
    pass.ctx.out.emit_warning("hardening brake not read: " + current.error().message);
    return std::nullopt;
  }
  if (!*current) return std::nullopt;
  // Only a ledger of the current milestone may brake, so the search is repeated on that subset. A
  // ledger of another milestone that passed the first search has no effect.
  std::vector<json> of_current;
  for (const json& value : issues)
    if (const auto issue = read_issue_record(value); issue && issue->milestone_title == **current)
      of_current.push_back(value);
  const auto ledger = find_braking_ledger(of_current, threshold);
  if (!ledger) return std::nullopt;
  HardeningBrake brake{ledger->milestone, ledger->iid, ledger->count, threshold};
  pass.ctx.out.emit_step("hardening brake on: ledger #" + std::to_string(brake.ledger_iid) + " of " + brake.milestone +
                         " has " + std::to_string(brake.survivors) + " survivors (over " + std::string(kBrakeVariable) +
                         " " + std::to_string(threshold) + "): claiming only hardening and urgent issues");
  return brake;
}

}  // namespace

// Returns the threshold and an optional warning. An unset variable gives the default silently, \"
// 12 \" gives 12, and \"ten\" gives the default with a warning for the caller to emit.
std::pair<std::uint64_t, std::optional<std::string>> parse_brake_threshold(std::optional<std::string_view> value) {
  if (!value) return {kDefaultBrakeThreshold, std::nullopt};
  if (auto number = text_internal::parse_u64(trim_ascii_space(*value))) return {*number, std::nullopt};
  return {kDefaultBrakeThreshold, std::string(kBrakeVariable) + "=" + std::string(*value) + " is not a number; using " +
                                      std::to_string(kDefaultBrakeThreshold)};
}

// Returns the skip reason, or nothing when the issue may be claimed. The limit itself is still
// allowed: with a threshold of 5, 5 survivors hold nothing and 6 hold every issue that lacks all
// of the labels below.
std::optional<std::string> brake_hold_reason(const IssueRecord& issue, const std::optional<HardeningBrake>& brake) {
  if (!brake || brake->survivors <= brake->threshold) return std::nullopt;
  for (std::string_view urgent : {"hardening", "severity::P0", "severity::P1", "alert"})
    if (issue_has_label(issue, urgent)) return std::nullopt;
  return "hardening brake: ledger #" + std::to_string(brake->ledger_iid) + " of milestone " + brake->milestone +
         " has " + std::to_string(brake->survivors) + " survivors (over " + std::string(kBrakeVariable) + " " +
         std::to_string(brake->threshold) + "); only hardening and urgent issues are claimed";
}

bool in_paused_owner_area(const IssueRecord& issue, const OwnerAreaPause& pause) {
  // The incident that reports main red is the fix for the pause; holding it would keep main red.
  if (pause.incident_id && issue.id == pause.incident_id && issue.title == "main is red" &&
      issue_has_label(issue, "severity::P0"))
    return false;
  // Only areas in kOwnerAreaTable can be paused; an owner:: label naming another area does not
  // hold the issue. One paused area is enough, even if the issue carries several.
  for (const OwnerAreaPaths& area : kOwnerAreaTable)
    if (issue_has_label(issue, "owner::" + std::string(area.area)) && pause.areas.contains(std::string(area.area)))
      return true;
  return false;
}

// Smaller keys are claimed first. The leading 0 or 1 is needed because a missing milestone becomes
// an empty title, which would otherwise sort ahead of every real one. With several severity labels
// the lowest rank wins: P3 and P1 together give 0. An issue 40 in milestone \"A\" with P2 gets {0,
// \"A\", 1, 40}.
CandidateSortKey candidate_sort_key(const IssueRecord& issue) {
  int rank = 3;
  for (const std::string& label : issue.labels) {
    if (label == "severity::P1") rank = std::min(rank, 0);
    else if (label == "severity::P2") rank = std::min(rank, 1);
    else if (label == "severity::P3") rank = std::min(rank, 2);
  }
  return {issue.milestone_title ? 0 : 1, issue.milestone_title.value_or(""), rank, issue.iid};
}

// Returns how many issues may be claimed and the reason given to those that do not fit. When both
// caps are reached, the merge request cap is the one reported.
ClaimRoom claim_room(const DispatchArgs& args, std::uint64_t open_merge_requests, std::uint64_t working) {
  if (open_merge_requests >= args.max_open_mrs)
    return {0, "cap: " + std::to_string(open_merge_requests) + " agent merge requests already open (--max-open-mrs " +
                   std::to_string(args.max_open_mrs) + ")"};
  if (working >= args.concurrent)
    return {0, "cap: " + std::to_string(working) + " issues already agent::working (--concurrent " +
                   std::to_string(args.concurrent) + ")"};
  // The check above guarantees working < concurrent, so this unsigned subtraction cannot wrap.
  // With max 5, concurrent 4 and working 3, the room is 1.
  return {std::min(args.max, args.concurrent - working),
          "cap: --max " + std::to_string(args.max) + " claims per run reached"};
}

std::expected<void, CommandError> select_and_claim(DispatchPassContext& pass, std::uint64_t working,
                                                   const OwnerAreaPause& pause) {
  RunContext& ctx = pass.ctx;
  PassLists& lists = pass.lists;

  // These steps run before the candidates are gathered, so the listing reflects whatever they
  // changed on GitLab.
  const std::set<std::uint64_t>& humans = pass.authority.human_ids;
  append_all(lists.reconciled,
             TAVREL_TRY(ask_person(pass.journal_out, pass.gitlab, pass.project, pass.bot_id, humans, pass.live)));
  const UnblockSettings unblock{std::string(pass.project), wall_time_cap_seconds(pass.args), pass.bot_id, humans, pass.live};
  append_all(lists.reconciled, TAVREL_TRY(unblock_answered_issues(pass.journal_out, pass.gitlab, unblock)));
  const IncidentAuthorities who{pass.bot_id, pass.authority.monitoring_ids};
  append_all(lists.reconciled, handle_incidents(pass.journal_out, pass.gitlab, pass.project, who, pass.live));

  // A half-done claim the reconciliation skipped gets its author here: it takes its share of
  // --concurrent like any other working issue.
  working += TAVREL_TRY(finish_half_claims(pass));
  // Planning issues stay apart from the claims: they take no claim room and are not held by the
  // pause or the brake.
  const std::vector<IssueRecord> planning = plan_refill(pass);
  const std::vector<IssueRecord> candidates = TAVREL_TRY(gather_candidates(pass));
  std::optional<HardeningBrake> brake;
  // Issues named explicitly are never held by the brake, and with no candidates the requests are
  // spared.
  if (pass.args.issues.empty() && !candidates.empty()) brake = read_hardening_brake(pass);

  std::vector<IssueRecord> eligible;
  // The refactor share works on bare issue records, so each owner area is kept here by iid and
  // joined again when the claim is built.
  std::map<std::uint64_t, std::string> owner_of;
  // Declared outside the loop so that one memo serves all the candidates.
  AccessLevelMemo memo;
  TrustContext trust{pass.gitlab, pass.authority, memo};
  for (const IssueRecord& issue : candidates) {
    if (in_paused_owner_area(issue, pause)) {
      select_skip(lists, issue.iid, pause.reason + "; claims in this owner area are paused");
      continue;
    }
    if (auto held = brake_hold_reason(issue, brake)) {
      select_skip(lists, issue.iid, std::move(*held));
      continue;
    }
    SelectionPass selection{pass.bot_id, !pass.live, {}};
    auto ready = select_ready_issues(trust, selection, issue);
    // Copied over before the error check, so the reasons recorded so far reach the lists even when
    // the pass ends here. An empty result without an error just means this issue is not claimed.
    for (json& record : selection.skipped) lists.skipped.push_back(std::move(record));
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (*ready) {
      owner_of[issue.iid] = (*ready)->owner_area;
      eligible.push_back((*ready)->issue);
    }
  }

  std::uint64_t open = 0;
  if (auto mrs = list_bot_merge_requests(pass.gitlab, pass.bot_id, pass.bot_username)) open = mrs->size();
  const ClaimRoom room = claim_room(pass.args, open, working);
  // Consumes eligible; from here on only share.held_back and share.kept are valid. Held back
  // issues are reported with their own reason, not with the cap.
  RefactorShare share =
      apply_refactor_share(std::move(eligible), claim_lookback(pass.journal, pass.project), pass.now, room.room);
  for (const HeldBackIssue& held : share.held_back) select_skip(lists, held.iid, held.reason);
  std::vector<ReadyCandidate> claims;
  for (IssueRecord& issue : share.kept) {
    // With room for 2 and three kept issues, the first two are claimed and the third is skipped
    // with the cap's reason. A room of 0 skips them all.
    if (claims.size() < room.room) {
      // The owner is looked up before the issue is moved into the claim.
      const std::string owner = owner_of[issue.iid];
      claims.push_back({std::move(issue), owner});
    } else {
      select_skip(lists, issue.iid, room.reason);
    }
  }

  // With nothing to claim, none of these host checks run, so a pass that only plans is not refused
  // by them.
  if (!claims.empty()) {
    // The client's or the request's own failure passes as it is; only an answer that does not
    // give a headroom is the capacity refusal.
    auto capacity =
        read_capacity(pass.portal, ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
    if (capacity && *capacity) {
      ctx.out.emit_step("platform host headroom " + std::to_string(**capacity) + " MiB");
    } else {
      CommandError refused =
          capacity ? with_next_hint(new_command_error(exit_code::kUnavailable,
                                                      "host capacity: " + capacity->error() + "; nothing is started"),
                                    "tavrel ops capacity; start nothing until the platform host can afford it")
                   : std::move(capacity.error());
      // A live pass stops before any claim and attaches the pass object to the error. A dry one
      // records the refusal as text and continues, so the rest of its plan is still shown.
      if (pass.live) return std::unexpected(with_error_data(std::move(refused), pass_object(pass)));
      lists.text += "a real run would refuse: " + refused.message + "\n";
    }
    if (pass.live && !build_herdr_environment(ctx.env).herdr)
      return std::unexpected(with_error_data(
          with_next_hint(new_command_error(exit_code::kUnavailable,
                                           "no herdr session here: the dispatcher starts agents in a workspace's herdr"),
                         "run it in the operator workspace (ws-<you>-ops)"),
          pass_object(pass)));
    // Checked before any claim: an author that cannot be sandboxed is not started at all.
    if (pass.live)
      if (auto problem = sandbox_problem(ctx.services.runner, {"--unshare-pid", "--dev-bind", "/", "/", "--proc", "/proc"}))
        return std::unexpected(with_error_data(no_sandbox_error(*problem), pass_object(pass)));
  }

  // Claims come before planning, and both calls are made even when their lists are empty.
  TAVREL_TRY_VOID(claim_issue(pass, std::move(claims)));
  return plan_issue_run(pass, planning);
}

}  // namespace tavrel
