#pragma once
// The events one dispatcher pass looks up, held compactly. Each event is kept as its line's place
// in the journal with what the pass's walks over every issue ask of it read once: its name, its
// issue and whether a "cleanup" kept nothing. Its text is read again from the journal, and its
// JSON built, only when a step asks for the event itself: what a long history of finished runs
// costs is its entries, not its texts.
//
// An issue whose last run is over (a "cleanup" that kept nothing after its last claim or planner
// start) keeps no entries at all: it is one row (its number, where its kept lines begin and end,
// whether it was claimed and had its labels cleared since) with a few keys that name its
// worktrees and agents, so that a step driven by what it finds outside (a worktree folder, an
// agent herdr lists, a process) reads that one run again from the journal. A long history of
// finished runs then costs a row per issue, never anything per event.
//
// Of an issue's events before its last claim only its newest start is kept, yet the housekeeping
// visits issues in the order of their first claim, or first claim or planner start, however long
// ago: the reading keeps, for every issue of the project that ever began a run, where those first
// lines are (two numbers per issue), found as the lines are read and kept with the selection.
//
// The selection is kept beside the journal between passes (one file per project in the state
// folder) as the kept lines' places in the journal, with how far into the journal it reaches: a
// pass reads that file and only the lines appended since, instead of looking through the whole
// journal. A file that does not match the journal (another
// journal in its place, one cut shorter or changed before the point it reaches, a damaged or
// foreign file, a link) is passed over and the journal is read whole again.
//
// A pass-wide event (one every pass reads whatever its issue) is kept, when the reading is given
// the time, only for as long as some reader still looks back at it, and the newest of each name
// always: a year of tool errors then costs the pass two days of them. What a reading at one time
// lets go, a reading at any later time lets go too, so the kept selection says when it was made
// and a pass whose clock reads earlier than that passes it over.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// How long after its "ts" the pass's reading keeps each pass-wide event: each at least as far
/// back as any of its readers looks (they hold their windows to these). A "claims_paused" without
/// a whole "ts" is kept whatever its age, as its "until" alone may still pause claims.
inline constexpr std::uint64_t kToolErrorKeptSeconds = 172'800;  // the friction digest's window
inline constexpr std::uint64_t kFrictionDigestKeptSeconds = 900;  // the digest's spacing
inline constexpr std::uint64_t kDiskHighKeptSeconds = 3'600;      // the disk warning's spacing
inline constexpr std::uint64_t kRestartCappedKeptSeconds = 86'400;
inline constexpr std::uint64_t kClaimsPausedKeptSeconds = 604'800;  // the longest a pause lasts
/// The member (true) of a "claims_paused" line whose limit an agent's own transcript logged: an
/// agent can write any line there, so such a pause lasts only until the gateway reads room.
inline constexpr std::string_view kClaimsPauseLoggedMember = "logged_limit";
/// The member (true) of a "claims_paused" line that pauses nothing (its "until" is its time): the
/// gateway read room for its kind, and every logged pause of that kind before it is over.
inline constexpr std::string_view kClaimsPauseRoomMember = "room_read";
/// An issue's restarts, read by its restart gate over its last day whatever claims came between
/// (each restart is followed by its claim).
inline constexpr std::uint64_t kAuthorRestartedKeptSeconds = 86'400;
/// When a pass first saw an event dated after its time: kept as long as the event it dates may
/// be (its own time comes before that event's), and rare, as only a clock set back makes one.
inline constexpr std::uint64_t kClockAheadSeenKeptSeconds = std::numeric_limits<std::uint64_t>::max();
/// How long the reading keeps the pass-wide events named `name`; none for any other name.
std::optional<std::uint64_t> pass_wide_kept_seconds(std::string_view name);
/// Whether a pass-wide event named `name` with this "ts" (null when it has none) is past what
/// the reading keeps at `now` (the newest of its name aside). Any other name is past it.
bool pass_wide_event_expired(std::string_view name, const nlohmann::json& ts, std::uint64_t now);

/// The events of a pass in file order, followed by those the pass adds in memory. Not to be
/// shared between threads: an event is built on its first use, from a const object too.
class PassJournal {
 public:
  PassJournal() = default;
  /// Events already read (and events a step adds later): each is its own JSON from the start.
  PassJournal(std::vector<nlohmann::json> events);  // NOLINT(google-explicit-constructor): a list of events is one

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The event at `i`, built on its first use.
  const nlohmann::json& operator[](std::size_t i) const;
  /// The member `key` of the event at `i` as `operator[]` gives it (null when it has none or is
  /// no object), read alone from an event not built yet and nothing kept: for a walk that looks
  /// into one event of each of many issues.
  nlohmann::json member(std::size_t i, std::string_view key) const;
  /// Its "event" text; empty when it has none or it is no text.
  std::string_view name(std::size_t i) const;
  /// Its "project" text; empty when it has none or it is no text.
  std::string_view project(std::size_t i) const;
  /// Its "iid" when that is a non-negative whole number.
  std::optional<std::uint64_t> iid(std::size_t i) const;
  /// Whether its "kept" is an empty list.
  bool kept_is_empty(std::size_t i) const;
  /// Where its line begins in the journal; an event added in memory comes after every line.
  std::uint64_t place(std::size_t i) const {
    return entries_[i].size > 0 ? entries_[i].start : std::numeric_limits<std::uint64_t>::max();
  }
  /// How many events held as their lines' texts have been built so far: what holds a reader to
  /// the events it looks into.
  std::size_t built() const;

  /// Adds an event after the others.
  void push_back(nlohmann::json event);

  /// An issue whose last run is over, held as this row instead of its events: where its first
  /// kept line begins and its last one ends in the journal, and what the housekeeping asks of
  /// every such issue without reading it.
  struct ClosedRun {
    std::uint64_t iid = 0;
    std::uint64_t from = 0, to = 0;
    std::uint32_t flags = 0;
    std::uint32_t unused = 0;
  };
  // Whether its run holds a claim, and a "labels_cleared" after its last claim.
  static constexpr std::uint32_t kRunClaimed = 1, kRunLabelsCleared = 2;
  /// A worktree or an agent that one of a closed run's events names, as a short digest of its
  /// text: a digest may stand for several texts, so what it finds is read again to be sure.
  struct RunKey {
    std::uint32_t hash = 0;
    std::uint32_t unused = 0;
    std::uint64_t iid = 0;
  };
  /// Where an issue's first claim or planner start, and its first claim (`kNoPlace`: none), begin
  /// in the journal, however long ago they were: for the orders of first claims and first starts.
  struct FirstRun {
    std::uint64_t iid = 0;
    std::uint64_t run = 0, claim = 0;
    bool operator==(const FirstRun&) const = default;
  };
  static constexpr std::uint64_t kNoPlace = std::numeric_limits<std::uint64_t>::max();
  /// The project's issues that began a run in the lines read, by issue.
  const std::vector<FirstRun>& first_runs() const { return firsts_; }
  /// The issue's row; null when no line read began a run of it (an event added in memory aside).
  const FirstRun* first_run(std::uint64_t iid) const;
  /// The closed runs, by issue.
  const std::vector<ClosedRun>& closed_runs() const { return closed_; }
  /// The issue's row when its last run is over.
  const ClosedRun* closed_run(std::uint64_t iid) const;
  /// The closed run's events as the selection chose them (its named pass-wide events too), read
  /// again from the journal; none when it is not closed or its lines cannot be read.
  std::vector<nlohmann::json> closed_run_events(std::uint64_t iid) const;
  /// The closed issues whose events may name this worktree (the path as written, or the same path
  /// normalized) or this agent.
  std::vector<std::uint64_t> closed_runs_naming_worktree(const std::filesystem::path& path) const;
  std::vector<std::uint64_t> closed_runs_naming_agent(std::string_view name) const;
  /// The folders the closed runs' worktrees sit in, each once.
  const std::vector<std::string>& closed_worktree_folders() const { return folders_; }
  /// Every event of the selection in journal order, the closed runs' read again among the others:
  /// what the whole selection holds.
  std::vector<nlohmann::json> whole() const;
  /// The digest a key holds for a worktree path or an agent name.
  static std::uint32_t worktree_key(std::string_view path);
  static std::uint32_t agent_key(std::string_view name);

  /// Every event built, in order: for the readers that take a list of events.
  const std::vector<nlohmann::json>& all() const;

  /// Events as a random-access range of JSON values, each built as it is reached.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = nlohmann::json;
    using difference_type = std::ptrdiff_t;
    using pointer = const nlohmann::json*;
    using reference = const nlohmann::json&;

    const_iterator() = default;
    const_iterator(const PassJournal* journal, std::size_t at) : journal_(journal), at_(at) {}
    reference operator*() const { return (*journal_)[at_]; }
    pointer operator->() const { return &(*journal_)[at_]; }
    reference operator[](difference_type n) const { return (*journal_)[at_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return {journal_, at_++}; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return {journal_, at_--}; }
    const_iterator& operator+=(difference_type n) { return at_ += static_cast<std::size_t>(n), *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= static_cast<std::size_t>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }
    /// The event's place in the journal, for the compact readers above.
    std::size_t index() const { return at_; }

   private:
    const PassJournal* journal_ = nullptr;
    std::size_t at_ = 0;
  };
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  /// Equal events in the same order.
  friend bool operator==(const PassJournal& a, const PassJournal& b) { return a.all() == b.all(); }

  // Filled by the readers of the journal (pass_journal.cpp); not for callers. Kept as it is in the
  // selection file beside the journal: no padding, the same on every build of one machine.
  struct Entry {
    std::uint64_t start = 0;  // the line's place in the text read (the journal)
    std::uint64_t iid = 0;
    std::uint32_t size = 0;                    // the line's length
    std::uint32_t name_at = 0, name_size = 0;  // the name's text among the names (a plain line's)
    std::uint32_t project_at = 0, project_size = 0;
    std::uint8_t flags = 0;
    std::uint8_t unused[3] = {};
  };
  // kPlain: a plain line, built on its first use, its facts read from its text; otherwise its
  // event is held built. The others say what the kept selection is taken forward by.
  static constexpr std::uint8_t kHasIid = 1, kKeptEmpty = 2, kPlain = 4, kNamed = 8, kIssue = 16, kClaim = 32,
                                kStart = 64;
  /// Fills `into` with the `bytes` of the text read at `offset`; false when it cannot.
  using ReadAt = std::function<bool(std::uint64_t offset, std::size_t bytes, char* into)>;
  /// The entries of lines `read` gives again, their plain names and projects among `names`, with
  /// the events of the entries that are not plain, each with its entry's place.
  PassJournal(ReadAt read, std::string names, std::vector<Entry> entries,
              std::vector<std::pair<std::size_t, nlohmann::json>> built);
  /// The same with the closed runs of `project`, their keys and their worktrees' folders, and the
  /// issues' first runs.
  PassJournal(ReadAt read, std::string names, std::vector<Entry> entries,
              std::vector<std::pair<std::size_t, nlohmann::json>> built, std::string project,
              std::vector<ClosedRun> closed, std::vector<RunKey> keys, std::vector<std::string> folders,
              std::vector<FirstRun> firsts);

 private:
  const nlohmann::json& build(std::size_t i) const;
  // The text of a plain entry's line, read again; none when it cannot be.
  std::optional<std::string> line(std::size_t i) const;

  // The closed run's events with their places in the journal; with `own_only`, not those held only
  // for naming a pass-wide event (before the run's last claim), which the entries hold as long as
  // they are kept.
  std::vector<std::pair<std::uint64_t, nlohmann::json>> read_closed_run(const ClosedRun& run,
                                                                        bool own_only = false) const;
  std::vector<std::uint64_t> closed_runs_keyed(std::uint32_t hash) const;

  ReadAt read_;
  std::shared_ptr<const std::string> names_;
  std::string project_;
  std::vector<ClosedRun> closed_;  // by issue
  std::vector<RunKey> keys_;       // by digest, then issue
  std::vector<std::string> folders_;
  std::vector<FirstRun> firsts_;  // by issue
  std::vector<Entry> entries_;
  // The journal's bytes read last, from `ahead_at_`: walks that look into one event of each of
  // many issues go forward through the journal, and one read then serves the lines that follow.
  // `ahead_` grows while reads go on forward and falls back when one jumps away.
  mutable std::string ahead_;
  mutable std::uint64_t ahead_at_ = 0;
  mutable std::size_t ahead_bytes_ = 0;
  std::uint64_t reach_ = 0;  // where the last line held as its place ends
  // The events built so far, by their places: of a long history most are never built.
  mutable std::unordered_map<std::size_t, nlohmann::json> built_;
  // Every event in order, once `all()` was asked for.
  mutable std::vector<nlohmann::json> all_;
  mutable bool all_built_ = false;
};

/// What `parse_pass_journal_text` selects of a whole journal text, held as a `PassJournal`: the
/// same events in the same order.
/// Given `now`, the pass-wide events past what is kept then are left out.
PassJournal select_pass_journal(std::string_view text, std::string_view project,
                                std::optional<std::uint64_t> now = std::nullopt);

/// How much the journal grows past the kept selection before a pass writes it again.
inline constexpr std::size_t kSelectionRewriteBytes = std::size_t{256} << 10;

/// The pass's journal of this machine for `project`: the kept selection (see the top of this
/// file) taken forward over the lines appended since, and, when `keep_selection`, written back when
/// the journal grew by `rewrite_bytes` or more since it or when it was missing or passed over (a
/// dry run keeps nothing). Nothing without a state folder or a readable journal; a failure to
/// write the selection only costs the next pass time. Given `now`, the pass-wide events past
/// what is kept then are left out (of the selection written too).
PassJournal read_pass_journal(const Env& env, std::string_view project, bool keep_selection = true,
                              std::size_t rewrite_bytes = kSelectionRewriteBytes,
                              std::optional<std::uint64_t> now = std::nullopt);
/// The same, failing with why (naming the journal) when a journal is there but cannot be opened
/// as a regular file or read to its end: no journal at all is an empty one, and a journal of any
/// size is read.
std::expected<PassJournal, std::string> read_pass_journal_checked(const Env& env, std::string_view project,
                                                                  bool keep_selection = true,
                                                                  std::size_t rewrite_bytes = kSelectionRewriteBytes,
                                                                  std::optional<std::uint64_t> now = std::nullopt);

/// `read_pass_journal_checked` begun at once on a thread of its own, for a pass that has other
/// work before it looks at its journal: `take` gives what that call gives, as if it were made then
/// (at the time it is given, no earlier than the start's), but for the journal's state, which is
/// the one at the start. Nothing is written before `take` (the kept selection is written there, on
/// the caller's thread). Dropped without `take`, it waits for the reading to end and writes nothing.
class PassJournalReadAhead {
 public:
  PassJournalReadAhead();
  PassJournalReadAhead(PassJournalReadAhead&&) noexcept;
  PassJournalReadAhead& operator=(PassJournalReadAhead&&) noexcept;
  ~PassJournalReadAhead();

  static PassJournalReadAhead start(const Env& env, std::string_view project, bool keep_selection = true,
                                    std::size_t rewrite_bytes = kSelectionRewriteBytes,
                                    std::optional<std::uint64_t> now = std::nullopt);
  /// The reading's journal as of `now` (none, or one earlier than the start's: the start's); once
  /// only (an empty journal after).
  std::expected<PassJournal, std::string> take(std::optional<std::uint64_t> now = std::nullopt);

 private:
  struct Reading;
  std::unique_ptr<Reading> reading_;
};

/// Where the kept selection of `project` is written beside the journal; none without a state
/// folder.
std::optional<std::filesystem::path> pass_journal_selection_path(const Env& env, std::string_view project);

}  // namespace tavrel
