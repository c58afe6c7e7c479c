#pragma once
// Why the merge gate does not merge a merge request now: one reason per rule that stops it, in
// a fixed order, each with a code for machines and a sentence for people. The report, the
// gate-blocked record and the loop's self-healing all read these same codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// The kinds of reasons in their fixed order; the last carries an incident-intake refusal code.
enum class GateReasonKind : std::uint8_t {
  kKillSwitch,
  kAutomergeOff,
  kAutomergeUnknown,
  kNoHead,
  kNoChanges,
  kPipelineNotGreen,
  kNoVerifyStamp,
  kBehindMain,
  kBehindUnknown,
  kAuthorUnknown,
  kMissingReview,
  kSameVendor,
  kSameVendorSameModel,
  kSameVendorNotAllowed,
  kOtherVendorWasAvailable,
  kChangesRequested,
  kCheckNotGreen,
  kMutantsNotGreen,
  kOutOfScope,
  kProtectedPath,
  kProtectedNeedsLenses,
  kTooLarge,
  kTierNotEnabled,
  kVetoWindow,
  kHeld,
  kMergeCommitsInBranch,
  kRebaseConflict,
  kRebaseNoProgress,
  kIssueClosed,
  kIntake,
};

/// The review-line breakdown of one change: counted lines by class, lines that only moved and
/// lines of deleted files. Sums saturate.
struct ReviewLineCounts {
  std::uint64_t production = 0;
  std::uint64_t tests = 0;
  std::uint64_t docs = 0;
  std::uint64_t moved = 0;
  std::uint64_t deleted = 0;
  bool operator==(const ReviewLineCounts&) const = default;
};

/// One reason. Its payload lives in the members its kind uses (the factories below fill them);
/// the others keep their defaults, so equality is "same kind, equal payload".
struct GateReason {
  GateReasonKind kind = GateReasonKind::kHeld;
  /// detail, verify text, vendor, job, path, GitLab's rebase error, or the intake code
  std::string text;
  std::optional<std::string> status;
  std::vector<std::string> vendors;
  /// behind / have / lines / tier / hours / issue, then need / limit, then max
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::optional<std::uint64_t> left_seconds;
  ReviewLineCounts review;
  bool operator==(const GateReason&) const = default;

  static GateReason plain(GateReasonKind kind);
  static GateReason kill_switch(std::string detail);
  static GateReason pipeline_not_green(std::optional<std::string> status);
  static GateReason no_verify_stamp(std::string text);
  static GateReason behind_main(std::uint64_t behind);
  static GateReason missing_review(std::uint64_t have, std::uint64_t need);
  /// same_vendor, same_vendor_same_model, same_vendor_not_allowed, changes_requested
  static GateReason of_vendor(GateReasonKind kind, std::string vendor);
  static GateReason other_vendor_was_available(std::vector<std::string> vendors);
  static GateReason check_not_green(std::optional<std::string> status);
  static GateReason mutants_not_green(std::string job, std::optional<std::string> status);
  static GateReason out_of_scope(std::string detail);
  /// protected_path, protected_needs_lenses
  static GateReason of_path(GateReasonKind kind, std::string path);
  static GateReason too_large(std::uint64_t lines, std::uint64_t limit, std::uint64_t max, ReviewLineCounts review);
  static GateReason tier_not_enabled(std::uint8_t tier);
  static GateReason veto_window(std::uint64_t hours, std::optional<std::uint64_t> left_seconds);
  static GateReason rebase_conflict(std::string error);
  static GateReason issue_closed(std::uint64_t issue);
  static GateReason intake(std::string code);
};

/// The reason's code: the kind's name, or the intake code it carries.
std::string gate_reason_code(const GateReason& reason);

/// The reason's sentence for people.
std::string describe_gate_reasons(const GateReason& reason);

/// {code, text} and the kind's own keys (absent optionals as null).
nlohmann::json gate_reason_json(const GateReason& reason);

/// The codes of `reasons`, in order.
std::vector<std::string> reason_code_texts(const std::vector<GateReason>& reasons);

/// True when an equal reason (kind and payload) is in `reasons`.
bool reasons_contain(const GateReason& reason, const std::vector<GateReason>& reasons);

/// "0 production, 0 tests, 0 docs (the last two count a quarter), 0 moved, 0 deleted".
std::string review_breakdown_text(const ReviewLineCounts& review);

/// {production, tests, docs, moved, deleted}.
nlohmann::json review_breakdown_json(const ReviewLineCounts& review);

/// The decision word: "eligible"; else "held" or "veto_window" when every reason is one of
/// those two (held winning, and no reason at all reading "veto_window"); else "needs_human".
std::string_view gate_decision_word(bool eligible, const std::vector<GateReason>& reasons);

}  // namespace tavrel
