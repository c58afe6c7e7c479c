#pragma once
// One merge request's change as the merge gate measures it: per changed file its lines, the
// lines that only moved, and the review-line breakdown that the size rule and the report share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_reasons.hpp"

namespace tavrel {

/// Added lines of a file whose diff GitLab withheld: large enough that the size rule finds the
/// merge request too large.
inline constexpr std::uint64_t kUnknownLines = 1000000;

/// One entry of a change summary.
struct ChangedFile {
  std::string path;
  std::uint64_t added = 0;  ///< kUnknownLines or more: not known
  std::uint64_t removed = 0;
  std::uint64_t moved = 0;
  bool new_file = false;
  bool deleted_file = false;
  bool operator==(const ChangedFile&) const = default;
};

/// (added, removed) of a unified diff: file headers ("+++", "---" of more than two bytes) are
/// skipped; a last line without a line feed counts; "\r\n" ends a line like "\n".
std::pair<std::uint64_t, std::uint64_t> count_diff_lines(std::string_view diff);

/// The lines of one GitLab change entry: its diff text when there is one, (0, 0) for a new,
/// deleted, renamed or mode-only change, none when GitLab withheld the lines.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_merge_request_changes(const nlohmann::json& change);

/// True when the entry's diff text cannot be counted: overflow, too large, collapsed, or an
/// empty diff that is neither a new, deleted or renamed file nor a change of mode.
bool diff_unavailable(const nlohmann::json& change, bool overflow);

/// One entry per change (a rename's old path right after it with zeros), then the extra diff
/// list's paths not yet named, with the lines that only moved between places counted. A
/// withheld diff takes its lines from the extra list, else kUnknownLines.
std::vector<ChangedFile> summarise_changes(const nlohmann::json& changes,
                                           const std::optional<nlohmann::json>& extra_diffs);

/// True when the file name is "package-lock.json", "pnpm-lock.yaml" or "Cargo.lock".
bool is_lockfile(std::string_view path);

/// True for a test file (tests/ or testdata/ folders, a "_test" stem, test_*.py).
bool is_review_test_path(std::string_view path);

/// True for documentation (under docs/ or a ".md" file) that is not a test file.
bool is_review_docs_path(std::string_view path);

/// The breakdown of `changes`: lockfiles left out, deleted files apart, moved lines apart, the
/// rest by class. Sums saturate.
ReviewLineCounts count_review_lines(const std::vector<ChangedFile>& changes);

/// production + ceil((tests + docs) / 4), saturating.
std::uint64_t review_lines(const ReviewLineCounts& counts);

/// added + removed over every entry, and over the lockfiles only; saturating.
struct ChangeTotals {
  std::uint64_t total = 0;
  std::uint64_t lockfile = 0;
};
ChangeTotals change_totals(const std::vector<ChangedFile>& changes);

}  // namespace tavrel
