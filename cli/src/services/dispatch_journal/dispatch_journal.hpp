#pragma once
// The issue loop's memory on this machine: `dispatch.jsonl` in the state folder, one JSON object
// per line, only ever appended. Every writer of this program takes the file's exclusive lock, so
// lines of processes writing at once never interleave; a last line without its "\n" is closed
// before the next one lands when it reads whole, and cut off when a writer died in it (never
// through a link). Beside the file: the readers (lenient, all-or-nothing, and the ones that parse
// only the lines a status query or a dispatcher pass reads), the queries the loop's stages share,
// and the metrics every append feeds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"

namespace tavrel {

class Clock;

/// What a journal writer needs of its run: where warnings and telemetry go, the environment, the
/// runner of the system journal's writer and the clock that stamps each event.
struct JournalContext {
  Output& out;
  const Env& env;
  CommandRunner& runner;
  Clock& clock;
  /// Set for a dry run: every append is refused (and warned), so a step that forgot the run's
  /// acting switch writes nothing and shows up.
  bool refuse_appends = false;
  /// When set, every event appended through this context is also added here, as written: what a
  /// pass's own reading of the journal, taken before, lacks of the pass's own steps.
  std::vector<nlohmann::json>* appended = nullptr;
  /// What the metrics of the events appended through this context (and its copies) may read of
  /// the agents' transcripts together: a pass's context is made once for the pass, so a file an
  /// agent made huge costs the pass its share of this, however many events name its run.
  std::shared_ptr<TranscriptBudget> transcripts = std::make_shared<TranscriptBudget>();
};

/// How long a writer waits for another writer's lock before it drops its event.
inline constexpr std::chrono::milliseconds kJournalLockWait{5000};

/// Whether `value` is a non-negative JSON integer (read from text or built in memory).
inline bool is_whole_count(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

/// "dispatch.jsonl" in the state folder; none without a state folder.
std::optional<std::filesystem::path> resolve_dispatch_journal_path(const Env& env);

/// Sets "ts" (whole Unix seconds) and "at" (the same second as YYYY-MM-DDTHH:MM:SSZ) on an
/// object, replacing what the caller put there.
void stamp_journal_event(nlohmann::json& event, std::uint64_t ts);

/// The compact line of one event (sorted keys) with its "\n".
std::string journal_line(const nlohmann::json& event);

/// Appends one event, stamped by the context's clock, then hands it to the metrics feed. Without a
/// state folder the event is dropped with a warning (and feeds nothing); a lock held past `wait`
/// or a failing write gives one warning and the metrics still run. `worktree` names the agent
/// worktree whose token usage the metrics read.
void append_dispatch_event(JournalContext& ctx, nlohmann::json event,
                           const std::optional<std::filesystem::path>& worktree = std::nullopt,
                           std::chrono::milliseconds wait = kJournalLockWait);

/// The durable writer of reviewer reservations: stamps and writes the line as
/// `append_dispatch_event` does, syncs the file to the disk and feeds the metrics without a
/// worktree. Failures are given back (the text names the journal) instead of warned.
std::expected<void, std::string> record_reviewer_reservation(JournalContext& ctx, nlohmann::json event,
                                                             std::chrono::milliseconds wait = kJournalLockWait);

/// Every line of journal text that parses as JSON (any kind), in order: lines end at "\n", a
/// "\r" before it is dropped, a last line without "\n" counts; a line nested deeper than 128 or
/// with text after its value is skipped, as is a line that is not UTF-8: each line is judged
/// alone, so a damaged one never hides the others.
std::vector<nlohmann::json> parse_journal_text(std::string_view text);
/// The same text read all or nothing: none when any line is blank, not JSON or not an object.
std::optional<std::vector<nlohmann::json>> parse_journal_text_strict(std::string_view text);

/// The journal's events, leniently (`parse_journal_text`); nothing without a path or a readable
/// file.
std::vector<nlohmann::json> read_dispatch_journal(const Env& env);
/// Hands the journal's text to `take` a piece of whole lines at a time, in file order, the last
/// piece ending in the line after the last "\n" (empty when there is none); a line longer than a
/// piece comes whole. False when there is no regular file there or it cannot be read to its end.
bool read_journal_in_pieces(const Env& env, const std::function<void(std::string_view)>& take);
/// The journal all or nothing (`parse_journal_text_strict`); none when it cannot be read.
std::optional<std::vector<nlohmann::json>> read_dispatch_journal_strict(const Env& env);

/// The events one dispatcher pass looks up, in file order: every "claims_paused",
/// "restart_capped", "tool_error", "friction_digest", "disk_high", "author_restarted" and
/// "clock_ahead_seen", and for each issue of `project` its events from its last "claim" on and its
/// newest "start". Each of those lookups gives over them what it gives over the whole lenient read
/// (`parse_journal_text`), by the same rules; lines are chosen by their bytes before any is parsed,
/// so a line that is no issue's, or an issue's from before its last claim, costs little.
/// The journal is read from its end in pieces of `piece_bytes` (whole lines; a longer line is read
/// whole). Given `now`, a line kept only for naming a pass-wide event is left out once that event
/// is past what is kept then (`pass_wide_event_expired`), unless it is the newest of its name; one
/// that names no pass-wide event is left out.
std::vector<nlohmann::json> parse_pass_journal_text(std::string_view text, std::string_view project,
                                                    std::size_t piece_bytes = std::size_t{256} << 10,
                                                    std::optional<std::uint64_t> now = std::nullopt);
/// The same over this machine's journal, read whole; nothing without a path or a readable file.
/// A pass reads it through `read_pass_journal` (pass_journal.hpp).
std::vector<nlohmann::json> read_pass_journal_events(const Env& env, std::string_view project);

/// Which of an issue's events an index keeps: all, or those from its last "claim" on (all of
/// them when it has none), which is all that its last claim, its last event and its current run
/// are read from.
enum class JournalScope { kAll, kFromLastClaim };

/// Some issues' events of one project in a journal text, found in one pass over the text and
/// each cut down to the members asked for (with "project", "iid" and "event", which are always
/// kept). Only lines that name one of the issues are read, and a plain line is read without
/// building its whole document; `events_of` gives exactly what parsing every line leniently,
/// keeping the issue's events (in the scope) and dropping their other members would give.
class JournalIndex {
 public:
  /// The one member to ask for to keep every member of the events.
  static constexpr std::string_view kEveryMember = "*";
  /// Indexes a whole journal text for the issues `iids` of `project`.
  JournalIndex(std::string_view text, std::string_view project, std::vector<std::uint64_t> iids,
               std::vector<std::string> members, JournalScope scope = JournalScope::kAll);
  /// The same over this machine's journal, read in pieces; no events without a readable journal.
  static JournalIndex read(const Env& env, std::string_view project, std::vector<std::uint64_t> iids,
                           std::vector<std::string> members, JournalScope scope = JournalScope::kAll);
  /// The issue's events in file order; none for an issue that was not asked for.
  const std::vector<nlohmann::json>& events_of(std::uint64_t iid) const;

 private:
  // An issue's lines kept for later: their texts one after the other, and for each its place
  // there, or (with no size) the event already read from it.
  struct KeptLine {
    std::size_t start = 0, size = 0;
    nlohmann::json event;
  };
  struct Kept {
    std::string text;
    std::vector<KeptLine> lines;
  };
  JournalIndex(std::string_view project, std::vector<std::uint64_t> iids, std::vector<std::string> members,
               JournalScope scope);
  bool wanted(std::uint64_t iid) const {
    if (iid < small_iids_.size() * 64) return (small_iids_[iid / 64] >> (iid % 64) & 1) != 0;
    return iid >= kSmallIids && wanted_large(iid);
  }
  bool wanted_large(std::uint64_t iid) const;
  // Looks at text that ends at a line end (or is the journal's last line).
  void take_lines(std::string_view text);
  // The same for text that is lines each ended by "\n", or one last line that reads whole.
  void take_whole_lines(std::string_view text);
  void keep(std::uint64_t iid, bool claim, std::string_view line, nlohmann::json event);
  // Reads the kept lines into events.
  void finish();

  std::string project_;
  static constexpr std::uint64_t kSmallIids = 1 << 16;
  std::vector<std::uint64_t> iids_;        // sorted
  std::vector<std::uint64_t> small_iids_;  // a bit for each one below kSmallIids
  std::vector<std::size_t> marks_;         // where the scan of a piece found a key or a backslash
  std::vector<std::string> members_;
  bool all_members_ = false;
  JournalScope scope_;
  std::map<std::uint64_t, Kept> kept_;
  std::map<std::uint64_t, std::vector<nlohmann::json>> events_;
};

/// Whether the event belongs to the issue: "project" the same text, "iid" the same non-negative
/// integer.
bool is_issue_event(const nlohmann::json& event, std::string_view project, std::uint64_t iid);

/// The last claim of an issue: its agent kind ("?" when none), its time (0 when none) and on
/// whose behalf ("?" when none).
struct LastClaim {
  std::string kind;
  std::uint64_t ts = 0;
  std::string person;
  bool operator==(const LastClaim&) const = default;
};
/// The newest "claim" of the issue among `events`; none when it has none.
std::optional<LastClaim> read_last_claim_event(const std::vector<nlohmann::json>& events, std::string_view project,
                                               std::uint64_t iid);

/// The newest event of the issue among `events`; null when none.
const nlohmann::json* latest_issue_event(const std::vector<nlohmann::json>& events, std::string_view project,
                                         std::uint64_t iid);

/// What the reviewer run to verify was started as.
struct ReviewRunIdentity {
  std::string label;
  std::string sha;
  std::string agent_name;
  std::string kind;
  std::string model;
  bool security_scope = false;
  /// The run's record: "run_started_at", "run_round" and "run_tab".
  nlohmann::json run;
};
/// Succeeds when the newest "review_start" of the issue's slot (`label`) is exactly this run;
/// fails with why not, also when the journal cannot be read whole.
std::expected<void, std::string> verify_review_run_is_latest_in(
    const std::optional<std::vector<nlohmann::json>>& events, std::string_view project, std::uint64_t iid,
    const ReviewRunIdentity& identity);
/// `verify_review_run_is_latest_in` over this machine's journal, read all or nothing.
std::expected<void, std::string> verify_review_run_is_latest(const Env& env, std::string_view project,
                                                             std::uint64_t iid, const ReviewRunIdentity& identity);

/// False when a "review_lost" of this run ("sha", "agent_name", "model", "lens" all equal) comes
/// at or after the newest "review_start" of its agent.
bool review_run_not_lost(const std::vector<nlohmann::json>& events, const nlohmann::json& run);

/// True for a "claim" of the project (exact texts).
bool is_project_claim_event(const nlohmann::json& event, std::string_view project);
/// One claim of the look-back: whether it was a refactor, and when.
struct ClaimLookback {
  bool refactor = false;
  std::uint64_t ts = 0;
  bool operator==(const ClaimLookback&) const = default;
};
/// The project's claims in journal order.
std::vector<ClaimLookback> claim_lookback(const std::vector<nlohmann::json>& events, std::string_view project);
/// When a pass first saw an issue's event dated after the pass's time: "of" (its name) and
/// "of_ts" (its "ts").
inline constexpr std::string_view kClockAheadSeenEvent = "clock_ahead_seen";
/// The events a wait or a window is measured from (`issue_event_times`), sighted when dated ahead.
inline constexpr std::string_view kSightedEventNames[] = {"author_restarted", "restart_capped"};
/// For each event of `project`'s issues named in `kSightedEventNames` whose "ts" is after `now`
/// and that no "clock_ahead_seen" among `events` dates yet, one dated `now`: journaled through
/// `ctx` when `write` (before any step reads the times) and added to `events` either way, so a
/// dry run decides as a real one would. A pass killed before the line lands leaves the event to
/// the next pass, which sees it first then.
void sight_events_dated_ahead(JournalContext& ctx, std::vector<nlohmann::json>& events, std::string_view project,
                              std::uint64_t now, bool write);
/// The whole "ts" of each of the issue's events named `event_name`, in journal order. A time after
/// `now` (written before the clock was set back) counts as `now`; one a "clock_ahead_seen" dates
/// (same issue, name and time) counts at the earliest such sighting from then on, the clock past
/// its own time too: a wait or window measured from it ends as one measured from when the loop
/// first saw it.
std::vector<std::uint64_t> issue_event_times(const std::vector<nlohmann::json>& events, std::string_view project,
                                             std::uint64_t iid, std::string_view event_name, std::uint64_t now);
/// The "ts" of the first event of the issue named `event_name` whose "ts" is after `since`.
std::optional<std::uint64_t> find_event_after(const std::vector<nlohmann::json>& events, std::string_view project,
                                              std::uint64_t iid, std::string_view event_name, std::uint64_t since);
/// The text after the last "/" (all of it without one).
std::string_view last_path_segment(std::string_view text);

}  // namespace tavrel
