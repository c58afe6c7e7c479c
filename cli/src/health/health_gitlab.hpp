#pragma once
// The GitLab reads of one health reading, in their order: merged merge requests with the
// issues they close and the claims on those issues, main's pipelines, the gate's artifacts,
// the board and the incident issues. Listings that the reading cannot do without end it; the
// rest leave a value unknown with a warning.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/health/delivery.hpp"
#include "cli/src/health/health_inputs.hpp"
#include "cli/src/health/health_report.hpp"

namespace tavrel::health {

/// One merged merge request as the author kinds and debt signals need it.
struct MergeRecord {
  std::string source_branch;
  std::uint64_t iid = 0;
  std::int64_t merged_at = 0;
  nlohmann::json labels;                        ///< the merge request's own "labels"
  std::optional<nlohmann::json> closed_labels;  ///< the "labels" of the issue it closes, when read
  bool by_bot = false;                          ///< opened by the loop's bot user
  std::optional<std::string> author_kind;       ///< who made it; filled in by the attribution
};

/// What steps one to four of the reading give.
struct MergesAndPipelines {
  std::vector<MergeSample> samples;
  std::vector<MergeRecord> records;
  MainPipelines pipelines;
};

/// Merged merge requests into main since `start`, the labels of the issues they close (in
/// batches of 100), each one's claim time from its branch issue's label history, and main's
/// push pipelines updated since `start`.
std::expected<MergesAndPipelines, CommandError> read_merges_and_pipelines(const GitLabApi& api, std::int64_t start,
                                                                          std::string_view bot_user,
                                                                          ReadingNotes& notes);

/// The gate's figures of main's last pipeline with a finished "check" job.
struct GateFigures {
  std::optional<std::uint64_t> lizard;
  std::optional<std::uint64_t> jscpd;
  std::optional<std::string> osv_findings;  ///< the text of findings/osv.json, when read
};

/// Looks through at most the first five candidates for a "check" job that succeeded or failed
/// (the largest id wins) and reads its summary and vulnerability findings.
GateFigures read_gate_figures(const GitLabApi& api, const std::vector<std::uint64_t>& candidates, ReadingNotes& notes);

/// The nightly run's mutation score (Rust mutation job's summary.txt); null with a warning
/// "mutation_score is null: <reason>" when there is no run, no such job, no readable or a
/// refused summary, or no counts in it.
std::optional<double> read_mutation_score(const GitLabApi& api, ReadingNotes& notes);

/// The board and the flaky count.
struct BoardReading {
  BoardCounts board;
  std::uint64_t flaky = 0;
};

/// The open issues labelled agent::ready, needs::human, agent::blocked and flaky; the ready
/// issues' oldest age is measured from `now`.
std::expected<BoardReading, CommandError> read_board(const GitLabApi& api, std::int64_t now, ReadingNotes& notes);

/// The incident issues created since `start`, then the issues titled exactly "main is red".
std::expected<std::vector<nlohmann::json>, CommandError> read_incident_issues(const GitLabApi& api, std::int64_t start,
                                                                              ReadingNotes& notes);

}  // namespace tavrel::health
