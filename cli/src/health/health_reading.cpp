/*
 * Gathers one repository's health figures from GitLab and git and combines them into a report. The
 * merge and pipeline listing comes first because later steps draw on it: the gate lookup takes its
 * pipeline candidates, the attribution index its merge records. The logs read from windows.start
 * serve both the current and the previous window. A failed required read returns its error at once
 * and drops the partly filled report.
 */
#include "cli/src/health/health_reading.hpp"

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/health/attribution.hpp"
#include "cli/src/health/code_size.hpp"
#include "cli/src/health/debt.hpp"
#include "cli/src/health/health_gitlab.hpp"

namespace tavrel::health {
namespace {

// 14 days × 86400 seconds = 1209600, the span that kHotspotDays states in the JSON; the two have
// to change together.
constexpr std::int64_t kHotspotSeconds = 1209600;

// The Co-Authored-By values of the commits a merge brought in, else of the commit itself: one
// read of the whole window, then two calls at most for what it leaves (its oldest commit).
TrailersMap read_trailers(const ReadingSetup& setup, const std::vector<Commit>& commits) {
  const std::string format = "--format=%(trailers:key=Co-Authored-By,valueonly)";
  TrailersMap trailers;
  std::vector<std::string> left;
  bool read_at_once = false;
  // With a single commit the range would exclude the very commit it starts from and come out
  // empty.
  if (commits.size() > 1) {
    // Commits come newest first: the range starts at the newest and shuts out the oldest with all
    // its ancestors, so the oldest ends up in `left`.
    auto log = run_git_in_checkout(setup.runner, setup.checkout,
                                   {"log", "-z", std::string(kTrailersLogFormat), std::string(kEndOfOptions),
                                    commits.front().sha, "^" + commits.back().sha});
    if (log) {
      trailers = trailers_from_log(*log, commits, left);
      read_at_once = true;
    }
  }
  if (!read_at_once)
    for (const auto& commit : commits) left.push_back(commit.sha);
  for (const auto& sha : left) {
    // The range holds what the second parent brought in. A plain commit has no ^2, so git fails
    // and the next call reads the commit's own trailers; a merge with an empty range succeeds with
    // no text and does not fall through.
    auto text = run_git_in_checkout(setup.runner, setup.checkout, {"log", format, std::string(kEndOfOptions), sha + "^1.." + sha + "^2"});
    if (!text) text = run_git_in_checkout(setup.runner, setup.checkout, {"log", "-1", format, std::string(kEndOfOptions), sha});
    if (!text) continue;
    const std::string_view trimmed = trim_ascii_space(*text);
    if (!trimmed.empty()) trailers[sha] = std::string(trimmed);
  }
  return trailers;
}

}  // namespace

std::expected<HealthReport, CommandError> read_repository(const ReadingSetup& setup, Output& out) {
  const ReadingWindows windows = reading_windows(setup.now, setup.days);
  HealthReport report;
  // An alias into the report, so warnings land there in the order the reads run.
  ReadingNotes& notes = report.notes;

  out.emit_step("reading merges and pipelines from GitLab");
  auto merges = read_merges_and_pipelines(setup.api, windows.start, setup.bot_user, notes);
  if (!merges) return std::unexpected(std::move(merges.error()));

  out.emit_step("reading git");
  // Covers commits on merged branches too. A body can span lines, so each record opens with the
  // byte 0x1e.
  auto revert_log = git_log_since(setup.runner, setup.checkout, setup.git_ref, windows.start,
                                  {"--no-merges", "--format=%x1e%ct%x09%s%x09%b"});
  if (!revert_log) return std::unexpected(std::move(revert_log.error()));
  // Follows the ref's first-parent line only; -m makes a merge show its diff against that parent,
  // so its numstat holds all that the branch changed.
  auto history = git_log_since(setup.runner, setup.checkout, setup.git_ref, windows.start,
                               {"--first-parent", "-m", "-M", "--numstat", "--format=@@%H%x09%ct%x09%s"});
  if (!history) return std::unexpected(std::move(history.error()));
  // git 2.39's grep takes no --end-of-options: the ref's check before any reading keeps an option out.
  auto line_counts = run_git_in_checkout(setup.runner, setup.checkout,
                                         {"grep", "-I", "-c", "", setup.git_ref, "--", ".", ":(exclude)*.lock",
                                          ":(exclude)*.md"},
                                         true);  // a tree of only Markdown and lockfiles matches nothing
  if (!line_counts) return std::unexpected(std::move(line_counts.error()));
  // Counted back from now, not from windows.start, so the span does not vary with setup.days.
  // Without -m a merge prints no numstat, which keeps a branch's lines from counting twice.
  auto hotspot_log = git_log_since(setup.runner, setup.checkout, setup.git_ref, setup.now - kHotspotSeconds,
                                   {"--no-renames", "--numstat", "--format=@@%H"});
  if (!hotspot_log) return std::unexpected(std::move(hotspot_log.error()));

  out.emit_step("reading the gate, the nightly run and the board");
  const GateFigures gate = read_gate_figures(setup.api, merges->pipelines.candidates, notes);
  report.lizard_findings = gate.lizard;
  report.jscpd_findings = gate.jscpd;
  report.mutation_score = read_mutation_score(setup.api, notes);
  auto board = read_board(setup.api, setup.now, notes);
  if (!board) return std::unexpected(std::move(board.error()));
  report.board = board->board;
  report.flaky = board->flaky;
  auto incident_answer = read_incident_issues(setup.api, windows.start, notes);
  if (!incident_answer) return std::unexpected(std::move(incident_answer.error()));
  const IncidentIssues incidents = parse_incident_issues(*incident_answer);
  if (incidents.left_out > 0) {
    notes.warnings.push_back(std::to_string(incidents.left_out) +
                             " incident issues have no readable iid or created_at and are left out");
  }

  const auto reverts_current = collect_reverts(*revert_log, windows.current);
  const auto reverts_previous = collect_reverts(*revert_log, windows.previous);
  std::vector<Commit> commits = parse_commit_history(*history);
  // Has to come before the next statement, which moves `commits` away.
  TrailersMap trailers = read_trailers(setup, commits);
  const AttributionIndex index = build_attribution_index(std::move(commits), merges->records, std::move(trailers));
  report.code_current = compute_code_window(index, windows.current, reverts_current, incidents.issues);
  report.code_previous = compute_code_window(index, windows.previous, reverts_previous, incidents.issues);

  if (setup.read_supply) {
    out.emit_step("reading the lockfiles, the vulnerabilities and the project's settings");
    auto supply = setup.read_supply(gate.osv_findings, notes);
    if (!supply) return std::unexpected(std::move(supply.error()));
    report.supply = std::move(*supply);
  }

  report.dora_current =
      compute_delivery_window(windows.current, merges->samples, reverts_current, merges->pipelines.pipelines);
  report.dora_previous =
      compute_delivery_window(windows.previous, merges->samples, reverts_previous, merges->pipelines.pipelines);
  report.hotspots = compute_hotspots(*hotspot_log, kHotspotLimit);
  report.lines_of_code = count_lines_of_code(*line_counts);
  return report;
}

}  // namespace tavrel::health
