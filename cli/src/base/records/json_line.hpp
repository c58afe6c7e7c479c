#pragma once
// One line of JSON that another program wrote to this one (a request to the MCP server, a line of
// a `tavrel --json` run the desktop reads) and the one reader that takes its value. A DOM costs
// a hundred bytes and more for each value and key, so a short line of many small ones would take
// far more memory than its bytes: the reader counts every value and key of the whole line before
// it builds anything, and a line past the budget costs no more than its own bytes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/src/base/records/json.hpp"
#include "cli/src/base/records/record_error.hpp"

namespace tavrel::records {

/// The most values one line may hold, counting every object, array, string, number and literal
/// and every key of an object: a listing of 5,000 sites of 400 each. Built, any line of at most
/// 128 MiB within it stays under 512 MB with its own bytes.
inline constexpr std::size_t kMaxJsonLineValues = 2'000'000;

/// Why a line gave no value: it holds more values than the budget (`kTooManyValues`, found before
/// anything was built), or it is not one JSON value (`kMalformed`, with the strict reader's
/// description and place in `detail`, as `parse_json_value` gives it).
struct JsonLineError {
  enum class Kind { kTooManyValues, kMalformed };
  Kind kind;
  RecordError detail;
};

class JsonLine;

/// What a key given twice in one object of a line does.
enum class KeyGivenTwice {
  kLastKept,  // as `parse_json_value` reads it: the last value stands
  kRefused,   // as `parse_json_strict` reads it: the line is malformed ("duplicate field")
};

/// The value of `line`, read as `parse_json_value` reads a text (or, with `twice` kRefused, as
/// `parse_json_strict` does), when the line holds at most `budget` values and keys. A line whose
/// readers may differ on a key given twice (a request another program shows before it is carried
/// out) is read with kRefused.
std::expected<nlohmann::json, JsonLineError> read_json_line(const JsonLine& line,
                                                             std::size_t budget = kMaxJsonLineValues,
                                                             KeyGivenTwice twice = KeyGivenTwice::kLastKept);

/// The digits the line's top-level member `key` (its last) was written with, when the line is an
/// object and that member is a number with a fraction, an exponent or past 64 bits: the reader
/// gives such a number as a double, and an answer may have to copy it as it was written. Only for
/// a line that `read_json_line` read.
std::optional<std::string> written_float_member(const JsonLine& line, std::string_view key);

/// A line as it was read, its bytes kept out of reach of every other JSON reader: its value is
/// had only through `read_json_line`, so a reader of another program's lines cannot build one
/// past the budget.
class JsonLine {
 public:
  JsonLine() = default;
  explicit JsonLine(std::string text) : text_(std::move(text)) {}
  JsonLine(JsonLine&&) noexcept = default;
  JsonLine& operator=(JsonLine&&) noexcept = default;
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;

  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  /// The bytes, given up, for a reader that keeps the line as words (an answer that may be plain
  /// text, kept to be read again as lines).
  std::string into_words() && { return std::move(text_); }

 private:
  friend std::expected<nlohmann::json, JsonLineError> read_json_line(const JsonLine& line, std::size_t budget,
                                                                     KeyGivenTwice twice);
  friend std::optional<std::string> written_float_member(const JsonLine& line, std::string_view key);

  std::string text_;
};

}  // namespace tavrel::records
