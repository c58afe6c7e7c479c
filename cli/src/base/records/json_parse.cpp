#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/json_members.hpp"

#include "cli/src/base/records/json_check.hpp"
#include "cli/src/base/records/json_line.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::records {

std::string RecordError::placed() const {
  return place.empty() ? message : place + ": " + message;
}

namespace {

// A value that keeps nothing: the reader instantiated with it checks a text as it reads one,
// with the same errors, and builds nothing.
struct Discarded {
  Discarded() = default;
  template <class T>
  explicit Discarded(T&&) {}
  static Discarded array() { return {}; }
  static Discarded object() { return {}; }
  void push_back(Discarded&&) {}
  Discarded& operator[](const std::string&) { return *this; }
};

// A recursive-descent reader rather than the library's own parser: we need messages that name a
// line and column but never echo the text (the library's quote the last token read, which can be
// a token), duplicate keys refused at the key, and a hard depth limit.
template <class Json>
class StrictParser {
 public:
  StrictParser(std::string_view text, bool refuse_duplicates)
      : text_(text), refuse_duplicates_(refuse_duplicates) {}
  /// Also hands over the top-level object's members one by one, where a name may repeat.
  StrictParser(std::string_view text, std::vector<std::pair<std::string, Json>>& top_members)
      : text_(text), refuse_duplicates_(true), top_members_(&top_members) {}
  /// Also counts every value and key as it reads: past `budget`, the reading stops there.
  StrictParser(std::string_view text, std::size_t budget) : text_(text), refuse_duplicates_(false), budget_(budget) {}

  /// Whether the reading stopped at the budget.
  bool over_budget() const { return over_budget_; }

  static constexpr bool kBuilds = !std::is_same_v<Json, Discarded>;

  std::expected<Json, RecordError> run() {
    std::optional<Json> value = parse_value(0);
    if (value) {
      skip_white_space();
      if (pos_ < text_.size()) fail_at(pos_, "trailing characters");
    }
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(*value);
  }

 private:
  // Positions follow the usual convention of JSON readers: line from 1, column counted in bytes
  // up to and including the offending byte; at the end of the text, the length of the last line.
  void fail_at(std::size_t offending, std::string_view what) {
    if (error_) return;
    const std::size_t end = std::min(offending + 1, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = RecordError{fmt::format("{} at line {} column {}", what, line, end - line_start), {}};
  }
  void fail_at_end(std::string_view what) { fail_at(text_.size(), what); }

  // One more value or key; false (with the error set) past the budget.
  bool count() {
    if (++counted_ <= budget_) return true;
    over_budget_ = true;
    fail_at(pos_, fmt::format("more than {} values and keys", budget_));
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_white_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  std::optional<Json> parse_value(std::size_t depth) {
    skip_white_space();
    if (!count()) return std::nullopt;
    if (at_end()) {
      fail_at_end("EOF while parsing a value");
      return std::nullopt;
    }
    switch (peek()) {
      case 'n': return parse_literal("null", Json(nullptr));
      case 't': return parse_literal("true", Json(true));
      case 'f': return parse_literal("false", Json(false));
      case '"': {
        std::optional<std::string> s = parse_string();
        if (!s) return std::nullopt;
        return Json(std::move(*s));
      }
      case '[': return parse_array(depth + 1);
      case '{': return parse_object(depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        fail_at(pos_, "expected value");
        return std::nullopt;
    }
  }

  std::optional<Json> parse_literal(std::string_view word, Json value) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (at_end()) {
        fail_at_end("EOF while parsing a value");
        return std::nullopt;
      }
      if (peek() != word[i]) {
        fail_at(pos_, "expected ident");
        return std::nullopt;
      }
    }
    return value;
  }

  bool is_digit(std::size_t i) const {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  }

  // Digits where the grammar needs at least one; false (with the error set) otherwise.
  bool expect_digits() {
    if (at_end()) {
      fail_at_end("EOF while parsing a value");
      return false;
    }
    if (!is_digit(pos_)) {
      fail_at(pos_, "invalid number");
      return false;
    }
    while (is_digit(pos_)) ++pos_;
    return true;
  }

  std::optional<Json> parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) {
      fail_at_end("EOF while parsing a value");
      return std::nullopt;
    }
    if (peek() == '0') {
      ++pos_;
      if (is_digit(pos_)) {
        fail_at(pos_, "invalid number");
        return std::nullopt;
      }
    } else if (!expect_digits()) {
      return std::nullopt;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      is_float = true;
      if (!expect_digits()) return std::nullopt;
    }
    std::optional<long> exponent;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      is_float = true;
      bool exponent_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) exponent_negative = text_[pos_++] == '-';
      const std::size_t exponent_start = pos_;
      if (!expect_digits()) return std::nullopt;
      long e = 0;
      for (std::size_t i = exponent_start; i < pos_ && e < 100000; ++i) e = e * 10 + (text_[i] - '0');
      exponent = exponent_negative ? -e : e;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      // Whole numbers keep their integer kind as long as they fit; larger ones become floating
      // point, as every JSON reader of this library does.
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      }
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small to represent reads as zero; too large is an error. Which one it is follows
      // from the decimal position of the first significant digit.
      long magnitude = 0;
      std::size_t i = start + (negative ? 1 : 0);
      while (i < int_end && text_[i] == '0') ++i;
      if (i < int_end) {
        magnitude = static_cast<long>(int_end - i);
      } else {
        for (std::size_t k = int_end + 1; k < pos_ && text_[k] == '0'; ++k) --magnitude;
      }
      magnitude += exponent.value_or(0);
      if (magnitude > 0) {
        fail_at(pos_ - 1, "number out of range");
        return std::nullopt;
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last) {
      fail_at(pos_ - 1, "invalid number");
      return std::nullopt;
    }
    return Json(d);
  }

  std::optional<unsigned> parse_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (at_end()) {
        fail_at_end("EOF while parsing a string");
        return std::nullopt;
      }
      const char c = peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else {
        fail_at(pos_, "invalid escape");
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // Called with `pos_` on the opening quote; leaves it after the closing one.
  std::optional<std::string> parse_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) {
        fail_at_end("EOF while parsing a string");
        return std::nullopt;
      }
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        return std::nullopt;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_char_length(text_, pos_);
        if (n == 0) {
          fail_at(pos_, "invalid unicode code point");
          return std::nullopt;
        }
        if constexpr (kBuilds) out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        // A run of plain bytes is copied at once: a long string (a progress line of megabytes)
        // is most of its record, and a byte at a time costs more than reading it did.
        std::size_t end = pos_ + 1;
        while (end < text_.size()) {
          const unsigned char d = static_cast<unsigned char>(text_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        if constexpr (kBuilds) out.append(text_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      ++pos_;
      if (at_end()) {
        fail_at_end("EOF while parsing a string");
        return std::nullopt;
      }
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<unsigned> cp = parse_hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            fail_at(pos_ - 1, "lone leading surrogate in hex escape");
            return std::nullopt;
          }
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (at_end() || peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
              if (at_end()) {
                fail_at_end("EOF while parsing a string");
              } else {
                fail_at(pos_, "unexpected end of hex escape");
              }
              return std::nullopt;
            }
            pos_ += 2;
            std::optional<unsigned> low = parse_hex4();
            if (!low) return std::nullopt;
            if (*low < 0xDC00 || *low > 0xDFFF) {
              fail_at(pos_ - 1, "lone leading surrogate in hex escape");
              return std::nullopt;
            }
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          fail_at(pos_ - 1, "invalid escape");
          return std::nullopt;
      }
      // A check keeps none of a string of escapes either.
      if constexpr (!kBuilds) out.clear();
    }
  }

  bool enter(std::size_t depth) {
    if (depth > kMaxJsonDepth) {
      fail_at(pos_, "recursion limit exceeded");
      return false;
    }
    ++pos_;
    return true;
  }

  std::optional<Json> parse_array(std::size_t depth) {
    if (!enter(depth)) return std::nullopt;
    Json array = Json::array();
    skip_white_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      std::optional<Json> element = parse_value(depth);
      if (!element) return std::nullopt;
      array.push_back(std::move(*element));
      skip_white_space();
      if (at_end()) {
        fail_at_end("EOF while parsing a list");
        return std::nullopt;
      }
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      if (peek() != ',') {
        fail_at(pos_, "expected `,` or `]`");
        return std::nullopt;
      }
      ++pos_;
      skip_white_space();
      if (!at_end() && peek() == ']') {
        fail_at(pos_, "trailing comma");
        return std::nullopt;
      }
    }
  }

  std::optional<Json> parse_object(std::size_t depth) {
    if (!enter(depth)) return std::nullopt;
    Json object = Json::object();
    // The sorted object looks keys up cheaply itself; the ordered one searches linearly, so it
    // gets a set beside it to keep large objects from turning quadratic.
    std::unordered_set<std::string> seen;
    skip_white_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return object;
    }
    while (true) {
      skip_white_space();
      if (at_end()) {
        fail_at_end("EOF while parsing an object");
        return std::nullopt;
      }
      if (peek() == '}') {
        fail_at(pos_, "trailing comma");
        return std::nullopt;
      }
      if (peek() != '"') {
        fail_at(pos_, "key must be a string");
        return std::nullopt;
      }
      if (!count()) return std::nullopt;
      std::optional<std::string> key = parse_string();
      if (!key) return std::nullopt;
      // A key given twice only needs finding where it is refused: otherwise the assignment below
      // keeps the last value (the ordered object in the place of the first).
      bool duplicate = false;
      if (refuse_duplicates_) {
        if constexpr (std::is_same_v<Json, nlohmann::json>) {
          duplicate = object.contains(*key);
        } else {
          duplicate = !seen.insert(*key).second;
        }
      }
      if (duplicate && !(top_members_ && depth == 1)) {
        fail_at(pos_ - 1, fmt::format("duplicate field `{}`", *key));
        return std::nullopt;
      }
      skip_white_space();
      if (at_end()) {
        fail_at_end("EOF while parsing an object");
        return std::nullopt;
      }
      if (peek() != ':') {
        fail_at(pos_, "expected `:`");
        return std::nullopt;
      }
      ++pos_;
      std::optional<Json> value = parse_value(depth);
      if (!value) return std::nullopt;
      if (top_members_ && depth == 1) top_members_->emplace_back(*key, *value);
      object[*key] = std::move(*value);
      skip_white_space();
      if (at_end()) {
        fail_at_end("EOF while parsing an object");
        return std::nullopt;
      }
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      if (peek() != ',') {
        fail_at(pos_, "expected `,` or `}`");
        return std::nullopt;
      }
      ++pos_;
    }
  }

  std::string_view text_;
  bool refuse_duplicates_;
  std::vector<std::pair<std::string, Json>>* top_members_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t budget_ = static_cast<std::size_t>(-1);
  std::size_t counted_ = 0;
  bool over_budget_ = false;
  std::optional<RecordError> error_;
};

}  // namespace

std::expected<nlohmann::json, RecordError> parse_json_strict(std::string_view text) {
  return StrictParser<nlohmann::json>(text, true).run();
}

std::expected<nlohmann::ordered_json, RecordError> parse_json_strict_ordered(std::string_view text) {
  return StrictParser<nlohmann::ordered_json>(text, true).run();
}

std::expected<JsonMembers, RecordError> parse_json_top_members(std::string_view text) {
  JsonMembers read;
  auto value = StrictParser<nlohmann::ordered_json>(text, read.members).run();
  if (!value) return std::unexpected(std::move(value.error()));
  read.value = std::move(*value);
  if (!read.value.is_object()) read.members.clear();
  return read;
}

std::expected<nlohmann::json, RecordError> parse_json_value(std::string_view text) {
  return StrictParser<nlohmann::json>(text, false).run();
}

std::expected<nlohmann::ordered_json, RecordError> parse_json_value_ordered(std::string_view text) {
  return StrictParser<nlohmann::ordered_json>(text, false).run();
}

namespace {

std::string_view past_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.starts_with(kMark) ? text.substr(kMark.size()) : text;
}

}  // namespace

std::expected<nlohmann::json, RecordError> parse_outside_json(std::string_view text) {
  return parse_json_value(past_byte_order_mark(text));
}

std::expected<nlohmann::ordered_json, RecordError> parse_outside_json_ordered(std::string_view text) {
  return parse_json_value_ordered(past_byte_order_mark(text));
}

std::optional<RecordError> check_json_value(std::string_view text) {
  auto checked = StrictParser<Discarded>(text, false).run();
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

std::expected<nlohmann::json, JsonLineError> read_json_line(const JsonLine& line, std::size_t budget,
                                                             KeyGivenTwice twice) {
  // Counted by a reading that builds nothing, so that a line past the budget costs its bytes
  // alone; only a line within it is read again into its value. Every value and key counted takes
  // a byte of its own (and a line cut short one more, at its end), so a line shorter than the
  // budget is within it uncounted.
  if (line.text_.size() >= budget) {
    StrictParser<Discarded> counted(line.text_, budget);
    if (auto checked = counted.run(); !checked) {
      const auto kind = counted.over_budget() ? JsonLineError::Kind::kTooManyValues : JsonLineError::Kind::kMalformed;
      return std::unexpected(JsonLineError{kind, std::move(checked.error())});
    }
  }
  auto value = twice == KeyGivenTwice::kRefused ? parse_json_strict(line.text_) : parse_json_value(line.text_);
  if (!value) return std::unexpected(JsonLineError{JsonLineError::Kind::kMalformed, std::move(value.error())});
  return std::move(*value);
}

std::optional<std::string> string_at(const nlohmann::json& record, const nlohmann::json::json_pointer& pointer) {
  if (!record.is_object() || !record.contains(pointer)) return std::nullopt;
  const nlohmann::json& value = record.at(pointer);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

const nlohmann::json* member_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  const nlohmann::json* found = member_at(value, key);
  return found ? *found : kNull;
}

std::string text_member(const nlohmann::json& value, std::string_view key, std::string_view fallback) {
  const nlohmann::json& found = member_or_null(value, key);
  return found.is_string() ? found.get<std::string>() : std::string(fallback);
}

}  // namespace tavrel::records
