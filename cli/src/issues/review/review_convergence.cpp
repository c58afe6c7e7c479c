/*
 * Turns the notes and journal of one merge request head into a single next step: approved, back to
 * the author, blocked, wait, start reviewers, or prompt one of them. `converge_reviews` fills a
 * `ReviewRound` in stages (journal replay, notes, reviewer accounts, votes, tier, tally), and the
 * helpers read from it, so a stage must be complete before a helper that needs it runs. Decisions
 * go from final to tentative: approval, then change requests, then missing, malformed and silent
 * reviewers. Events for lost and re-asked reviewers are returned with the outcome, not written
 * here.
 */
#include "cli/src/issues/review/review_convergence.hpp"

#include <algorithm>
#include <tuple>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_prompt.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_delivery/self_heal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Joined with a vendor name it gives the GitLab username of that vendor's reviewer account.
constexpr std::string_view kReviewerUserPrefix = "tavrel-reviewer-";

// A start that did not record the field agrees with any value, so a sparse journal line can still
// be matched to its slot.
bool start_agrees(const std::optional<std::string>& recorded, std::string_view value) {
  return !recorded || *recorded == value;
}

// A verdict without a lens is written as "?", and `converge_reviews` compares that text like any
// lens name when it looks for lenses that already had their fix pass.
std::string lens_text(const std::optional<Lens>& lens) { return lens ? std::string(lens_name(*lens)) : "?"; }

// Brings reviewer-written paths and GitLab's paths to one form: " ././src/a.cpp" becomes
// "src/a.cpp". Only leading "./" parts go; one in the middle of a path stays.
std::string normalized_path(std::string_view path) {
  path = trim_ascii_space(path);
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

ReviewerIdentity identity_of(const ReviewRound& round, const ReviewerSlot& slot, const std::optional<ReviewRun>& start) {
  return ReviewerIdentity{round.project, round.iid, round.head, reviewer_agent_name(round, slot, start), slot};
}

// The paths of the merge request's changed files, both sides of a rename; none when the changes
// cannot be read.
std::optional<std::vector<std::string>> read_changed_paths(const GitLabApi& api, std::uint64_t mr_iid) {
  auto answer = get_gitlab_project_list(api, "/merge_requests/" + std::to_string(mr_iid) + "/changes");
  if (!answer) return std::nullopt;
  return changed_paths(*answer);
}

}  // namespace

// Walks the starts from the back, so a restarted reviewer is represented by its last start. Head
// and label must match exactly, while kind, model and lens are compared only where the start
// recorded them.
std::optional<ReviewRun> latest_slot_start(const ReviewRound& round, const ReviewerSlot& slot) {
  for (auto it = round.starts.rbegin(); it != round.starts.rend(); ++it)
    if (it->sha == round.head && it->label == slot.label && start_agrees(it->kind, slot.kind) &&
        start_agrees(it->model, slot.model.name) && start_agrees(it->lens, lens_name(slot.lens)))
      return *it;
  return std::nullopt;
}

// The name recorded at the start comes first, because herdr and the journal know the run by that
// name; the derived one serves slots that have no start or whose start lacks a name.
std::string reviewer_agent_name(const ReviewRound& round, const ReviewerSlot& slot, const std::optional<ReviewRun>& start) {
  if (start && start->agent_name) return *start->agent_name;
  return reviewer_agent_label(round.project, round.iid, slot.label);
}

// Sorts out which slots need a reviewer started: those with no start on this head, and those
// started without a vote whose agent herdr no longer lists. Only the second kind can produce a
// "review_lost" event.
LostReviewers find_lost_reviewers(const ReviewRound& round, const std::vector<ReviewerSlot>& slots,
                                  const HerdrAgentList& herdr_list) {
  std::vector<std::optional<ReviewRun>> starts;
  // Finding the starts first lets herdr be asked at most once, and not at all when each started
  // slot has its vote.
  bool any_candidate = false;
  for (const ReviewerSlot& slot : slots) {
    starts.push_back(latest_slot_start(round, slot));
    any_candidate = any_candidate || (starts.back() && !slot_has_vote(slot, round.votes));
  }
  const std::optional<json> listing = any_candidate && herdr_list ? herdr_list() : std::nullopt;
  LostReviewers out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const ReviewerSlot& slot = slots[i];
    if (!starts[i]) {
      out.to_start.push_back(slot);
      continue;
    }
    // Without a listing an agent's absence cannot be shown, so the slot is neither reported lost
    // nor started again.
    if (slot_has_vote(slot, round.votes) || !listing) continue;
    const std::string agent = reviewer_agent_name(round, slot, starts[i]);
    if (!collect_matching_objects(*listing, name_predicate(agent)).empty()) continue;
    // An agent whose closing was journaled is gone on purpose. Its slot is started again without a
    // "review_lost" event, so `converge_without_lost_reviewer` does not count it as lost.
    const bool closed = std::ranges::any_of(round.journal, [&](const json& event) {
      return event_text_is(event, "event", "review_closed") && event_text_is(event, "project", round.project) &&
             event_count(event, "iid") == round.iid && event_text_is(event, "sha", round.head) &&
             event_text_is(event, "agent_name", agent);
    });
    if (!closed)
      out.events.push_back(json{{"event", "review_lost"},
                                {"project", round.project},
                                {"iid", round.iid},
                                {"round", round.rounds + 1},
                                {"sha", round.head},
                                {"agent_name", agent},
                                {"model", slot.model.name},
                                {"lens", lens_name(slot.lens)}});
    out.to_start.push_back(slot);
  }
  return out;
}

// Names that are not a lens are dropped without an error: "security-scope, foo" gives one lens. An
// empty text gives an empty list.
std::vector<Lens> parse_lens_list(std::string_view text) {
  std::vector<Lens> out;
  for (const std::string_view part : split_at(text, ','))
    if (const auto lens = parse_lens(trim_ascii_space(part))) out.push_back(*lens);
  return out;
}

// Lets a round converge although a reviewer was lost, provided its lens is on the allow-failure
// list. No counted vote may ask for changes, each slot outside the list must have voted, and
// enough approvals must count. The result is the newest counted approval.
std::optional<ReviewVerdict> converge_without_lost_reviewer(const ReviewRound& round, const Env& env,
                                                            const std::vector<ReviewerSlot>& slots,
                                                            const std::vector<json>& lost) {
  // An unset variable gives an empty list, which turns this way of converging off.
  const std::vector<Lens> tolerated = parse_lens_list(env.get("TAVREL_DISPATCH_REVIEW_ALLOW_FAILURE").value_or(""));
  if (tolerated.empty() || slots.empty() || lost.empty()) return std::nullopt;
  const auto is_tolerated = [&](const ReviewerSlot& slot) { return std::ranges::find(tolerated, slot.lens) != tolerated.end(); };
  for (const ReviewerSlot& slot : slots) {
    if (!is_tolerated(slot) || slot_has_vote(slot, round.votes)) continue;
    // The event is tied to its slot by lens and model together, as two slots may share one of
    // them.
    const bool was_lost = std::ranges::any_of(lost, [&](const json& event) {
      return event_text_is(event, "lens", lens_name(slot.lens)) && event_text_is(event, "model", slot.model.name);
    });
    if (!was_lost) continue;
    if (!round.tally.changes.empty()) return std::nullopt;
    std::size_t others = 0;
    for (const ReviewerSlot& other : slots) {
      if (is_tolerated(other)) continue;
      if (!slot_has_vote(other, round.votes)) return std::nullopt;
      ++others;
    }
    // The requirement shrinks to the slots still expected to answer but never below one. With two
    // approvals required and one other slot, min(1, 2) gives 1; with no other slot, max(1, 0)
    // still asks for one approval.
    const std::size_t needed = std::max<std::size_t>(1, std::min<std::size_t>(others, round.required_approvals));
    if (round.tally.approvals.size() < needed) return std::nullopt;
    return newest_tallied_verdict(round.pairs, round.tally.approvals);
  }
  return std::nullopt;
}

// Collects the findings the author still has to deal with, in the order of the verdicts. Dropped
// are those on files the merge request does not change, those without a description, those the
// same verdict lists as refuted, and repeats.
std::vector<kit::Finding> unresolved_findings(const std::vector<ReviewVerdict>& changes,
                                              const std::optional<std::vector<std::string>>& paths) {
  std::vector<kit::Finding> out;
  std::vector<std::tuple<std::string, std::optional<std::uint64_t>, std::string>> seen;
  for (const ReviewVerdict& verdict : changes)
    for (const kit::Finding& finding : verdict.findings) {
      const std::string path = normalized_path(finding.path);
      // When the changed paths could not be read this filter is off, so a failed request cannot
      // hide a finding.
      if (paths && std::ranges::none_of(*paths, [&](const std::string& p) { return normalized_path(p) == path; })) continue;
      const std::string description(trim_ascii_space(finding.description));
      if (description.empty() || std::ranges::find(verdict.refuted, finding.id) != verdict.refuted.end()) continue;
      // The id is left out of the key, so two reviewers reporting the same text at the same place
      // under different ids give one finding, the first. The normalized path makes "./a" and "a"
      // equal here, while the finding itself is kept as written.
      auto key = std::make_tuple(path, finding.line, description);
      if (std::ranges::find(seen, key) != seen.end()) continue;
      seen.push_back(std::move(key));
      out.push_back(finding);
    }
  return out;
}

// The riskiest path sets the tier, and a dependency change adds one up to 3: tier 1 becomes 2, and
// tier 3 stays 3. No paths at all give tier 0.
std::uint8_t change_tier(const std::vector<std::string>& paths, bool dependency_change) {
  std::uint8_t tier = 0;
  for (const std::string& path : paths) tier = std::max(tier, classify_repo_path(path).tier);
  if (dependency_change) tier = static_cast<std::uint8_t>(std::min(3, tier + 1));
  return tier;
}

// Leaves out the account of the author's own vendor, so a vendor does not approve its own work. An
// author kind without a known vendor excludes nobody. The ids are sorted because the map is
// ordered by vendor name.
std::vector<std::uint64_t> trusted_reviewer_ids(const std::map<std::string, std::uint64_t>& identities,
                                                std::string_view author_kind) {
  const auto author = resolve_agent_vendor(author_kind);
  std::vector<std::uint64_t> ids;
  for (const auto& [vendor, id] : identities)
    if (!author || vendor != *author) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

// Finds the first malformed change request that can be tied to a slot still without a vote, and
// builds the prompt and its journal event. At most one prompt comes out of a call; another
// malformed note has to wait for a later one.
std::optional<ReviewerPrompt> reprompt_malformed_reviews(const ReviewRound& round, const std::vector<ReviewVerdict>& malformed) {
  for (const ReviewVerdict& verdict : malformed) {
    // Without both lens and model the note cannot be matched to a slot.
    if (!verdict.lens || !verdict.model) continue;
    for (const ReviewerSlot& slot : round.slots) {
      if (slot.lens != *verdict.lens || slot.model.name != *verdict.model || slot_has_vote(slot, round.votes)) continue;
      const auto start = latest_slot_start(round, slot);
      const ReviewerIdentity reviewer = identity_of(round, slot, start);
      // With no run in the journal there is no reviewer to send the prompt to.
      if (!latest_reviewer_run(round.journal, reviewer)) continue;
      const std::string lens(lens_name(slot.lens));
      // The limit of one request holds per head, agent and lens. The generation is not compared,
      // so a reviewer started again under the same name is not asked a second time for that head.
      const bool asked = std::ranges::any_of(round.journal, [&](const json& event) {
        return event_text_is(event, "event", "review_reprompt") && event_text_is(event, "project", round.project) &&
               event_count(event, "iid") == round.iid && event_text_is(event, "sha", round.head) &&
               event_text_is(event, "agent_name", reviewer.agent_name) && event_text_is(event, "lens", lens);
      });
      if (asked) continue;
      const std::string reason = verdict.findings_error.value_or("");
      const std::string tail = reviewer_verdict_tail(slot.model.name, slot.lens, round.vendors);
      const std::uint64_t generation = count_review_starts(round.journal, reviewer);
      // The marker is made from this text. It includes the generation, so the text differs once
      // the reviewer has been started again.
      const std::string body = join_texts({round.project, std::to_string(round.iid), round.head, reviewer.agent_name,
                                           slot.kind, slot.model.name, lens, std::to_string(generation)},
                                          "\n");
      json event{{"event", "review_reprompt"}, {"project", round.project}, {"iid", round.iid},
                 {"sha", round.head},          {"agent_name", reviewer.agent_name}, {"lens", lens},
                 {"model", slot.model.name},   {"reason", reason},                {"generation", generation},
                 {"marker", follow_up_marker("review-reprompt", body)}};
      return ReviewerPrompt{
          reviewer.agent_name,
          "Your CHANGES note on " + markdown_code(round.head) + " is malformed (" + reason +
              "). Post ONE corrected merge request note whose first line is exactly " +
              markdown_code("REVIEW " + round.head + " CHANGES" + tail) +
              ", then one line `FINDING {\"id\":..,\"path\":..,\"line\":..,\"description\":..,\"fix\":..}` per blocking "
              "finding: exactly those fields (`line` optional), every `fix` non-empty, no other field. If you have no "
              "blocking finding, post " + markdown_code("REVIEW " + round.head + " APPROVE" + tail) +
              " instead. This is asked once: a note that is still malformed counts as no vote.",
          "the " + lens + " review's CHANGES note is malformed (" + reason +
              "): the reviewer was asked once for a corrected note, else it counts as no vote",
          std::move(event)};
    }
  }
  return std::nullopt;
}

// Decides what to do once the reviewers are started and no approval or change request settled the
// round. Slots are taken in order, and the first silent one that needs a nudge, a continuation or
// a stall step ends the search, so one call yields one action.
ReviewOutcome round_outcome(const ReviewRound& round, const Env& env, std::int64_t now, const HerdrAgentLookup& herdr) {
  std::optional<std::string> overdue_line;
  bool any_silent = false;
  for (const ReviewerSlot& slot : round.slots) {
    if (slot_has_vote(slot, round.votes)) continue;
    any_silent = true;
    const ReviewerIdentity reviewer = identity_of(round, slot, latest_slot_start(round, slot));
    // A start without its tab, round or time has no run to nudge or continue, but the overdue
    // watch needs only the start's time: such a reviewer is still observed and escalated.
    if (auto nudge = nudge_idle_reviewer(round.journal, reviewer, round.vendors, now, herdr)) return std::move(*nudge);
    // A reservation is returned to be acted on and a text means waiting on this reviewer; both end
    // the loop. Any other answer falls through to the overdue watch.
    auto continuation = reserve_reviewer_continuation(env, round.journal, reviewer, now, herdr);
    if (auto* reservation = std::get_if<ContinuationReservation>(&continuation)) return std::move(*reservation);
    if (auto* line = std::get_if<std::string>(&continuation)) return ReviewWaiting{std::move(*line)};
    auto overdue = watch_overdue_reviewer(env, round.journal, reviewer, now, herdr);
    if (auto* step = std::get_if<StallStep>(&overdue)) return std::move(*step);
    // An overdue text is only remembered, unlike a continuation text, so that a later slot can
    // still get its step. The first one is kept for the waiting message.
    if (auto* line = std::get_if<std::string>(&overdue); line && !overdue_line) overdue_line = std::move(*line);
  }
  if (any_silent) {
    std::string message = waiting_for_verdicts_message(round.slots, round.votes, round.head, round.rounds + 1);
    if (overdue_line) message += "; " + *overdue_line;
    return ReviewWaiting{std::move(message)};
  }
  // Reached when no slot is silent, so waiting longer would bring no new vote. With one counted
  // approval at tier 2 the message begins "1 of 2 required approval(s) count at tier 2".
  const auto uncounted = describe_uncounted_votes(round.tally.not_counted);
  return ReviewBlocked{std::to_string(round.tally.approvals.size()) + " of " + std::to_string(round.required_approvals) +
                       " required approval(s) count at tier " + std::to_string(round.tier) +
                       ", and every reviewer answered" +
                       (uncounted.empty() ? std::string() : "; not counted: " + join_texts(uncounted, ", "))};
}

// Returns the GitLab user id of each vendor's reviewer account, asking the server only until one
// full lookup has succeeded. An error leaves the cache empty, so the next call tries again.
std::expected<std::map<std::string, std::uint64_t>, CommandError> lookup_gitlab_user(const GitLabApi& api,
                                                                                     ReviewerIdentityCache& cache) {
  {
    // The guard ends with this block, before any request is sent. Two callers may therefore both
    // find the cache empty and both ask, and each then stores its own complete map.
    std::lock_guard guard(cache.lock);
    if (cache.identities) return *cache.identities;
  }
  // Asked outside the lock: a slow GitLab must not hold up the other issues of the pass.
  std::map<std::string, std::uint64_t> identities;
  for (const std::string_view vendor : kVendorOrder) {
    const std::string username = std::string(kReviewerUserPrefix) + std::string(vendor);
    auto users = call_gitlab_api(api, "/users", {{"username", username}});
    if (!users) return std::unexpected(users.error());
    // An answer that is no array, or one without the user, leaves the vendor out of the map
    // without failing the lookup. That absence is cached too.
    if (!users->is_array()) continue;
    // The username is compared again here, so an account that merely came back from the search is
    // not taken for the reviewer.
    for (const json& user : *users)
      if (event_text_is(user, "username", username))
        if (const auto id = event_count(user, "id")) {
          identities.emplace(vendor, *id);
          break;
        }
  }
  std::lock_guard guard(cache.lock);
  cache.identities = identities;
  return identities;
}

// Returns at the first step that settles the round. A failed read of the notes, the reviewer
// accounts or, where the tier needs them, the changes is returned as the error and not taken for
// an empty answer.
ReviewOutcome converge_reviews(const ConvergeInput& input) {
  const IssueRunState state = replay_issue_run_state(input.journal, input.project, input.iid);
  ReviewRound round;
  round.project = input.project;
  round.iid = input.iid;
  round.head = input.head;
  round.journal = input.journal;
  round.starts = state.review_runs;
  round.rounds = state.rounds;
  round.heads_sent_back = state.fix_shas;
  round.lenses_fixed = state.lenses;

  auto notes = get_gitlab_project_array(input.api, "/merge_requests/" + std::to_string(input.mr_iid) + "/notes",
                                        {{"per_page", "100"}, {"sort", "desc"}, {"order_by", "created_at"}});
  if (!notes) return notes.error();
  round.notes.assign(notes->begin(), notes->end());

  auto identities = lookup_gitlab_user(input.api, input.identities);
  if (!identities) return identities.error();
  // Under this policy the author's vendor may review as well, so no account is left out, and the
  // tally is told so through the same flag.
  const bool same_vendor = input.pass.reviewer_policy == kPolicySameVendorOtherModel;
  std::vector<std::uint64_t> trusted_ids;
  for (const auto& [vendor, id] : *identities) trusted_ids.push_back(id);
  if (!same_vendor) trusted_ids = trusted_reviewer_ids(*identities, input.author_kind);
  for (const auto& [vendor, id] : *identities)
    if (std::ranges::find(trusted_ids, id) != trusted_ids.end()) round.trusted.emplace_back(vendor, id);

  // Verdicts are collected one account at a time because that is how each vote learns its vendor.
  // `votes` and `pairs` are filled together and hold the same votes in the same order.
  for (const auto& [vendor, id] : round.trusted)
    for (ReviewVerdict& verdict : collect_review_verdicts(round.notes, {id}, round.head)) {
      ReviewVote vote = vote_of_verdict(verdict, vendor);
      round.votes.push_back(vote);
      round.pairs.push_back(VotedVerdict{std::move(vote), std::move(verdict)});
    }

  // Under this policy and without routes the tier is fixed at 0 with one approval, which saves the
  // request for the changes.
  if (input.pass.reviewer_policy == kPolicyTierZeroOnly && !input.has_routes) {
    round.tier = 0;
    round.required_approvals = 1;
  } else {
    auto changes = get_gitlab_project_list(input.api, "/merge_requests/" + std::to_string(input.mr_iid) + "/changes");
    if (!changes) return changes.error();
    // The path a rename leaves counts as the gate counts it: moving a file out of a tier-3 place
    // is a tier-3 change.
    const std::vector<std::string> paths = changed_paths(*changes);
    round.tier = change_tier(paths, std::ranges::any_of(paths, [](const std::string& p) { return is_dependency_manifest(p); }));
    // A label can raise the computed tier but not lower it: label 3 on tier 1 gives 3, while label
    // 0 on tier 2 leaves 2.
    if (const auto label = read_tier_label(input.labels); label && *label > round.tier) round.tier = static_cast<std::uint8_t>(*label);
    // Comes after the label on purpose of order: it sets the tier to 0 whatever paths and label
    // said, and the next line then asks for one approval instead of two.
    if (input.alpha_no_review) round.tier = 0;
    round.required_approvals = round.tier >= 1 ? 2 : 1;
  }

  const auto author_vendor = resolve_agent_vendor(input.author_kind);
  round.tally = tally_votes(round.votes, author_vendor ? std::optional<std::string>(*author_vendor) : std::nullopt,
                            state.model, same_vendor);
  const TalliedRound tallied{round.pairs, round.tally, round.required_approvals};
  // Tested first, so a round that has its approval is not held up by questions, lost reviewers or
  // prompts.
  if (auto approval = converged_approval(tallied)) return ReviewConverged{std::move(*approval)};
  // From here on an outcome may ask, prompt or start someone, so a caller that wants only the
  // approval leaves now.
  if (input.stop_before_follow_ups) return ReviewNothing{};

  const std::vector<ReviewVerdict> change_requests = changes_verdicts(tallied);
  std::vector<RoundReviewerRun> runs;
  for (const ReviewRun& start : round.starts)
    runs.push_back(RoundReviewerRun{start.model, start.lens ? parse_lens(*start.lens) : std::nullopt, start.agent_name});
  const RebuttalRound rebuttals{round.project, round.iid, round.head, input.author_user_id, round.notes, round.journal, runs};
  // Open rebuttals are put to the reviewers before the change requests count against the author,
  // since an answer may withdraw a finding.
  if (auto question = ask_about_rebuttals(rebuttals, change_requests)) return std::move(*question);

  if (auto newest = newest_tallied_verdict(round.pairs, round.tally.changes)) {
    // This head already had its fix pass, and only a new push can change the verdict. Without this
    // check each call would send the same head back again.
    if (std::ranges::find(round.heads_sent_back, round.head) != round.heads_sent_back.end())
      return ReviewWaiting{"changes requested on " + short_head(round.head) + " (round " + std::to_string(round.rounds) +
                           "): waiting for the author's push"};
    // With --max-rounds 3 and three rounds behind it, the next would be round 4 and the merge
    // request is blocked; with two behind it, round 3 may still run.
    const std::uint32_t next = round.rounds + 1;
    const auto findings = unresolved_findings(change_requests, read_changed_paths(input.api, input.mr_iid));
    if (next > input.max_rounds)
      return ReviewBlocked{"the review did not converge: changes were still requested in round " + std::to_string(next) +
                           ", past --max-rounds " + std::to_string(input.max_rounds)};
    std::vector<std::string> lenses;
    for (const ReviewVerdict& verdict : change_requests) lenses.push_back(lens_text(verdict.lens));
    // A lens gets one fix pass over the life of the issue, not one per head. The first lens that
    // asks again on a new head blocks the round.
    for (const std::string& lens : lenses) {
      if (std::ranges::find(round.lenses_fixed, lens) == round.lenses_fixed.end()) continue;
      std::vector<std::string> ids;
      // Only ids of findings that survived the filtering are named, so refuted ones and those on
      // unchanged files do not appear in the message.
      for (const ReviewVerdict& verdict : change_requests)
        for (const kit::Finding& finding : verdict.findings)
          if (std::ranges::find(findings, finding) != findings.end()) ids.push_back(finding.id);
      return ReviewBlocked{"the " + lens + " review asked for changes again after the one fix pass it gets (head " +
                           short_head(round.head) +
                           "); unresolved findings: " + (ids.empty() ? "none listed (see the review note)" : join_texts(ids, ", "))};
    }
    return ReviewFixPass{std::move(*newest), findings, lenses, next};
  }

  // Slots are planned only now, when no counted change request is open, because the steps above
  // need votes but no slots.
  SlotRoundContext slot_round{input.env, input.author_kind, state.model, round.tier, input.labels,
                              round.required_approvals, state.reviewer_kind, input.check_vendor_sessions};
  auto plan = plan_reviewer_slots(input.pass, slot_round);
  if (!plan) {
    // A refusal of the waiting kind may pass by itself and is tried again later; any other blocks
    // the round.
    if (plan.error().kind == PlanRefusal::Kind::kWaiting) return ReviewWaiting{plan.error().text};
    return ReviewBlocked{plan.error().text};
  }
  round.slots = plan->slots;
  round.vendors = plan->vendors;

  LostReviewers lost = find_lost_reviewers(round, round.slots, input.herdr_list);
  // Has to come before the restart below, otherwise a reviewer whose loss is tolerated would be
  // started again instead of the round converging.
  if (auto approval = converge_without_lost_reviewer(round, input.env, round.slots, lost.events))
    return ReviewConverged{std::move(*approval)};
  if (!lost.to_start.empty()) {
    std::vector<json> fresh;
    // Keeps a loss from being journaled twice when an earlier pass already recorded it. The round
    // number is not part of the comparison. The slots are started either way, even when no event
    // is new.
    for (json& event : lost.events) {
      const bool journaled = std::ranges::any_of(round.journal, [&](const json& line) {
        const auto same = [&](const char* key) {
          const json* value = records::member_at(line, key);
          return value && *value == event[key];
        };
        return event_text_is(line, "project", round.project) && event_count(line, "iid") == round.iid && same("event") &&
               same("agent_name") && same("sha") && same("model") && same("lens");
      });
      if (!journaled) fresh.push_back(std::move(event));
    }
    return ReviewNextRound{lost.to_start, round.vendors, std::move(fresh), round.rounds + 1};
  }
  // Malformed notes are looked for only among the accounts whose votes may count, so nobody else's
  // note can set off a prompt.
  if (auto prompt = reprompt_malformed_reviews(round, collect_malformed_review_verdicts(round.notes, trusted_ids, round.head)))
    return std::move(*prompt);
  return round_outcome(round, input.env, input.now, input.herdr);
}

}  // namespace tavrel
