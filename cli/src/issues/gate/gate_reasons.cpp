/*
 * Builds the gate's refusal reasons and renders them for machines and people. A factory stores a
 * kind's payload in shared, generically named slots of GateReason; the sentence and the JSON later
 * read those same slots by kind, so a change to what one slot holds must be made in all three
 * places. Codes come from a table indexed by the enum, except for intake refusals, which carry
 * their own code as text. The last functions work on whole lists of reasons and reduce them to
 * codes, a membership test or one decision word. Nothing here keeps state.
 */
#include "cli/src/issues/gate/gate_reasons.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {
namespace {

using Kind = GateReasonKind;

// Indexed by the numeric value of GateReasonKind, so the order must match the enum exactly:
// kBehindMain is value 7 and "behind_main" is entry 7. A kind added in the middle of one list
// shifts every later code. The 29 entries cover the kinds before kIntake; raising the size without
// adding a string would still compile and yield an empty code.
constexpr std::array<std::string_view, 29> kFixedCodes = {
    "kill_switch",
    "automerge_off",
    "automerge_unknown",
    "no_head",
    "no_changes",
    "pipeline_not_green",
    "no_verify_stamp",
    "behind_main",
    "behind_unknown",
    "author_unknown",
    "missing_review",
    "same_vendor",
    "same_vendor_same_model",
    "same_vendor_not_allowed",
    "other_vendor_was_available",
    "changes_requested",
    "check_not_green",
    "mutants_not_green",
    "out_of_scope",
    "protected_path",
    "protected_needs_lenses",
    "too_large",
    "tier_not_enabled",
    "veto_window",
    "held",
    "merge_commits_in_branch",
    "rebase_conflict",
    "rebase_no_progress",
    "issue_closed",
};

struct IntakeText {
  std::string_view code;
  std::string_view text;
};

// Looked up by code, so the order is free, but a code must be spelled exactly as the caller of
// GateReason::intake spells it. A mismatch is not an error; it only loses the specific sentence.
constexpr IntakeText kIntakeTexts[] = {
    {"intake_off",
     "the incident intake is off (`intake_enabled` is not true in the automerge secret): a person merges this merge "
     "request"},
    {"intake_unknown", "this run has no Vault session, so no incident intake record can be read"},
    {"no_intake", "no incident intake record exists for this merge request"},
    {"intake_unreadable", "the incident intake record could not be read: nothing is assumed"},
    {"intake_malformed",
     "the incident intake record is malformed (a missing or unknown field, a wrong type or an invalid value)"},
    {"intake_rewritten", "the incident intake record was edited after it was written: delete it and write a new one"},
    {"intake_wrong_project", "the incident intake record is for another project"},
    {"intake_wrong_mr",
     "the record, the merge request and its issue do not agree (project, MR, issue, target main, closes the issue, "
     "issue open with an owner:: label)"},
    {"intake_issue_claimed",
     "the issue is in the autonomous loop (agent::working, review or blocked): the loop owns it, not the intake"},
    {"intake_wrong_actor",
     "the merge request's author is not the operator named by the record, is not an active member with Developer "
     "access, or is an agent"},
    {"intake_head_changed",
     "the head of the merge request, or of its pipeline, is not the exact commit the record authorizes"},
    {"intake_path_outside",
     "a changed path (a rename's both sides included) is outside the record's allowed paths or the owner's area"},
    {"intake_path_protected", "the record's allowed paths name a protected or person-only path"},
    {"intake_tier", "the change's tier is above the record's maximum (tier 3 never goes through the intake)"},
    {"intake_expired",
     "the record expired, was issued in the future, or lives longer than the maximum lifetime"},
    {"intake_replayed",
     "the record's id was already used by a gate merge in the last 48 h, or the gate's merge history could not be "
     "read"},
    {"intake_busy",
     "the previous intake merge's main pipeline or deployment has not finished healthy (or its status is unknown)"},
};

// Scans the table for an exact match. A code it does not hold, such as "intake_from_the_future",
// gets the general sentence, while the code itself still reaches the machine output unchanged. The
// returned view points at a literal, so it stays valid.
std::string_view intake_text(std::string_view code) {
  for (const auto& entry : kIntakeTexts)
    if (entry.code == code) return entry.text;
  return "the incident intake refused it";
}

// Keeps the key present with null when there is no value, so a reader can tell "no result" from an
// empty status, which stays "".
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Starts from plain() so that the slots this kind does not use keep their defaults. Equality
// compares every member, so a stray value in an unused slot would make two like reasons differ.
GateReason with_text(Kind kind, std::string text) {
  GateReason reason = GateReason::plain(kind);
  reason.text = std::move(text);
  return reason;
}

}  // namespace

// The kind must be set explicitly, since a default GateReason is already a kHeld. Used directly
// for a kind that has a payload, this would give a sentence with zeros or blanks in it.
GateReason GateReason::plain(GateReasonKind kind) {
  GateReason reason;
  reason.kind = kind;
  return reason;
}
GateReason GateReason::kill_switch(std::string detail) { return with_text(Kind::kKillSwitch, std::move(detail)); }
// No status means that no pipeline ran and selects a different sentence from one that ran and was
// not green.
GateReason GateReason::pipeline_not_green(std::optional<std::string> status) {
  GateReason reason = plain(Kind::kPipelineNotGreen);
  reason.status = std::move(status);
  return reason;
}
GateReason GateReason::no_verify_stamp(std::string text) { return with_text(Kind::kNoVerifyStamp, std::move(text)); }
GateReason GateReason::behind_main(std::uint64_t behind) {
  GateReason reason = plain(Kind::kBehindMain);
  reason.first = behind;
  return reason;
}
// `first` is what the merge request has and `second` what it needs; the sentence prints them in
// that order, as in "1 of 2".
GateReason GateReason::missing_review(std::uint64_t have, std::uint64_t need) {
  GateReason reason = plain(Kind::kMissingReview);
  reason.first = have;
  reason.second = need;
  return reason;
}
// The kind is not checked against the vendor kinds. With another one the vendor would land in a
// text that is read as something else, or not read at all.
GateReason GateReason::of_vendor(GateReasonKind kind, std::string vendor) { return with_text(kind, std::move(vendor)); }
GateReason GateReason::other_vendor_was_available(std::vector<std::string> vendors) {
  GateReason reason = plain(Kind::kOtherVendorWasAvailable);
  reason.vendors = std::move(vendors);
  return reason;
}
GateReason GateReason::check_not_green(std::optional<std::string> status) {
  GateReason reason = plain(Kind::kCheckNotGreen);
  reason.status = std::move(status);
  return reason;
}
// The one factory that fills both `text` and `status`: the job name is needed even when the job
// has no result.
GateReason GateReason::mutants_not_green(std::string job, std::optional<std::string> status) {
  GateReason reason = with_text(Kind::kMutantsNotGreen, std::move(job));
  reason.status = std::move(status);
  return reason;
}
GateReason GateReason::out_of_scope(std::string detail) { return with_text(Kind::kOutOfScope, std::move(detail)); }
GateReason GateReason::of_path(GateReasonKind kind, std::string path) { return with_text(kind, std::move(path)); }
// `limit` is the ordinary bound and `max` the one that applies with both review lenses. The
// numbers are stored as given; nothing here checks that `lines` exceeds either or agrees with the
// breakdown.
GateReason GateReason::too_large(std::uint64_t lines, std::uint64_t limit, std::uint64_t max,
                                 ReviewLineCounts review) {
  GateReason reason = plain(Kind::kTooLarge);
  reason.first = lines;
  reason.second = limit;
  reason.third = max;
  reason.review = review;
  return reason;
}
GateReason GateReason::tier_not_enabled(std::uint8_t tier) {
  GateReason reason = plain(Kind::kTierNotEnabled);
  reason.first = tier;
  return reason;
}
// An empty `left_seconds` means the start of the window is not known, while 0 means known with
// nothing left. The remaining time takes part in equality, so the same window seen a second later
// is a different reason to reasons_contain.
GateReason GateReason::veto_window(std::uint64_t hours, std::optional<std::uint64_t> left_seconds) {
  GateReason reason = plain(Kind::kVetoWindow);
  reason.first = hours;
  reason.left_seconds = left_seconds;
  return reason;
}
GateReason GateReason::rebase_conflict(std::string error) { return with_text(Kind::kRebaseConflict, std::move(error)); }
GateReason GateReason::issue_closed(std::uint64_t issue) {
  GateReason reason = plain(Kind::kIssueClosed);
  reason.first = issue;
  return reason;
}
// The code goes into `text` unchecked, and gate_reason_code returns it as it stands.
GateReason GateReason::intake(std::string code) { return with_text(Kind::kIntake, std::move(code)); }

std::string gate_reason_code(const GateReason& reason) {
  // Must come before the table lookup: kIntake has the value 29, one past the last index, so at()
  // would throw.
  if (reason.kind == Kind::kIntake) return reason.text;
  return std::string(kFixedCodes.at(static_cast<std::size_t>(reason.kind)));
}

// Prints the raw counts, before tests and docs are cut to a quarter, so the figures need not add
// up to the total beside them. With 1100 production, 200 tests and 200 docs the weighted sum is
// 1100 + 50 + 50 = 1200.
std::string review_breakdown_text(const ReviewLineCounts& review) {
  return fmt::format("{} production, {} tests, {} docs (the last two count a quarter), {} moved, {} deleted",
                     review.production, review.tests, review.docs, review.moved, review.deleted);
}

nlohmann::json review_breakdown_json(const ReviewLineCounts& review) {
  return {{"production", review.production}, {"tests", review.tests}, {"docs", review.docs},
          {"moved", review.moved}, {"deleted", review.deleted}};
}

std::string describe_gate_reasons(const GateReason& r) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind that lacks its sentence.
  switch (r.kind) {
    case Kind::kKillSwitch: return fmt::format("the kill switch is on ({})", r.text);
    case Kind::kAutomergeOff: return "automatic merging is switched off (Vault kv automerge)";
    case Kind::kAutomergeUnknown: return "automatic merging is unknown: no Vault session in this run";
    case Kind::kNoHead: return "GitLab gave no head commit for the merge request";
    case Kind::kNoChanges: return "the merge request changes no file";
    case Kind::kPipelineNotGreen:
      // The empty case has to be handled first, because reading an empty optional is undefined
      // behaviour. The check, mutants and veto cases follow the same pattern.
      if (!r.status) return "no pipeline ran on the head commit";
      return fmt::format("the pipeline on the head commit is not green ({})", *r.status);
    // The stored text is the entire sentence, so an empty one would leave the reason with no
    // explanation.
    case Kind::kNoVerifyStamp: return r.text;
    case Kind::kBehindMain: return fmt::format("the branch is {} commit(s) behind main: rebase it", r.first);
    case Kind::kBehindUnknown: return "GitLab did not say how far the branch is behind main";
    case Kind::kAuthorUnknown:
      return "the author's provider could not be established from trusted claim history (missing, edited, "
             "ambiguous, gateway-routed, or an agent kind with unknown provider)";
    case Kind::kMissingReview:
      return fmt::format("{} of {} required approval(s) from reviewers of other vendors on the head commit", r.first,
                         r.second);
    case Kind::kSameVendor: return fmt::format("a reviewer of the author's own vendor ({}) does not count", r.text);
    case Kind::kSameVendorSameModel:
      return fmt::format(
          "a {} reviewer's verdict does not count: its model is unknown, `default` or the author's (same-vendor "
          "review needs another model)",
          r.text);
    case Kind::kSameVendorNotAllowed:
      return fmt::format(
          "a {} reviewer's verdict does not count: its line does not say that no other vendor was available", r.text);
    case Kind::kOtherVendorWasAvailable:
      return fmt::format(
          "a reviewer of another vendor ({}) was available when the review was asked: verdicts of the author's own "
          "vendor do not count",
          join_texts(r.vendors, ", "));
    case Kind::kChangesRequested: return fmt::format("the {} reviewer asked for changes on the head commit", r.text);
    case Kind::kCheckNotGreen:
      if (!r.status) return "the head pipeline has no `check` job result";
      return fmt::format("the `check` job of the head pipeline is not green ({})", *r.status);
    case Kind::kMutantsNotGreen:
      // markdown_code picks a fence that survives backticks in the job name and flattens newlines:
      // "a`b" followed by a line "/close" becomes one code span, `` a`b /close ``, instead of
      // starting a line of its own.
      if (!r.status)
        return fmt::format(
            "the change has code covered by mutation testing and the head pipeline has no {} job result",
            markdown_code(r.text));
      return fmt::format("the {} job of the head pipeline is not green ({})", markdown_code(r.text), *r.status);
    case Kind::kOutOfScope: return fmt::format("the scope verifier: {}", r.text);
    case Kind::kProtectedPath:
      return fmt::format(
          "{} is a person-only path (secrets, identity, network, permissions, targets): a person merges it", r.text);
    case Kind::kProtectedNeedsLenses:
      return fmt::format(
          "{} is a protected path: it merges after the veto window only with both review lenses (general and "
          "security-scope) approving the head, otherwise a person merges it",
          r.text);
    case Kind::kTooLarge:
      // Above the maximum, the lenses cannot help, so the sentence does not mention them: 1200
      // against 1000 ends here. 600 against a limit of 400 goes on to the next one, and so does
      // exactly 1000.
      if (r.third < r.first)
        return fmt::format("{} review lines, over the maximum of {} ({})", r.first, r.third,
                           review_breakdown_text(r.review));
      return fmt::format(
          "{} review lines, over the limit of {} (up to {} with both review lenses approving the head and green "
          "checks; {})",
          r.first, r.second, r.third, review_breakdown_text(r.review));
    case Kind::kTierNotEnabled: return fmt::format("tier {} is not enabled for automatic merging yet", r.first);
    case Kind::kVetoWindow:
      if (!r.left_seconds)
        return fmt::format(
            "waiting for the {} h veto window: the head's last approval or pipeline end is not known yet", r.first);
      return fmt::format(
          "waiting for the {} h veto window ({} left); `agent::hold` on the issue or the merge request stops it",
          r.first, format_claim_age(*r.left_seconds));
    case Kind::kHeld: return "`agent::hold` is on the issue or the merge request: a person stops it";
    case Kind::kMergeCommitsInBranch: return "the branch contains merge commits, so the gate cannot rebase it";
    case Kind::kRebaseConflict: return fmt::format("the rebase onto main conflicted ({})", r.text);
    case Kind::kRebaseNoProgress:
      return "the gate already asked GitLab to rebase this head and it did not move: a person rebases it or looks at "
             "GitLab's rebase";
    case Kind::kIssueClosed:
      return fmt::format(
          "its issue #{} is closed, so the gate never merges it: a person closes the merge request or reopens the "
          "issue",
          r.first);
    case Kind::kIntake: return std::string(intake_text(r.text));
  }
  // Reached only when `kind` holds a value outside the enumerators, for example through a cast.
  return "the gate does not merge it";
}

// Every object has `code` and `text`; the switch adds the kind's own keys, reading the slots its
// factory filled. Key names are the contract with whoever parses the report, so renaming one is a
// breaking change.
nlohmann::json gate_reason_json(const GateReason& r) {
  nlohmann::json out = {{"code", gate_reason_code(r)}, {"text", describe_gate_reasons(r)}};
  switch (r.kind) {
    case Kind::kPipelineNotGreen:
    case Kind::kCheckNotGreen: out["status"] = optional_text(r.status); break;
    case Kind::kBehindMain: out["behind"] = r.first; break;
    case Kind::kMissingReview:
      out["have"] = r.first;
      out["need"] = r.second;
      break;
    case Kind::kSameVendor:
    case Kind::kSameVendorSameModel:
    case Kind::kSameVendorNotAllowed:
    case Kind::kChangesRequested: out["vendor"] = r.text; break;
    case Kind::kOtherVendorWasAvailable: out["vendors"] = r.vendors; break;
    case Kind::kMutantsNotGreen:
      // The raw job name, unlike the Markdown form in `text`, so that it can be compared with the
      // name in the pipeline.
      out["job"] = r.text;
      out["status"] = optional_text(r.status);
      break;
    case Kind::kProtectedPath:
    case Kind::kProtectedNeedsLenses: out["path"] = r.text; break;
    case Kind::kTooLarge:
      out["lines"] = r.first;
      out["limit"] = r.second;
      out["max"] = r.third;
      out["review"] = review_breakdown_json(r.review);
      break;
    case Kind::kTierNotEnabled: out["tier"] = r.first; break;
    case Kind::kVetoWindow:
      out["hours"] = r.first;
      out["left_seconds"] = r.left_seconds ? nlohmann::json(*r.left_seconds) : nlohmann::json(nullptr);
      break;
    case Kind::kRebaseConflict: out["error"] = r.text; break;
    case Kind::kIssueClosed: out["issue"] = r.first; break;
    // Kinds with nothing to add end here, and so do the kill switch, verify stamp and scope
    // reasons, whose detail appears only inside `text`. Because of this default, a new kind with a
    // payload raises no compiler warning here.
    default: break;
  }
  return out;
}

// One code per reason, duplicates included, so positions match those in `reasons`.
std::vector<std::string> reason_code_texts(const std::vector<GateReason>& reasons) {
  std::vector<std::string> codes;
  codes.reserve(reasons.size());
  for (const auto& reason : reasons) codes.push_back(gate_reason_code(reason));
  return codes;
}

// Compares the whole payload: behind_main(3) is not found in a list that holds behind_main(2). To
// look for a rule whatever its numbers, compare kinds instead.
bool reasons_contain(const GateReason& reason, const std::vector<GateReason>& reasons) {
  for (const auto& other : reasons)
    if (other == reason) return true;
  return false;
}

// `eligible` wins without a look at the reasons. Otherwise a single reason other than a hold or
// the veto window decides for "needs_human", wherever it stands in the list.
std::string_view gate_decision_word(bool eligible, const std::vector<GateReason>& reasons) {
  if (eligible) return "eligible";
  bool held = false;
  for (const auto& reason : reasons) {
    // A hold is only noted, not returned at once, since a later reason may still need a person:
    // {held, behind_main} must give "needs_human", not "held".
    if (reason.kind == Kind::kHeld)
      held = true;
    else if (reason.kind != Kind::kVetoWindow)
      return "needs_human";
  }
  return held ? "held" : "veto_window";
}

}  // namespace tavrel
