#pragma once
// The hardening ledger: one issue per milestone whose description holds, between two markers,
// the mutants that survive the nightly mutation run on main and the commit that run tested.
// Its texts, the block's rendering and reading, which issue is the ledger, when the loop may
// trust it, how a sync brings it up to date, and whether the milestone may close.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// One surviving mutant, ordered by file, line, then mutant.
struct Survivor {
  std::string file;
  std::uint64_t line = 0;
  std::string mutant;
  auto operator<=>(const Survivor&) const = default;
};

/// What a ledger's block says; `count` is its "Survivors:" line as written.
struct HardeningLedger {
  std::vector<Survivor> survivors;
  std::optional<std::string> run_sha;
  std::uint64_t count = 0;
  bool operator==(const HardeningLedger&) const = default;
};

/// Why a milestone may not close: the code ("no_ledger", "survivors", "run_unknown",
/// "head_unknown", "stale_run") and the sentence for the person.
struct LedgerRefusal {
  std::string reason;
  std::string message;
};

/// The labels a sync adds to and removes from a ledger.
struct LedgerLabelPlan {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};

inline constexpr std::string_view kHardeningLabel = "hardening";
/// The one owner label a sync gives a ledger.
inline constexpr std::string_view kLedgerOwnerLabel = "owner::portal";
inline constexpr std::string_view kMutationJobs[] = {"portal-mutants-hardening", "portal-web-mutants-hardening"};

/// "Hardening <milestone>".
std::string ledger_title(std::string_view milestone);
/// The block from its begin marker to its end marker (no newline after it).
std::string format_hardening_block(const HardeningLedger& ledger);
/// The whole description the sync writes around `block`; it is ready by the loop's definition.
std::string render_ledger_description(std::string_view milestone, std::string_view block);
/// The first complete block of `description`; none without one or without a readable count.
std::optional<HardeningLedger> parse_hardening_block(std::string_view description);

/// A table cell holding `text` as `markdown_code` shows it in a table: pipes escaped, fenced past
/// its longest backtick run, a line break a space (it would end the row).
std::string encode_code_span_cell(std::string_view text);
/// The text of a trimmed code-span cell; none when it is not one.
std::optional<std::string> decode_code_span_cell(std::string_view cell);

/// True when the issue's description is byte for byte what the sync renders for `ledger`.
bool ledger_matches_rendering(const IssueRecord& issue, std::string_view milestone, const HardeningLedger& ledger);
/// True for a ledger the bot wrote and nobody else edited since, exactly as the sync renders it.
bool is_trusted_hardening_ledger(const IssueRecord& issue, std::optional<std::uint64_t> bot_user_id);
/// The milestone's ledger among one listed page of issues: the lowest iid with the ledger's
/// title and label.
std::optional<IssueRecord> find_hardening_ledger(const nlohmann::json& issues, std::string_view milestone);

/// One page (100) of the milestone's issues labelled hardening, of any state, and its ledger.
std::expected<std::optional<IssueRecord>, CommandError> read_hardening_ledger(const GitLabApi& api,
                                                                             std::string_view milestone);
/// The commit at main's head; none when GitLab has no such branch or answers without a text
/// `commit.id`. A failed request is the error.
std::expected<std::optional<std::string>, CommandError> read_main_head(const GitLabApi& api);

/// The label changes: the ledger's own labels, and `agent::ready` while it counts survivors
/// (unless another `agent::` state is on it).
LedgerLabelPlan plan_ledger_labels(const std::vector<std::string>& labels, bool keep_ready);
/// The PUT body that brings the ledger up to date; empty when it already is.
nlohmann::json ledger_update_fields(const IssueRecord& issue, std::string_view description,
                                    const std::vector<std::string>& labels, bool keep_ready);

/// None when the milestone may close: its ledger counts no survivor and its run is main's head.
std::optional<LedgerRefusal> close_check_hardening(const std::optional<HardeningLedger>& ledger,
                                                   const std::optional<std::string>& head);

/// A ledger whose survivors hold the loop back.
struct BrakingLedger {
  std::string milestone;
  std::uint64_t iid = 0;
  std::uint64_t count = 0;
  std::uint64_t threshold = 0;
  bool operator==(const BrakingLedger&) const = default;
};
/// The first readable ledger of `issues` counting strictly more survivors than `threshold`.
std::optional<BrakingLedger> find_braking_ledger(const std::vector<nlohmann::json>& issues, std::uint64_t threshold);

}  // namespace tavrel
