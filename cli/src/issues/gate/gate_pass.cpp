/*
 * Runs one gate pass over a GitLab project: it gathers open merge requests, collects the evidence
 * for them, decides what should happen and, with merging asked for, carries it out. run_gate_pass
 * fills a Pass with the settings and identities the steps share, pairs issues with merge requests,
 * and sends the candidates through assess_merge_request. That step appends report text, JSON
 * entries, merge candidates and block reasons to one Accumulator. finish_pass then adds closed
 * issues and requests that were not evaluated, and decide_merge acts on the collected candidates,
 * so the assessments are complete before the first merge. The accumulator's evaluated set links
 * the paths: an iid one path has claimed is skipped by the later ones, so their order matters.
 */
#include "cli/src/issues/gate/gate_pass.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/gate/delivery_evidence.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/gate/gate_checks.hpp"
#include "cli/src/issues/gate/gate_compare.hpp"
#include "cli/src/issues/gate/gate_evidence.hpp"
#include "cli/src/issues/gate/gate_intake.hpp"
#include "cli/src/issues/gate/gate_merge.hpp"
#include "cli/src/issues/gate/gate_policy.hpp"
#include "cli/src/issues/gate/gate_rebase.hpp"
#include "cli/src/issues/gate/gate_revert.hpp"
#include "cli/src/issues/gate/gate_summary.hpp"
#include "cli/src/issues/gate/gate_report.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_delivery/runner_trust.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "cli/src/services/loop_metrics/loop_metrics.hpp"
#include "cli/src/services/loop_run/run_lock.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Settings and shared reads of one run. It holds args and ctx by reference, so both must outlive
// it. run_gate_pass sets the fields one after another, and a step may use a field only once it has
// been filled.
struct Pass {
  const GateArgs& args;
  RunContext& ctx;
  GatePolicy policy;
  std::string project;
  DeliveryMode delivery = DeliveryMode::kCi;
  std::optional<std::string> kill_switch;
  std::string merger_user;
  // Stays "ff" when the project cannot be read or names no merge method.
  std::string merge_method = "ff";
  std::map<std::string, std::uint64_t> reviewers;
  std::vector<std::uint64_t> verify_authors;
  std::optional<RunnerTrust> runner_trust;  ///< asked once, by the first passed verify job
  std::vector<std::uint64_t> configured_runners;
  std::optional<WatchRecord> watch;  ///< with --merge: what the revert watch found
  AuthorityIds authority_ids;        ///< who may approve an issue for the loop
  AccessLevelMemo access_levels;     ///< one membership read per person and pass
  PassIntake intake;                 ///< what the intake merge requests share

  bool local() const { return delivery == DeliveryMode::kLocal; }
  // Built anew on each call from the fields as they are now, so merger_user must be set before the
  // first call. The initialisers are positional and have to follow the field order of
  // GateMergeContext.
  GateMergeContext merging() const {
    return GateMergeContext{policy.gitlab, args,    policy.automerge, merger_user,
                            ctx.env,       ctx.out, ctx.services.clock, ctx.services.runner};
  }
};

// What the candidates add up to: text for people, mrs for the JSON result, candidates for
// decide_merge, blocked for the summaries. An iid enters evaluated when a path picks it up, not
// when its report is done, so a merge request that vanishes in between appears neither in mrs nor
// among those not evaluated.
struct Accumulator {
  std::string text;
  json mrs = json::array();
  std::vector<MergeCandidate> candidates;
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> blocked;
  std::set<std::uint64_t> evaluated;
};

// A missing key, a value of another type and a non-object all give nullopt, so callers can pass
// any JSON unchecked. An empty string still counts as a value.
std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Returns a copy, and JSON null both for a missing key and for a non-object. The caller can
// therefore test the result with is_object() without asking whether the key was there.
json member_of(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? json() : *found;
}

bool has_iid(const std::vector<std::uint64_t>& iids, std::uint64_t iid) {
  return std::find(iids.begin(), iids.end(), iid) != iids.end();
}

// The build's version and short commit, "?" where the build has none.
std::pair<json, json> build_stamp() {
  // A missing key yields JSON null, which stays null in the JSON result; stamp_text turns it into
  // "?" for the text.
  const json record = version_record();
  return {record.value("version", json()), record.value("commit", json())};
}

std::string stamp_text(const json& value) { return value.is_string() ? value.get<std::string>() : "?"; }

// The local proofs of the head in their order: the stamp, the verification commit status, a
// passed `verify` job on a trusted runner. Fills the evidence and returns the verification time.
std::optional<std::string> verify_locally(Pass& pass, const json& mr, MergeRequestEvidence& e) {
  // A stamp that counts ends the search even when it carries no time: the evidence is set and
  // nullopt is returned. An empty return value therefore does not mean failure; a failed search is
  // told by verify_problem.
  const StampResult stamp = read_local_verify_stamp(pass.ctx.env, mr);
  if (stamp) {
    e.verify_evidence = "verify_stamp";
    return *stamp ? std::optional(format_unix_time(**stamp)) : std::nullopt;
  }
  const std::string stamp_complaint = stamp.error();
  const auto sha = text_member(mr, "sha");
  // The sha becomes part of a request path, so it must be a full hex hash of 40 (SHA-1) or 64
  // (SHA-256) characters. With 39 the search ends here with the stamp's complaint. The cast is
  // needed because isxdigit is undefined for negative char values.
  const bool full_sha = sha && (sha->size() == 40 || sha->size() == 64) &&
                        std::all_of(sha->begin(), sha->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!full_sha) {
    e.verify_problem = stamp_complaint;
    return std::nullopt;
  }
  const auto& api = pass.policy.gitlab;
  // Statuses, pipelines or jobs that cannot be read as lists prove no verify run, as when GitLab is away.
  auto statuses = call_gitlab_project_array(api, "/repository/commits/" + *sha + "/statuses",
                                            {{"name", "tavrel/verify"}, {"per_page", "100"}});
  // A failed call and an empty answer both become JSON null, so the check below turns them into an
  // ordinary complaint instead of ending the pass.
  const json status_answer = statuses && *statuses ? **statuses : json();
  auto status = check_verify_commit_status(status_answer, mr, pass.verify_authors);
  if (status) {
    // The same evidence word as for the stamp file, so the report does not tell these two proofs
    // apart.
    e.verify_evidence = "verify_stamp";
    return *status;
  }
  // A pipeline without a `verify` job says no more than this; the complaint of one that ran the
  // job takes its place, and one whose job passed outranks the rest.
  const std::string no_job = "no `verify` job on the head";
  std::string job_complaint = no_job;
  auto pipelines = call_gitlab_project_array(api, "/pipelines", {{"sha", *sha}, {"per_page", "100"}});
  if (pipelines && *pipelines)
    for (const auto& pipeline : **pipelines) {
      const auto id = pipeline.is_object() && pipeline.contains("id") ? json_non_negative(pipeline["id"]) : std::nullopt;
      if (!id) continue;
      auto jobs = call_gitlab_project_array(api, "/pipelines/" + std::to_string(*id) + "/jobs", {{"per_page", "100"}});
      const json job_list = jobs && *jobs ? **jobs : json();
      // Runners are looked up only if some job passed. Otherwise the trusted list stays empty and
      // check_verify_job merely supplies the complaint.
      const bool passed =
          job_list.is_array() && std::any_of(job_list.begin(), job_list.end(), [](const json& j) { return is_passed_verify_job(j); });
      std::vector<std::uint64_t> trusted;
      if (passed) {
        // Kept in the Pass, so later pipelines and later merge requests reuse it. This is why the
        // function takes a mutable Pass.
        if (!pass.runner_trust) {
          // The runners the portal lends are asked for with the pass's own machine identity.
          std::optional<RunnerPortalAccess> access;
          if (const auto& machine = pass.policy.machine_access)
            access = RunnerPortalAccess{machine->portal, machine->client, machine->credentials_path};
          pass.runner_trust = new_runner_trust(pass.configured_runners, std::move(access), pass.project);
        }
        trusted = pass.configured_runners;
        for (auto runner : check_trusted_runner(*pass.runner_trust).runner_ids) trusted.push_back(runner);
      }
      auto verified = check_verify_job(job_list, trusted);
      // The first pipeline in listing order with an acceptable job wins, and the ones after it are
      // not read.
      if (auto* job = std::get_if<VerifyJob>(&verified)) {
        e.verify_evidence = verify_job_evidence(job->job_id, job->runner_id);
        return job->finished_at;
      }
      // Example: pipeline A has no verify job, B's failed, C's passed on an untrusted runner, D's
      // failed. A leaves the no_job text in place, B replaces it, C replaces B because its job
      // passed, and D changes nothing, so C's complaint is reported. The test compares the text
      // itself, so a complaint worded exactly like no_job leaves the place open.
      if (job_complaint == no_job || passed) job_complaint = std::get<std::string>(verified);
    }
  e.verify_problem = fmt::format("{} (no commit status counts either: {}; no CI job either: {})", stamp_complaint,
                                 status.error(), job_complaint);
  return std::nullopt;
}

// Gathers the pass-wide settings into the context the evidence builder expects. The initialisers
// are positional, so they must keep the field order of GateEvidenceContext; two values of one type
// swapped by mistake would still compile.
MergeRequestEvidence build_evidence(const Pass& pass, const IssueRecord& issue, const json& mr,
                                    const std::vector<json>& mr_notes, const std::vector<json>& issue_notes,
                                    std::vector<ChangedFile> summary) {
  const GateEvidenceContext context{pass.reviewers,         pass.policy.bot_user_id, pass.kill_switch,
                                    pass.policy.policy,     pass.policy.automerge,   pass.args.max_lines,
                                    pass.args.max_lines_infra, pass.args.max_lines_big, pass.local(),
                                    pass.merge_method,      pass.ctx.services.clock};
  return build_gate_evidence(context, issue, mr, mr_notes, issue_notes, std::move(summary));
}

// Turns a rebase plan into the action to report, and may append to reasons, which makes the merge
// request ineligible. The caller must therefore work out eligibility again afterwards.
std::optional<GateAction> plan_of(const RebasePlan& plan, std::vector<GateReason>& reasons) {
  switch (plan.kind) {
    case RebasePlanKind::kNone: return std::nullopt;
    case RebasePlanKind::kRebase: return GateAction{GateActionKind::kRebase, "", ""};
    case RebasePlanKind::kRebaseInProgress: return GateAction{GateActionKind::kRebaseInProgress, "", ""};
    case RebasePlanKind::kNoProgress:
      reasons.push_back(GateReason::plain(GateReasonKind::kRebaseNoProgress));
      return GateAction{GateActionKind::kRebaseNoProgress, "", ""};
    // Leaves the switch for the send-back below, where the plan's code decides which reason is
    // added.
    case RebasePlanKind::kBlocked: break;
  }
  // Two codes are special: merge commits get a reason of their own, and local_needs_rebase adds
  // none. Any other code is reported as a rebase conflict with the plan's text. All of them are
  // sent back to the author.
  if (plan.code == "merge_commits_in_branch")
    reasons.push_back(GateReason::plain(GateReasonKind::kMergeCommitsInBranch));
  else if (plan.code != "local_needs_rebase")
    reasons.push_back(GateReason::rebase_conflict(plan.text));
  return GateAction{GateActionKind::kSendBack, plan.code, plan.text};
}

// Collects evidence, applies the rules, plans the next action and writes the report entry for one
// candidate. A failed required read ends the whole pass, because run_gate_pass hands the error on
// before finish_pass can merge anything.
std::expected<void, CommandError> assess_merge_request(Pass& pass, Accumulator& acc, const GateCandidate& candidate) {
  const auto& api = pass.policy.gitlab;
  const std::string base = "/merge_requests/" + std::to_string(candidate.iid);
  auto found = TAVREL_TRY(call_gitlab_project(
      api, base, {{"include_diverged_commits_count", "true"}, {"include_rebase_in_progress", "true"}}));
  // Gone since the listing: nothing of it is reported.
  if (!found) return {};
  const json mr = std::move(*found);
  const json changes = TAVREL_TRY(get_gitlab_project_list(api, base + "/changes"));
  const auto mr_notes = TAVREL_TRY(fetch_notes_paged(api, base + "/notes"));
  const auto issue_notes = TAVREL_TRY(fetch_notes_paged(api, "/issues/" + std::to_string(candidate.issue.iid) + "/notes"));
  // The first summary comes from the changes alone. The diff list costs another request and is
  // fetched only when that summary proves insufficient, after which the summary is built again
  // from both.
  auto summary = summarise_changes(changes, std::nullopt);
  if (needs_diffs(changes, summary)) {
    // A diff list that cannot be read, or is no list, leaves the summary to the changes alone.
    auto diffs = call_gitlab_project_array(api, base + "/diffs", {{"unidiff", "true"}, {"per_page", "100"}});
    summary = summarise_changes(changes, diffs && *diffs ? std::optional<json>(**diffs) : std::nullopt);
  }
  // The paths the change may touch come from the owner labels a trusted person gave the issue,
  // as when it was claimed; the same history serves the approval below.
  const LabelEventsRead history = TAVREL_TRY(read_label_events(api, candidate.issue.iid));
  // Only the labels differ in this copy. The evidence is built from it, while the approval and the
  // intake facts further down get the issue as it was listed.
  IssueRecord scoped = candidate.issue;
  scoped.labels = TAVREL_TRY(trusted_owner_labels(pass.access_levels, api, history, candidate.issue,
                                                  pass.policy.bot_user_id, pass.authority_ids))
                      .labels;
  AssessedMergeRequest a;
  a.iid = candidate.iid;
  a.issue = candidate.issue.iid;
  a.issue_labels = scoped.labels;
  a.merge_request = mr;
  a.evidence = build_evidence(pass, scoped, mr, mr_notes, issue_notes, std::move(summary));
  // An alias into a, so what is written to e below also reaches the report. The fields the rules
  // depend on have to be set before evaluate_gate_rules runs.
  auto& e = a.evidence;

  // CI delivery takes the veto time from GitLab's head pipeline. Local delivery puts an object in
  // its place whose finished_at is the local verification time, or null where there is none, so
  // veto_start can read both in the same form.
  json finished_pipeline = member_of(mr, "head_pipeline");
  if (pass.local()) {
    const auto verified_at = verify_locally(pass, mr, e);
    finished_pipeline = {{"finished_at", verified_at ? json(*verified_at) : json(nullptr)}};
  }
  e.veto_start = veto_start(e.no_review, mr_notes, e.votes, finished_pipeline);

  const std::uint8_t tier = merge_request_tier(e);
  const json pipeline = member_of(mr, "head_pipeline");
  const auto pipeline_id = pipeline.is_object() && pipeline.contains("id") ? json_non_negative(pipeline["id"]) : std::nullopt;
  // Tier 0, local delivery and a head without a readable pipeline id skip this request.
  if (tier >= 1 && !pass.local() && pipeline_id) {
    // An answer that is no list fails the assessment: it is no head pipeline without jobs.
    auto jobs = TAVREL_TRY(
        call_gitlab_project_array(api, "/pipelines/" + std::to_string(*pipeline_id) + "/jobs", {{"per_page", "100"}}));
    if (jobs) {
      // Created before the loop so that an empty map, meaning a pipeline without jobs, differs
      // from an unset one, meaning the jobs were not read. If two jobs share a name, the later one
      // in the list sets the status.
      e.head_jobs.emplace();
      for (const auto& job : *jobs)
        if (auto name = text_member(job, "name"))
          if (auto status = text_member(job, "status")) (*e.head_jobs)[*name] = *status;
    }
  }

  bool stale = false;
  // Without a head sha there is no commit to carry verdicts to, so stale stays false. A merge
  // request that names no target branch is treated as aimed at main.
  if (e.head_sha) {
    const std::string target = text_member(mr, "target_branch").value_or("main");
    auto carried = TAVREL_TRY(carry_verdicts_across_rebase(api, target, mr_notes, *e.head_sha, pass.reviewers, e.votes));
    a.carried = std::move(carried.carried);
    stale = carried.stale;
  }

  a.evaluation = evaluate_gate_rules(e);
  if (candidate.intake) {
    // The record names the change's author; an intake merge request is always reviewed.
    const IntakeRead& read = *candidate.intake;
    if (read.record) {
      e.author_vendor = read.record->author.vendor;
      e.author_model = read.record->author.model;
    }
    e.no_review = false;
    // The author and no_review have just changed, so the rules run again and this result replaces
    // the one above.
    a.evaluation = evaluate_gate_rules(e);
    const IntakeFacts facts = gather_intake_facts(api, pass.intake, candidate.issue, mr, changes, e);
    const std::vector<std::string> codes = read_intake_refusals(facts, read, e);
    std::vector<GateReason> refusals;
    for (const auto& code : codes) refusals.push_back(GateReason::intake(code));
    // Refusals go in front, so a reader of the report meets them before the ordinary reasons.
    // Eligibility was worked out without them and has to be set again.
    a.evaluation.reasons.insert(a.evaluation.reasons.begin(), refusals.begin(), refusals.end());
    a.evaluation.eligible = a.evaluation.reasons.empty();
    a.intake = intake_report_json(read, codes);
    if (read.record) a.intake_summary = intake_marker(*read.record);
  }
  // A reference, not a copy: reasons that plan_of appends land directly in the evaluation.
  auto& reasons = a.evaluation.reasons;

  bool merge_commits = false;
  // The commit list is requested only in the case where a rebase is worth considering. A commit
  // with two or more parents is a merge commit, and a single one in the branch is enough to set
  // the flag.
  if (only_behind_main(reasons)) {
    const json commits = TAVREL_TRY(get_gitlab_project_array(api, base + "/commits", {{"per_page", "100"}}));
    merge_commits = std::any_of(commits.begin(), commits.end(), [](const json& c) {
      return c.is_object() && c.contains("parent_ids") && c["parent_ids"].is_array() && c["parent_ids"].size() >= 2;
    });
  }
  const bool asked = e.head_sha && rebase_asked_from(mr_notes, pass.merger_user, *e.head_sha);
  const RebasePlan plan = plan_rebase(reasons, merge_commits, asked, mr, pass.local());
  a.plan = plan_of(plan, reasons);
  // No rebase is planned, so plan_of left the action empty and it may be set here. Re-review needs
  // both a stale verdict and the missing review as the sole reason; with any second reason the
  // re-arm check gets its turn instead.
  if (plan.kind == RebasePlanKind::kNone) {
    // Only the review of the new head is missing after a rebase that changed the diff.
    if (stale && reasons.size() == 1 && reasons[0].kind == GateReasonKind::kMissingReview)
      a.plan = GateAction{GateActionKind::kReReview, "", ""};
    else if (should_rearm(reasons, mr, mr_notes, pass.merger_user))
      a.plan = GateAction{GateActionKind::kRearm, "", ""};
  }
  // The intake merges as its record says or not at all: the gate neither rebases nor re-arms it.
  if (candidate.intake) a.plan.reset();
  // Set again because plan_of may have appended reasons since the rules were evaluated.
  a.evaluation.eligible = reasons.empty();

  // Takes the rule reasons alone. The merge blockers found below go into the report entry but not
  // into this list, so they are not counted in the blocked record.
  if (!reasons.empty()) acc.blocked.emplace_back(candidate.iid, reason_code_texts(reasons));
  if (pass.args.merge) {
    a.merge_blockers = check_mergeability(mr);
    // The review may pass, yet an issue nobody approved for the loop never merges by itself: nor
    // is auto-merge armed for it after a rebase or again, so those plans read the approval too.
    const bool moves_forward =
        a.plan && (a.plan->kind == GateActionKind::kRebase || a.plan->kind == GateActionKind::kRearm);
    // Uses the label history already fetched above. Intake candidates are exempt here, since their
    // record was judged through the refusals. A dry run does not get this far, so its report
    // cannot show a missing approval.
    if ((a.evaluation.eligible || moves_forward) && !candidate.intake) {
      auto refusal = TAVREL_TRY(read_issue_approval(pass.access_levels, api, pass.policy.bot_user_id,
                                                    pass.authority_ids, candidate.issue, history));
      if (refusal) a.merge_blockers.push_back({"ready_not_approved", refusal->reason});
    }
  }

  const GateReportContext report{pass.local(), pass.args.merge};
  gate_report_text(report, acc.text, a);
  // Candidates are collected in a dry run too, but finish_pass returns before they are used.
  if (auto merge_candidate = build_merge_candidate(a)) acc.candidates.push_back(std::move(*merge_candidate));
  acc.mrs.push_back(gate_report_entry(report, a));
  return {};
}

// An intake merge request whose record cannot be used: reported for a person, never assessed.
void refuse_intake(Accumulator& acc, const json& mr, const IntakeRead& read, const std::string& code) {
  // One code serves as the text, the block reason and the JSON reason. Nothing is added to the
  // merge candidates, so decide_merge has nothing to act on for this merge request.
  acc.text += fmt::format("!{} intake: {}\n", read.iid, code);
  acc.blocked.emplace_back(read.iid, std::vector<std::string>{code});
  const auto url = text_member(mr, "web_url");
  acc.mrs.push_back({{"iid", read.iid},
                     {"issue", nullptr},
                     {"url", url ? json(*url) : json(nullptr)},
                     {"decision", "needs_human"},
                     {"eligible", false},
                     {"reasons", json::array({gate_reason_json(GateReason::intake(code))})},
                     {"intake", intake_report_json(read, {code})}});
}

// The project's open merge requests that an operator's record in Vault may let through: read
// in one batch, each paired with its read; the ones whose record names an issue are assessed.
std::expected<std::vector<GateCandidate>, CommandError> intake_candidates(Pass& pass, Accumulator& acc) {
  // Has to run after pair_review_candidates, because acc.evaluated keeps merge requests already
  // paired with an issue out of the intake. The shared intake fields are filled before the early
  // returns, so state is set even when the intake is not on.
  auto& intake = pass.intake;
  const auto& policy = pass.policy;
  intake.state = policy.intake;
  intake.merger_user = pass.merger_user;
  intake.max_lifetime = policy.intake_ttl_seconds;
  std::vector<GateCandidate> found;
  if (policy.intake != GateSwitch::kOn) return found;
  const auto& api = policy.gitlab;
  // Collects the configured bot and the account behind the current token. They may be the same
  // account, in which case the id is listed twice. If the account or project read fails, that id
  // is left out and the pass goes on.
  if (policy.bot_user_id) intake.agent_ids.push_back(*policy.bot_user_id);
  if (auto me = call_gitlab_api(api, "/user"); me && me->is_object() && me->contains("id"))
    if (auto id = json_non_negative((*me)["id"])) intake.agent_ids.push_back(*id);
  if (auto project = call_gitlab_project(api, ""); project && *project && (*project)->contains("id"))
    if (auto id = json_non_negative((**project)["id"])) intake.project_id = *id;
  if (!policy.intake_reader) return found;
  const json listed = TAVREL_TRY(get_gitlab_project_array(
      api, "/merge_requests", {{"state", "opened"}, {"target_branch", "main"}, {"per_page", "100"}}));
  std::map<std::uint64_t, json> open;
  std::vector<std::uint64_t> iids;
  for (const auto& mr : listed) {
    if (skip_intake_candidate(mr, acc.evaluated, policy.bot_user_id)) continue;
    // The dereference relies on skip_intake_candidate having turned away entries without a usable
    // iid.
    const auto iid = *json_non_negative(mr["iid"]);
    if (!pass.args.mrs.empty() && !has_iid(pass.args.mrs, iid)) continue;
    // emplace reports false for an iid seen before, so iids holds no duplicates and keeps the
    // listing order for the batch read.
    if (open.emplace(iid, mr).second) iids.push_back(iid);
  }
  const auto reads = policy.intake_reader->read_intake_records(intake.project_id, iids);
  const IntakePairing pairing = pair_intake_reads(iids, reads);
  intake.not_provisioned = pairing.not_provisioned;
  for (const auto& read : pairing.paired) {
    // Marked before the record is judged, so a refused merge request is not reported a second time
    // as closed or not evaluated.
    acc.evaluated.insert(read.iid);
    // For an iid that is not in the map, operator[] would add a null entry; refuse_intake copes
    // with that and reports a null url.
    const json& mr = open[read.iid];
    // Malformed records have their own code, so they are tested first. Every other state without a
    // usable record falls under intake_unreadable.
    if (read.status == IntakeStatus::kMalformed) {
      refuse_intake(acc, mr, read, "intake_malformed");
      continue;
    }
    if (read.status != IntakeStatus::kPresent || !read.record) {
      refuse_intake(acc, mr, read, "intake_unreadable");
      continue;
    }
    auto answer = TAVREL_TRY(call_gitlab_project(api, "/issues/" + std::to_string(read.record->issue_iid)));
    // An answer that is absent or no readable issue refuses this one merge request, whereas a
    // failed call above ends the pass.
    auto issue = answer ? read_issue_record(*answer) : std::nullopt;
    if (!issue) {
      refuse_intake(acc, mr, read, "intake_wrong_mr");
      continue;
    }
    // Passing the read along sets candidate.intake, which switches assess_merge_request to the
    // intake rules.
    found.push_back({std::move(*issue), read.iid, read});
  }
  return found;
}

// One note per merge request, found again by its first line and its author.
bool tell_closed_issue(const Pass& pass, std::uint64_t iid, const std::string& reason_text) {
  // Opens the note's body and is what later runs search for. Changing this text would hide the
  // notes already posted and make the gate post again.
  constexpr std::string_view kMarker = "<!-- gate-issue-closed -->";
  auto notes = fetch_notes_paged(pass.policy.gitlab, "/merge_requests/" + std::to_string(iid) + "/notes");
  // Without the existing notes a repeat cannot be ruled out, so nothing is posted.
  if (!notes) {
    pass.ctx.out.emit_warning(fmt::format("the notes of !{} were not read: {}", iid, notes.error().message));
    return false;
  }
  // A note counts only if merger_user wrote it. False here means that nothing new was posted, just
  // as after a failure.
  if (has_note_first_line(*notes, pass.merger_user, kMarker)) return false;
  auto posted = send_gitlab_project_json(
      pass.policy.gitlab, "POST", "/merge_requests/" + std::to_string(iid) + "/notes",
      {{"body", fmt::format("{}\nGate: {} (issue_closed). The gate leaves it open and does not say it again.", kMarker,
                            reason_text)}});
  if (!posted) pass.ctx.out.emit_warning(fmt::format("a note on !{} was not posted: {}", iid, posted.error().message));
  return posted.has_value();
}

// The bot's listed merge requests whose issue is closed: reported, never merged.
json closed_issue_entries(const Pass& pass, Accumulator& acc, const std::vector<json>& listed) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;
  for (const auto& mr : listed) {
    const auto iid = mr.is_object() && mr.contains("iid") ? json_non_negative(mr["iid"]) : std::nullopt;
    if (!iid || acc.evaluated.contains(*iid)) continue;
    if (!pass.args.mrs.empty() && !has_iid(pass.args.mrs, *iid)) continue;
    const auto branch = text_member(mr, "source_branch");
    // A branch such as 142-fix-login points to issue 142. Branches that do not start with an issue
    // number are left out.
    if (auto issue = branch ? branch_issue_number(*branch) : std::nullopt) candidates.emplace_back(*iid, *issue);
  }
  json entries = json::array();
  // Without this return the query would carry no iids[] filter and would ask for closed issues in
  // general.
  if (candidates.empty()) return entries;
  QueryPairs query = {{"state", "closed"}, {"per_page", "100"}};
  for (const auto& [iid, issue] : candidates) query.emplace_back("iids[]", std::to_string(issue));
  auto answer = get_gitlab_project_array(pass.policy.gitlab, "/issues", query);
  // This check is informative, so a failure becomes a warning and the pass continues. The merge
  // requests stay unmarked and may then show up as not evaluated.
  if (!answer) {
    pass.ctx.out.emit_warning("closed issues not checked: " + answer.error().message);
    return entries;
  }
  std::set<std::uint64_t> closed;
  for (const auto& issue : *answer)
    if (text_member(issue, "state") == "closed" && issue.contains("iid"))
      if (auto number = json_non_negative(issue["iid"])) closed.insert(*number);
  for (const auto& [iid, issue] : candidates) {
    if (!closed.contains(issue)) continue;
    const GateReason reason = GateReason::issue_closed(issue);
    // A dry run posts nothing, so its note value is false. With merging on, false also covers a
    // note that was already there.
    const bool noted = pass.args.merge && tell_closed_issue(pass, iid, describe_gate_reasons(reason));
    entries.push_back({{"iid", iid}, {"issue", issue}, {"reasons", json::array({gate_reason_json(reason)})}, {"note", noted}});
    // finish_pass reads this set next; without the entry, a merge request asked for by number
    // would be reported twice.
    acc.evaluated.insert(iid);
    acc.blocked.emplace_back(iid, std::vector<std::string>{"issue_closed"});
    acc.text += fmt::format("!{} (#{}) {}\n", iid, issue, describe_gate_reasons(reason));
  }
  return entries;
}

// The merging half of the finish: the watch's lines, the merges, the hand-backs and the one
// rebase or re-arm, what they did, the gate-blocked record and the hourly summary.
std::expected<void, CommandError> decide_merge(Pass& pass, Accumulator& acc, json& data) {
  const WatchRecord watch = pass.watch.value_or(WatchRecord{});
  for (const auto& line : watch.lines) acc.text += line + "\n";
  data["watch"] = watch.value;
  data["breakers"] = watch.breakers.empty() ? json::object() : json(watch.breakers);
  const GateMergeContext context = pass.merging();
  // Merging comes before rebasing because rebase_and_rearm needs to know whether this run has
  // merged anything, as well as what was refused.
  MergeOutcome merged = TAVREL_TRY(merge_eligible(context, acc.candidates, watch));
  RebaseOutcome moved =
      TAVREL_TRY(rebase_and_rearm(context, acc.candidates, watch, merged.merged.empty(), merged.refused));
  // dump() would print a string with its JSON quotes, so shas go through this helper. Numbers such
  // as iids have no quotes and can use dump() directly.
  auto plain = [](const json& value) { return value.is_string() ? value.get<std::string>() : std::string("?"); };
  for (const auto& entry : moved.rebased) acc.text += fmt::format("rebase requested for !{}\n", entry.value("iid", json()).dump());
  for (const auto& entry : moved.armed)
    acc.text += fmt::format("auto-merge armed on !{} at {}\n", entry.value("iid", json()).dump(), plain(entry.value("sha", json())));
  for (const auto& entry : moved.sent_back)
    acc.text += fmt::format("!{} sent back to the author of #{}: {}\n", entry.value("iid", json()).dump(),
                            entry.value("issue", json()).dump(), entry.value("reason", json()).dump());
  data["armed_auto_merge"] = moved.armed;
  data["rebased"] = moved.rebased;
  data["sent_back"] = moved.sent_back;
  for (const auto& entry : merged.merged)
    acc.text += fmt::format("merged !{} at {}\n", entry.value("iid", json()).dump(), plain(entry.value("merge_sha", json())));
  for (const auto& entry : merged.refused)
    acc.text += fmt::format("refused !{}: {}\n", entry.value("iid", json()).dump(), entry.value("reason", json()).dump());
  if (merged.cap) {
    acc.text += fmt::format("merge cap reached: {} merge(s) in the last hour (max {})\n", merged.cap->first,
                            merged.cap->second);
    data["cap"] = {{"merged_last_hour", merged.cap->first}, {"max_per_hour", merged.cap->second}};
  }
  data["merged"] = merged.merged;
  data["refused"] = merged.refused;
  // A run limited to chosen merge requests sees just part of the picture, so it leaves the blocked
  // record and the hourly summary untouched.
  if (pass.args.mrs.empty()) {
    std::vector<std::vector<std::string>> reasons;
    for (const auto& [iid, codes] : acc.blocked) reasons.push_back(codes);
    record_gate_blocked(pass.ctx.env, reasons);
    keep_hourly_summary(context, acc.blocked, acc.text);
  }
  data["vault_revoked"] = pass.policy.vault_token_revoked ? json(*pass.policy.vault_token_revoked) : json(nullptr);
  return {};
}

// Writes the result of the pass and, when merging, acts on it first. The closed issues come first
// because they add to evaluated and to the text, both of which are read right after.
Outcome finish_pass(Pass& pass, Accumulator acc, const std::vector<json>& listed) {
  json closed = closed_issue_entries(pass, acc, listed);
  json not_evaluated = json::array();
  std::vector<std::string> missing;
  for (auto iid : pass.args.mrs)
    if (!acc.evaluated.contains(iid)) {
      not_evaluated.push_back(iid);
      missing.push_back(std::to_string(iid));
    }
  if (!missing.empty())
    acc.text += "not evaluated (not an open bot merge request of an agent::review issue): " + join_texts(missing, ", ") + "\n";
  // Tested before the version line is added; after that line the text could no longer be empty.
  if (acc.text.empty()) acc.text += "no merge request of an agent::review issue\n";
  const auto [version, commit] = build_stamp();
  acc.text += fmt::format("gate tavrel {} (commit {}), project merge method {}, delivery {}\n", stamp_text(version),
                          stamp_text(commit), pass.merge_method, pass.local() ? "local" : "ci");
  // Copied after closed_issue_entries has run, so the warnings it raised are included. Warnings
  // raised later by decide_merge do not reach this copy.
  std::vector<std::string> warnings = pass.ctx.out.warnings();
  if (pass.intake.not_provisioned) {
    warnings.emplace_back(kIntakeNotProvisioned);
    acc.text += std::string(kIntakeNotProvisioned) + "\n";
  }
  const auto& policy = pass.policy;
  // acc.mrs is moved into the result here and must not be read from acc afterwards. The text,
  // candidates and blocked list stay in acc for decide_merge.
  json data = {
      {"dry_run", !pass.args.merge},
      {"merge", pass.args.merge},
      {"project", pass.project},
      {"version", version},
      {"build_commit", commit},
      {"identity", policy.identity},
      {"automerge", gate_switch_word(policy.automerge)},
      {"merge_method", pass.merge_method},
      {"delivery", pass.local() ? "local" : "ci"},
      {"kill_switch", pass.kill_switch ? json(*pass.kill_switch) : json(nullptr)},
      {"max_tier", policy.policy.max_tier},
      {"intake", gate_switch_word(policy.intake)},
      {"tier3_veto_hours", policy.policy.tier3_veto_hours},
      {"warnings", std::move(warnings)},
      {"reviewer_policy", policy.policy.reviewer_policy},
      {"mrs", std::move(acc.mrs)},
      {"not_evaluated", std::move(not_evaluated)},
      {"closed_issue", std::move(closed)},
  };
  // The relay's warnings belong in the pass's result, so it runs before the result is written.
  const auto relay_and_emit = [&] {
    relay_loop_telemetry(pass.ctx.out, pass.ctx.env, pass.ctx.config_dir, nullptr, pass.args.merge,
                         PortalHost{pass.ctx.services.clock, pass.ctx.services.http});
    return pass.ctx.out.emit_result(data, acc.text);
  };
  // A dry run ends here: no merges, no journal entry and no metrics.
  if (!pass.args.merge) return relay_and_emit();
  const std::size_t mrs_count = data["mrs"].size();
  TAVREL_TRY_VOID(decide_merge(pass, acc, data));
  const json stamp_version = version;
  const json stamp_commit = commit;
  // Gives 0 for a key that is absent or holds no list, so the journal line can be built whatever
  // decide_merge recorded.
  auto length_of = [&](const char* key) { return data.contains(key) && data[key].is_array() ? data[key].size() : 0; };
  log_to_journal(pass.ctx.env, pass.ctx.services.runner, "tavrel-gate",
                 {{"_time", format_unix_time(pass.ctx.services.clock.unix_seconds())},
                  {"_msg", fmt::format("gate run: tavrel {} (commit {}), {} merge request(s), merged {}, rebased {}, armed {}",
                                       stamp_text(stamp_version), stamp_text(stamp_commit), mrs_count, length_of("merged"),
                                       length_of("rebased"), length_of("armed_auto_merge"))},
                  {"kind", "gate_run"},
                  {"version", stamp_version},
                  {"build_commit", stamp_commit}});
  write_loop_metrics(pass.ctx, true);
  return relay_and_emit();
}

}  // namespace

// Reads the digits before the first dash, or the whole name if there is none. Both 142-fix and 142
// give 142, while -fix, 142x-fix and an empty name give nullopt.
std::optional<std::uint64_t> branch_issue_number(std::string_view branch) {
  const std::string_view digits = branch.substr(0, branch.find('-'));
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes; for 6 the limit drops to 1844674407370955160 and the
    // name is rejected.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Gives at most one candidate per issue: the first listed merge request whose branch belongs to
// it. The dash in the comparison keeps issue 14 from matching 142-fix, while 14 and 14-fix both
// match.
std::vector<GateCandidate> pair_review_candidates(const std::vector<IssueRecord>& issues,
                                                  const std::vector<json>& merge_requests,
                                                  const std::vector<std::uint64_t>& only,
                                                  std::set<std::uint64_t>& evaluated) {
  std::vector<GateCandidate> candidates;
  for (const auto& issue : issues) {
    const std::string number = std::to_string(issue.iid);
    const auto mr = std::find_if(merge_requests.begin(), merge_requests.end(), [&](const json& m) {
      const auto branch = text_member(m, "source_branch");
      return branch && (*branch == number || branch->starts_with(number + "-"));
    });
    if (mr == merge_requests.end() || !mr->contains("iid")) continue;
    const auto iid = json_non_negative((*mr)["iid"]);
    // The filter comes before the insert, so a merge request that was not asked for stays
    // unmarked.
    if (!iid || (!only.empty() && !has_iid(only, *iid))) continue;
    evaluated.insert(*iid);
    candidates.push_back({issue, *iid});
  }
  return candidates;
}

// Sets up the pass, assesses the candidates one by one and hands over to finish_pass. The setup
// order matters, since several reads depend on fields filled just before them.
Outcome run_gate_pass(const GateArgs& args, RunContext& ctx) {
  // A merging run ends by pushing its metrics: an address it may not push to stops it before it starts.
  if (args.merge) TAVREL_TRY_VOID(check_loop_metrics_push(ctx.env, true));
  const DeliveryMode delivery = TAVREL_TRY(read_delivery_mode(args.delivery, ctx.env));
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  auto policy = TAVREL_TRY(load_gate_policy(ctx.out, ctx.env, ctx.config_dir, project, args.merge,
                                            PortalHost{ctx.services.clock, ctx.services.http}, ctx.services.runner));
  // Names the first three members, and the rest start from their defaults. The policy is moved, so
  // from here on it must be read through pass.
  Pass pass{args, ctx, std::move(policy)};
  pass.project = project;
  pass.delivery = delivery;
  pass.merger_user = gate_merger_user(ctx.env);
  // Needs merger_user, which merging() copies. It runs before the merge requests are listed, so
  // the listing reflects what the watch did.
  if (args.merge) pass.watch = TAVREL_TRY(revert_failed_merges(pass.merging()));
  pass.kill_switch = check_kill_switch(ctx.env);
  pass.authority_ids = read_authority_ids(ctx.env);
  // Must follow the line above, which replaces the whole struct and would wipe this field.
  pass.authority_ids.refill_parents = read_refill_parents(ctx.env);
  const auto& api = pass.policy.gitlab;
  if (auto facts = call_gitlab_project(api, ""); facts && *facts)
    if (auto method = text_member(**facts, "merge_method")) pass.merge_method = *method;
  const auto issues = TAVREL_TRY(list_open_issues_by_label(api, "agent::review"));
  const auto listed = TAVREL_TRY(list_bot_merge_requests(api, pass.policy.bot_user_id, pass.policy.bot_user));
  for (std::string_view vendor : kVendorOrder) {
    const std::string name = "tavrel-reviewer-" + std::string(vendor);
    const json users = TAVREL_TRY(call_gitlab_api(api, "/users", {{"username", name}}));
    // A vendor without such a user is left out of the map, whereas a failed lookup ends the pass.
    if (auto id = find_user_id(users, name)) pass.reviewers[std::string(vendor)] = *id;
  }
  pass.verify_authors = read_verify_status_authors(ctx.out, ctx.env, pass.policy.bot_user_id, pass.local());
  pass.configured_runners = read_trusted_runners(ctx.out, ctx.env, pass.local());

  Accumulator acc;
  // Fills acc.evaluated, which intake_candidates reads next. The other way round, a merge request
  // with a review issue could be taken as an intake first.
  auto candidates = pair_review_candidates(issues, listed, args.mrs, acc.evaluated);
  auto intake = TAVREL_TRY(intake_candidates(pass, acc));
  candidates.insert(candidates.end(), std::make_move_iterator(intake.begin()), std::make_move_iterator(intake.end()));
  for (const auto& candidate : candidates) TAVREL_TRY_VOID(assess_merge_request(pass, acc, candidate));
  return finish_pass(pass, std::move(acc), listed);
}

// Clears the breaker's count for one area, or for all of them when no area is given, without
// assessing or merging anything.
Outcome run_gate_breaker_reset(const GateArgs& args, RunContext& ctx) {
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  // Loads the policy with the merge flag fixed to true, the value a merging pass would use,
  // whatever args.merge says.
  auto policy = TAVREL_TRY(load_gate_policy(ctx.out, ctx.env, ctx.config_dir, project, true,
                                            PortalHost{ctx.services.clock, ctx.services.http}, ctx.services.runner));
  std::string person = "unknown";
  // USER is preferred over LOGNAME, and empty values are passed over. If neither is set, the reset
  // is recorded under "unknown".
  for (const char* name : {"USER", "LOGNAME"})
    if (auto value = ctx.env.get_nonempty(name)) {
      person = std::string(*value);
      break;
    }
  const std::string note = args.note.value_or("");
  const GateMergeContext context{policy.gitlab, args,    policy.automerge,   gate_merger_user(ctx.env),
                                 ctx.env,       ctx.out, ctx.services.clock, ctx.services.runner};
  json noted = TAVREL_TRY(reset_breaker(context, args.area, note, person));
  // Built before noted is moved into the result below, because the count comes from its size.
  const std::string text = fmt::format("breaker reset ({}): {} merge request(s) no longer counted, by {}: {}\n",
                                       args.area.value_or("all areas"), noted.size(), person, note);
  return ctx.out.emit_result({{"breaker_reset", std::move(noted)},
                              {"area", args.area ? json(*args.area) : json(nullptr)},
                              {"note", note},
                              {"by", person}},
                             text);
}

}  // namespace tavrel
