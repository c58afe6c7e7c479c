#pragma once
// The one reader of a file an agent wrote (its transcripts, its rollouts): line by line, each line
// held to a cap and its value built only within `read_json_line`'s budget, and only a span of the
// file read (its head, its tail, or what a pass's budget leaves), so that whatever the agent wrote
// costs the loop what it holds up to a bound, never what it claims: a sparse file of a terabyte
// costs nothing to make. A line past the cap is read through and passed over whole, with a
// warning. The files are only those a listing of `TranscriptPlaces` found, opened again from
// where they were found without following a link on the way.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/records/json.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_only_file.hpp"

namespace tavrel {

/// The longest line of an agent's file that is read; a longer one is skipped.
inline constexpr std::size_t kAgentLineBytes = std::size_t{32} << 20;

/// The most bytes of one agent's file, and of all of them together in one pass, that a reading
/// within a `TranscriptBudget` takes.
inline constexpr std::uint64_t kAgentFileBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kAgentPassBytes = std::uint64_t{2} << 30;

/// Told of every line skipped for its length and every file read only part way: the warning to
/// give, which names the file.
using AgentLineSkipped = std::function<void(std::string warning)>;

/// What one pass may read of the files agents wrote: so much of one file and so much in all. The
/// readers of one pass share one; not for two threads at once.
class TranscriptBudget {
 public:
  explicit TranscriptBudget(std::uint64_t pass_bytes = kAgentPassBytes, std::uint64_t file_bytes = kAgentFileBytes)
      : left_(pass_bytes), pass_bytes_(pass_bytes), file_bytes_(file_bytes) {}
  TranscriptBudget(const TranscriptBudget&) = delete;
  TranscriptBudget& operator=(const TranscriptBudget&) = delete;

  std::uint64_t file_bytes() const { return file_bytes_; }
  std::uint64_t pass_bytes() const { return pass_bytes_; }
  /// What the pass may still read.
  std::uint64_t left() const { return left_; }
  void spend(std::uint64_t bytes) { left_ -= bytes < left_ ? bytes : left_; }

 private:
  std::uint64_t left_, pass_bytes_, file_bytes_;
};

/// How much of an agent's file is read. There is no span of the whole file.
class AgentFileSpan {
 public:
  /// Its first `bytes`: a line the end cuts ends there.
  static AgentFileSpan head(std::uint64_t bytes) { return {Kind::kHead, bytes, nullptr}; }
  /// Its last `bytes`, from the first line that begins within them (what an agent wrote last).
  static AgentFileSpan tail(std::uint64_t bytes) { return {Kind::kTail, bytes, nullptr}; }
  /// The same tail, but no more of it than `budget` has left, its bytes spent there as they are
  /// read; a tail the budget cut shorter says so with a warning.
  static AgentFileSpan tail_within(std::uint64_t bytes, TranscriptBudget& budget) { return {Kind::kTail, bytes, &budget}; }
  /// From its start as far as `budget` allows, its bytes spent there as they are read; a file
  /// read only part way is read that far, and says so with a warning.
  static AgentFileSpan within(TranscriptBudget& budget) { return {Kind::kBudget, 0, &budget}; }

 private:
  friend class AgentFileLines;
  enum class Kind { kHead, kTail, kBudget };
  AgentFileSpan(Kind kind, std::uint64_t bytes, TranscriptBudget* budget) : kind_(kind), bytes_(bytes), budget_(budget) {}
  Kind kind_;
  std::uint64_t bytes_;
  TranscriptBudget* budget_;
};

/// A file an agent wrote, as a listing of a `TranscriptPlace` found it: the place it was found in,
/// and the names from there down to it, each opened again when the file is, without following a
/// link where the place is the agent's (a run's own HOME), and the file itself never through one.
class AgentFile {
 public:
  /// Where it lies, in words: for messages and as the key of what was read of it. It is reached
  /// again only through `open`, each name below its place without the links an agent put there.
  const HeldPlace& path() const { return path_; }
  /// When it was last written as the listing saw it (Unix seconds); none when unknown.
  std::optional<std::uint64_t> written_at() const { return written_at_; }
  /// The file opened for reading: none when it is gone, no regular file, or a link is on the way.
  std::optional<ReadOnlyFile> open() const;

  auto operator<=>(const AgentFile& other) const { return path_ <=> other.path_; }
  bool operator==(const AgentFile& other) const { return path_ == other.path_; }

 private:
  friend class TranscriptPlace;
  AgentFile(std::filesystem::path base, std::vector<std::string> parts, bool follow_folders,
            std::optional<std::uint64_t> written_at);

  std::filesystem::path base_;
  std::vector<std::string> parts_;  ///< the folders below `base_`, then the file's name
  bool follow_folders_ = false;
  HeldPlace path_;
  std::optional<std::uint64_t> written_at_;
};

/// The lines of one file an agent wrote, in order, without their line ends: only a regular file,
/// never through a link, and only the span asked for of the file as it was when opened.
class AgentFileLines {
 public:
  /// `skipped` may be empty where the caller has nobody to tell.
  AgentFileLines(const AgentFile& file, AgentLineSkipped skipped, AgentFileSpan span);
  AgentFileLines(const AgentFileLines&) = delete;
  AgentFileLines& operator=(const AgentFileLines&) = delete;

  /// Whether the file could be opened.
  bool is_open() const { return file_.has_value(); }
  /// The next line within the cap, valid until the next call; none at the end or on a read error.
  std::optional<std::string_view> next();
  /// How many lines were passed over for their length.
  std::uint64_t skipped() const { return skipped_; }
  /// The number (from 1) of the line `next` handed over last, counted from where the span
  /// begins: a reader of a head's first line checks that it is the first.
  std::uint64_t line_number() const { return line_number_; }

 private:
  bool refill();
  void skip_line(std::uint64_t begin);
  void keep_pending(const char* start, std::size_t length);
  void say_cut();

  HeldPlace path_;
  AgentLineSkipped on_skip_;
  std::optional<ReadOnlyFile> file_;
  TranscriptBudget* budget_ = nullptr;
  bool tail_ = false;
  bool drop_partial_ = false;  // a tail that begins inside a line passes over the rest of it
  std::uint64_t offset_ = 0, end_ = 0;
  std::uint64_t line_begin_ = 0;  // where the line being read began
  std::string block_;
  std::size_t at_ = 0, got_ = 0;
  std::string pending_;  // the start of a line that runs past the block
  bool overlong_ = false;
  bool ended_ = false;
  std::uint64_t line_number_ = 0;
  std::uint64_t skipped_ = 0;
};

class Output;
/// Each skipped line's warning given as `out`'s warning (`out` outlives every reader it is given to).
AgentLineSkipped warn_skipped_lines(Output& out);

/// The value of one line of an agent's file, when it is JSON within `read_json_line`'s budget.
std::optional<nlohmann::json> agent_line_json(std::string_view line);

}  // namespace tavrel
