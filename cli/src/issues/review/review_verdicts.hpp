#pragma once
// The reviewers' verdicts on a merge request head and their count: the one reading of REVIEW
// notes (verdict line, settings, FINDING lines, newest note per reviewer slot), the reviewers'
// REBUTTAL-ANSWER notes that take refuted findings out of a CHANGES verdict, the agent kinds'
// vendors, and the tally that sorts the votes into approvals, change requests and votes that do
// not count. The merge gate, the reconciliation and convergence all read verdicts here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/src/kit/findings.hpp"

namespace tavrel {

// ---- rebuttal answers ----

enum class AnswerOutcome { kConfirmed, kRefuted, kSuperseded };

/// A reviewer's answer to an author's dispute of one finding: the first line
/// "REBUTTAL-ANSWER <head> <finding id> confirmed|refuted|superseded [reason…]".
struct RebuttalAnswer {
  std::string head;        ///< ASCII letters lower-cased; not checked here
  std::string finding_id;
  std::uint64_t note_id = 0;  ///< 0 when the note's id is missing or not a non-negative integer
  AnswerOutcome outcome = AnswerOutcome::kConfirmed;
  bool operator==(const RebuttalAnswer&) const = default;
};

/// Exactly "confirmed", "refuted" or "superseded"; none for any other word.
std::optional<AnswerOutcome> parse_answer_outcome(std::string_view word);
/// The answer a note's first line gives (no white space skipped before it); none when the line
/// has fewer than four words, does not begin with exactly "REBUTTAL-ANSWER" or names no outcome.
std::optional<RebuttalAnswer> parse_rebuttal_answer(const nlohmann::json& note);
/// The answers among the notes of trusted authors (system notes skipped), in list order.
std::vector<RebuttalAnswer> rebuttal_answers(const std::vector<nlohmann::json>& notes,
                                             const std::vector<std::uint64_t>& trusted_authors);

// ---- REVIEW notes ----

enum class Lens { kGeneral, kSecurityScope };
enum class Verdict { kApprove, kChanges };

/// "general" or "security-scope".
std::string_view lens_name(Lens lens);
/// "APPROVE" or "CHANGES".
std::string_view verdict_word(Verdict verdict);
/// Exactly "general" or "security-scope"; none for anything else.
std::optional<Lens> parse_lens(std::string_view text);

/// What a verdict line says.
struct VerdictTail {
  std::string head;  ///< 7 to 40 hexadecimal characters, lower-cased
  Verdict verdict = Verdict::kApprove;
  std::optional<Lens> lens;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> available;  ///< empty for "available=none"
  bool operator==(const VerdictTail&) const = default;
};

/// "REVIEW <head> APPROVE|CHANGES [lens=… model=… available=…]": each setting at most once, in
/// any order; any other word, key or value makes the line no verdict.
std::optional<VerdictTail> parse_verdict_tail(std::string_view line);

/// The first line of the note's body after its leading (Unicode) white space; none when the body
/// is missing or not a text, empty when nothing but white space.
std::optional<std::string_view> note_verdict_line(const nlohmann::json& note);
/// 40 hexadecimal digits, either case: a verdict names its commit in full, never by a prefix.
bool is_written_head(std::string_view text);

/// One REVIEW note as read, after the rebuttal answers that came later.
struct ReviewVerdict {
  std::string head;
  Verdict verdict = Verdict::kApprove;
  std::optional<Lens> lens;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> available;
  std::vector<kit::Finding> findings;          ///< empty when the FINDING lines did not read
  std::vector<std::string> refuted;            ///< ids of findings a later answer refuted, once each
  std::optional<std::string> findings_error;   ///< why the FINDING lines did not read (CHANGES only)
  std::uint64_t note_id = 0;
  std::optional<std::string> web_url;
  bool operator==(const ReviewVerdict&) const = default;
};

/// The verdict of one note: its first line after leading white space must be a verdict line;
/// the FINDING lines of the whole body are its findings. None for any other note.
std::optional<ReviewVerdict> parse_review_note(const nlohmann::json& note, const std::vector<RebuttalAnswer>& answers);
/// Marks the findings that later answers on the verdict's head refuted; a CHANGES verdict whose
/// every finding is refuted becomes APPROVE (one without findings stays CHANGES).
void apply_rebuttal_answers(ReviewVerdict& verdict, const std::vector<RebuttalAnswer>& answers);
/// The verdicts of trusted authors on `full_head`, the newest note per (model, lens) winning,
/// ordered by note id; only those whose FINDING lines read.
std::vector<ReviewVerdict> collect_review_verdicts(const std::vector<nlohmann::json>& notes,
                                                   const std::vector<std::uint64_t>& trusted_authors,
                                                   std::string_view full_head);
/// The same collection; only the CHANGES verdicts whose FINDING lines did not read.
std::vector<ReviewVerdict> collect_malformed_review_verdicts(const std::vector<nlohmann::json>& notes,
                                                             const std::vector<std::uint64_t>& trusted_authors,
                                                             std::string_view full_head);

// ---- vendors and the tally ----

/// The vendor of an agent kind: claude is anthropic, codex openai, gemini google (exact kind);
/// every other kind has none and never reviews.
std::optional<std::string_view> resolve_agent_vendor(std::string_view kind);
/// The vendors in their fixed order: anthropic, openai, google.
inline constexpr std::string_view kVendorOrder[] = {"anthropic", "openai", "google"};

/// One reviewer identity's vote on the head.
struct ReviewVote {
  std::string vendor;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> available;
  std::uint64_t note_id = 0;
  Verdict verdict = Verdict::kApprove;
  std::optional<Lens> lens;
  bool operator==(const ReviewVote&) const = default;
};

/// The vote of `verdict`, read from the notes of an identity of `vendor`.
ReviewVote vote_of_verdict(const ReviewVerdict& verdict, std::string_view vendor);

enum class UncountedReason { kSameVendor, kSameModel, kNotAllowed, kOtherVendorAvailable };

/// A vote that does not count, and why; `other_vendors` only for kOtherVendorAvailable.
struct UncountedVote {
  ReviewVote vote;
  UncountedReason reason = UncountedReason::kSameVendor;
  std::vector<std::string> other_vendors;
  bool operator==(const UncountedVote&) const = default;
};

/// "SameVendor", "SameModel", "NotAllowed", or "OtherVendorAvailable([\"openai\", …])".
std::string describe_uncounted_reason(const UncountedVote& vote);

struct VoteTally {
  std::vector<ReviewVote> approvals;
  std::vector<ReviewVote> changes;
  std::vector<UncountedVote> not_counted;
  bool operator==(const VoteTally&) const = default;
};

/// Sorts the votes in order: the author's vendor is set aside unless same-vendor review is
/// allowed; other vendors' approvals count once per vendor; a same-vendor approval counts once
/// per (model, lens) only with an `available=` list naming no other vendor and a model that is
/// known, not "default" and not the author's. Change requests are never merged.
VoteTally tally_votes(const std::vector<ReviewVote>& votes, const std::optional<std::string>& author_vendor,
                      const std::optional<std::string>& author_model, bool same_vendor_allowed);

/// True when `votes` holds a vote equal to `vote`.
bool vote_matches(const ReviewVote& vote, const std::vector<ReviewVote>& votes);

/// A verdict of the round kept with its vote.
struct VotedVerdict {
  ReviewVote vote;
  ReviewVerdict verdict;
};

/// The round's pairs, their tally and the approvals it needs.
struct TalliedRound {
  std::vector<VotedVerdict> pairs;
  VoteTally tally;
  std::uint32_t required_approvals = 1;
};

/// A copy of the verdict of the pair with the greatest note id whose vote is in `votes` (the
/// later pair on equal ids); none when no pair's is.
std::optional<ReviewVerdict> newest_tallied_verdict(const std::vector<VotedVerdict>& pairs,
                                                    const std::vector<ReviewVote>& votes);
/// The newest counted approval when the tally holds no change request and enough approvals.
std::optional<ReviewVerdict> converged_approval(const TalliedRound& round);
/// Copies of the verdicts whose votes counted as change requests, in pair order.
std::vector<ReviewVerdict> changes_verdicts(const TalliedRound& round);

}  // namespace tavrel
