#pragma once
// The one reader of a file an agent wrote (its transcripts, its rollouts): line by line, each line
// held to a cap and its value built only within `read_json_line`'s budget, so that whatever the
// agent wrote costs the loop its bytes in time and the cap in memory. A line past the cap is read
// through and passed over whole, with a warning.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/records/json.hpp"
#include "cli/src/base/store/read_only_file.hpp"

namespace tavrel {

/// The longest line of an agent's file that is read; a longer one is skipped.
inline constexpr std::size_t kAgentLineBytes = std::size_t{32} << 20;

/// Told of every line skipped for its length: the warning to give, which names the file and line.
using AgentLineSkipped = std::function<void(std::string warning)>;

/// The lines of one file an agent wrote, in order, without their line ends. Only a regular file is
/// read, never through a link (an agent's link could name any file of the loop's), and only its
/// first `allowance` bytes as it was when opened: a line the allowance cuts ends where it does.
class AgentFileLines {
 public:
  /// `skipped` may be empty where the caller has nobody to tell.
  AgentFileLines(const std::filesystem::path& file, AgentLineSkipped skipped, std::uint64_t allowance = UINT64_MAX);
  AgentFileLines(const AgentFileLines&) = delete;
  AgentFileLines& operator=(const AgentFileLines&) = delete;

  /// Whether the file could be opened.
  bool is_open() const { return file_.has_value(); }
  /// The next line within the cap, valid until the next call; none at the end or on a read error.
  std::optional<std::string_view> next();
  /// How many lines were passed over for their length.
  std::uint64_t skipped() const { return skipped_; }
  /// The number (from 1) in the file of the line `next` handed over last: a reader of the first
  /// line alone checks that it is the first.
  std::uint64_t line_number() const { return line_number_; }

 private:
  bool refill();
  void skip_line();

  std::filesystem::path path_;
  AgentLineSkipped on_skip_;
  std::optional<ReadOnlyFile> file_;
  std::uint64_t offset_ = 0, end_ = 0;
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
