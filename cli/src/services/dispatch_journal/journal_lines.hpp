#pragma once
// Inside the journal's library: one kept line read back into its event, and the pass's compact
// selection of lines, shared by the readers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/dispatch_journal/pass_journal.hpp"

namespace tavrel {

/// The journal grows for ever; it is read whole, so the cap only keeps a runaway file from taking
/// the machine's memory.
inline constexpr std::size_t kMaxJournalBytes = std::size_t{4} << 30;

/// A line's event as the JSON reader gives it: a plain line (no escapes, no text past ASCII,
/// plain numbers, shallow nesting) built without that reader, any other line through it. None
/// when the line is no JSON.
std::optional<nlohmann::json> read_journal_line(std::string_view line);
/// The member `key` of the event `read_journal_line` gives (null when there is none, the event is
/// no object or the line no JSON), a plain line's other members left unbuilt.
nlohmann::json read_journal_member(std::string_view line, std::string_view key);

/// Whether `text` is `want`, compared byte by byte: the readers compare each line's short event
/// name and project with a few words, where a call for each comparison costs more than it.
[[gnu::always_inline]] inline bool same_short_text(std::string_view text, std::string_view want) {
  if (text.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (text[i] != want[i]) return false;
  return true;
}

/// The pass-wide names, each with its place below `kPassWideNames`.
inline constexpr std::size_t kPassWideNames = 7;
std::optional<std::size_t> pass_wide_name_index(std::string_view name);

/// The pass-wide names a walk back from the journal's end has met: the first of each it meets is
/// the newest of its name, which the pass keeps whatever its age.
class NewestPassWide {
 public:
  /// Whether `name` is a pass-wide name this walk meets for the first time.
  bool first(std::string_view name) {
    const auto which = pass_wide_name_index(name);
    if (!which || seen_[*which]) return false;
    seen_[*which] = true;
    return true;
  }

 private:
  std::array<bool, kPassWideNames> seen_{};
};

/// The texts of the names and projects of the plain lines a pass keeps, each once: a history of
/// a million lines spells only a few dozen. The texts follow each other, each ended by "\n" (which
/// no line holds), so that the index can be made again from the texts alone.
class LineNames {
 public:
  LineNames() = default;
  /// The texts as `text()` gave them (or anything: a text is only ever looked up whole).
  explicit LineNames(std::string text);

  /// Where `name` begins in `text()`, added when it is new; none when the texts would grow past
  /// the places an entry holds.
  std::optional<std::uint32_t> place(std::string_view name);
  const std::string& text() const { return text_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The texts placed last, tried before the index: a journal's lines spell the same few over and
  // over, and most lines then cost a comparison or two instead of a hash.
  struct Recent {
    std::uint32_t at = 0, size = 0;
  };
  static constexpr std::size_t kRecent = 8;
  std::string text_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
  std::array<Recent, kRecent> recent_{};
  std::size_t recent_count_ = 0, recent_next_ = 0;
};

/// The lines a pass keeps, in file order: an entry for each (where the line begins in the text
/// read, and for a plain line what the pass asks of it, its name and project placed in `names`)
/// and in `built` the events of the lines that are not plain, each with its entry's place, in
/// order. The lines' texts are not held: they stay where they were read, and are read again when
/// an event is built. A line longer than an entry can place is held as its event alone.
/// The issues whose last run is over are rows in `closed` (by issue) instead, with the keys that
/// name their worktrees and agents and the folders of those worktrees. `firsts` says where each
/// issue's first claim and first run began (by issue), lines long let go included.
struct PassLines {
  LineNames names;
  std::vector<PassJournal::Entry> entries;
  std::vector<std::pair<std::size_t, nlohmann::json>> built;
  std::vector<PassJournal::ClosedRun> closed;
  std::vector<PassJournal::RunKey> keys;
  LineNames folders;
  std::vector<PassJournal::FirstRun> firsts;
};

/// Fills `into` with the `bytes` of the text at `offset`; false when it cannot.
using ReadJournalAt = std::function<bool(std::size_t offset, std::size_t bytes, char* into)>;

/// What `parse_pass_journal_text` keeps of `text` (its last line judged whole or torn as there),
/// held as `PassLines`, the text looked through where it lies in pieces of `piece_bytes`; each
/// entry's flags also say whether it names a pass-wide event and whether it is an issue's "claim"
/// or "start".
PassLines select_pass_lines(std::string_view text, std::string_view project,
                            std::size_t piece_bytes = std::size_t{256} << 10);
/// The selection of the whole lines of `text` as the pass reads them forward, in pieces of about
/// `piece_bytes`: the runs that a piece begins and ends become rows where the piece is looked at,
/// or (`rows_when_taken`) only as it is taken forward over the pieces before. None when the text
/// cannot be read.
std::optional<PassLines> select_lines_forward(std::string_view text, std::string_view project, std::size_t piece_bytes,
                                              bool rows_when_taken = false);
/// The same of the lines of one issue alone (no pass-wide line of no issue), of a text of `size`
/// bytes that `read` gives; no closed runs. None when a read fails.
std::optional<PassLines> select_issue_lines(std::size_t size, std::string_view project, std::uint64_t iid,
                                            const ReadJournalAt& read);

}  // namespace tavrel
