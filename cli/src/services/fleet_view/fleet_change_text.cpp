#include "cli/src/services/fleet_view/fleet_change_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/fleet_view/fleet_view_lines.hpp"
#include "cli/src/services/portal/change_answer.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

const json* change_member(const json* object, const char* key) { return fleet_member(object, key); }
const json* change_member(const json& object, const char* key) { return fleet_member(object, key); }
std::string vt(const json* value) { return json_value_text(value); }
std::optional<std::string> text_of(const json* value) { return fleet_text(value); }
std::string sentence(const json* value) { return fleet_sentence(value); }

bool is_object(const json* value) { return value && value->is_object(); }
bool is_array(const json* value) { return value && value->is_array(); }
bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

void append_word(std::string& command, const std::string& word) { command += " " + word; }

}  // namespace

const json* fleet_member(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}
const json* fleet_member(const json& object, const char* key) { return fleet_member(&object, key); }

std::optional<std::string> fleet_text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return one_line(value->get_ref<const std::string&>());
}

std::string fleet_sentence(const json* value) {
  if (auto text = fleet_text(fleet_member(value, "text"))) return *text;
  return json_value_text(value);
}


std::string fleet_progress_line(const json& step) {
  return "  [" + vt(change_member(step, "status")) + "] " + sentence(&step) + "\n";
}

namespace {

// A strict one-pass reader of a progress step's JSON text that keeps only its "status" and
// "text" members. It accepts a subset of JSON on which it agrees with the JSON parser exactly;
// whatever lies outside that subset makes it give up (never guess), and the caller parses.
class PlainStepReader {
 public:
  explicit PlainStepReader(std::string_view data) : data_(data) {}

  // Reads the whole text; false when the text is outside the handled subset.
  bool read() {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return false;  // no text: the step reads as its whole JSON
    while (true) {
      std::string_view key;
      if (peek() != '"' || !read_text(key_, key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      const bool is_text = is_word(key, "text");
      if (is_text || is_word(key, "status")) {
        bool& seen = is_text ? has_text_ : has_status_;
        if (seen) return false;
        seen = true;
        if (peek() == '"') {
          if (!read_text(is_text ? text_buffer_ : status_buffer_, is_text ? text_ : status_)) return false;
          (is_text ? text_is_string_ : status_is_string_) = true;
          (is_text ? text_printable_ : status_printable_) = printable_;
        } else if (is_text || !read_literal("null")) {
          return false;
        }
      } else if (!skip_value(0)) {
        return false;
      }
      skip_space();
      if (take('}')) break;
      if (!take(',')) return false;
      skip_space();
    }
    return end() && text_is_string_;
  }

  // Writes the whole text as the JSON writer writes the value it parses to: compact, each
  // object's members in key order, strings escaped as that writer escapes them. False when the
  // text is outside the handled subset: not an object, a key with an escape, a repeated key,
  // "-0", or anything `read` gives up on but a missing "text".
  bool write_compact(std::string& out) {
    skip_space();
    // A portal writes its steps as this writer does, so most come out byte for byte as they are:
    // checking that costs less than writing them again.
    const std::size_t start = pos_;
    if (peek() == '{' && is_canonical(0) && at_end()) {
      out.append(data_.substr(start));
      return true;
    }
    pos_ = start;
    if (peek() != '{' || !write_value(0, out)) return false;
    return end();
  }

  // The status, when it is a text; none when it is null or absent.
  std::optional<std::string_view> status() const {
    return status_is_string_ ? std::optional<std::string_view>(status_) : std::nullopt;
  }
  std::string_view text() const { return text_; }
  // Whether the status and the text show on one line as they are: printable ASCII only.
  bool status_printable() const { return status_printable_; }
  bool text_printable() const { return text_printable_; }

 private:
  static constexpr int kMaxDepth = 32;
  // The bytes a string holds as they are: printable ASCII but the quote and the backslash.
  static constexpr auto kPlainByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();
  static constexpr std::size_t kMaxDigits = 18;

  // Keys are compared a dozen times a step: a word of a known length, without a call.
  template <std::size_t N>
  static bool is_word(std::string_view key, const char (&word)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
  }
  // Byte order of two keys, for the short keys of a step, without a call.
  static int compare_keys(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < common; ++k)
      if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]) ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }

  char peek() const { return pos_ < data_.size() ? data_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= data_.size(); }
  bool take(char c) {
    if (at_end() || data_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (data_[pos_] == ' ' || data_[pos_] == '\t' || data_[pos_] == '\n' || data_[pos_] == '\r'))
      ++pos_;
  }
  bool end() {
    skip_space();
    return at_end();
  }
  bool read_literal(std::string_view word) {
    if (data_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool read_hex4(char32_t& value) {
    if (pos_ + 4 > data_.size()) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit(data_[pos_++]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }
  // Moves past the run of plain bytes at `pos_`: sixteen at a time where the processor can, then
  // eight at a time while a whole word is plain.
  void skip_plain_bytes() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto has_zero_byte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
    // Local copies: the loop runs over every byte of a step and keeps them in registers.
    const char* const bytes = data_.data();
    const std::size_t size = data_.size();
    std::size_t i = pos_;
#if defined(__SSE2__)
    // Most texts of a step are short, so the first block usually holds their closing quote. A
    // control byte and a byte past ASCII are the ones below a space when read as signed.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(' ');
    for (; i + 16 <= size; i += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(here, backslash)),
                                        _mm_cmplt_epi8(here, space));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)); mask != 0) {
        pos_ = i + static_cast<std::size_t>(__builtin_ctz(mask));
        return;
      }
    }
#endif
    while (i < size) {
      if (size - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        const bool below_space = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
        if ((word & kHigh) == 0 && !below_space && !has_zero_byte(word ^ ('"' * kOnes)) &&
            !has_zero_byte(word ^ ('\\' * kOnes))) {
          i += 8;
          continue;
        }
      }
      // A word that holds a byte to stop at: up to eight bytes, one by one.
      for (const std::size_t word_end = std::min(i + 8, size); i < word_end; ++i)
        if (!kPlainByte[static_cast<unsigned char>(bytes[i])]) {
          pos_ = i;
          return;
        }
    }
    pos_ = i;
  }

  // The length of the well-formed UTF-8 sequence at `pos_` (shortest form, no surrogates, at
  // most U+10FFFF), or 0.
  std::size_t utf8_length() const {
    auto byte = [&](std::size_t k) { return pos_ + k < data_.size() ? static_cast<unsigned char>(data_[pos_ + k]) : 0; };
    auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
    const unsigned char b0 = byte(0);
    if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  // Reads the string at `pos_` (its opening quote) and appends what it decodes to into `out`.
  bool read_string(std::string& out) {
    ++pos_;
    while (true) {
      // The run of plain characters is copied whole.
      const std::size_t run = pos_;
      skip_plain_bytes();
      out.append(data_.substr(run, pos_ - run));
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = utf8_length();
        if (length == 0) return false;
        out.append(data_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      ++pos_;  // the backslash
      if (at_end()) return false;
      const char escape = data_[pos_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (!read_literal("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // Reads the string at `pos_` into `view`: the characters where they lie when it holds no
  // escape, else its decoded form kept in `buffer`. A step holds a dozen strings, nearly all
  // short and printable ASCII: those are found here, sixteen bytes at a time, without a call,
  // and marked `printable_` (a terminal shows them as they are); whatever else a string holds is
  // read on from where this stopped.
  [[gnu::always_inline]] bool read_text(std::string& buffer, std::string_view& view) {
    const std::size_t quote = pos_;
    ++pos_;
    printable_ = false;
#if defined(__SSE2__)
    const char* const bytes = data_.data();
    const std::size_t size = data_.size();
    // A stop is the quote, the backslash, a control byte or DEL, or a byte past ASCII (those are
    // below a space when read as signed).
    auto stops = [&](std::size_t at) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('"')), _mm_cmpeq_epi8(here, _mm_set1_epi8('\\'))),
          _mm_or_si128(_mm_cmplt_epi8(here, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(here, _mm_set1_epi8('\x7f'))));
      return static_cast<unsigned>(_mm_movemask_epi8(stop));
    };
    std::size_t i = pos_;
    unsigned mask = 0;
    for (; i + 16 <= size; i += 16)
      if ((mask = stops(i)) != 0) break;
    // The last bytes are looked at as the end of the last sixteen, those before them left out.
    if (mask == 0 && i < size && size >= 16) {
      mask = stops(size - 16) >> (i - (size - 16));
      if (mask == 0) i = size;
    }
    if (mask != 0) {
      pos_ = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (bytes[pos_] == '"') {
        view = data_.substr(quote + 1, pos_ - quote - 1);
        ++pos_;
        printable_ = true;
        return true;
      }
    } else if (i > pos_) {
      pos_ = i;
    }
#endif
    return read_text_on(quote, buffer, view);
  }

  // `read_text` from `pos_`, inside the string that opens at `quote`.
  [[gnu::noinline]] bool read_text_on(std::size_t quote, std::string& buffer, std::string_view& view) {
    while (!at_end()) {
      skip_plain_bytes();
      if (at_end()) break;
      const auto c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"') {
        view = data_.substr(quote + 1, pos_ - quote - 1);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t length = utf8_length();
      if (length == 0) return false;
      pos_ += length;
    }
    pos_ = quote;
    buffer.clear();
    if (!read_string(buffer)) return false;
    view = buffer;
    return true;
  }

  // A number of the integer form with few digits: its value never changes how the step reads.
  bool skip_number() {
    take('-');
    const std::size_t first = pos_;
    while (!at_end() && data_[pos_] >= '0' && data_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - first;
    if (digits == 0 || digits > kMaxDigits || (digits > 1 && data_[first] == '0')) return false;
    const char next = peek();
    return next != '.' && next != 'e' && next != 'E';
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"': {
        std::string_view ignored;
        return read_text(scratch_, ignored);
      }
      case '{':
        ++pos_;
        skip_space();
        if (take('}')) return true;
        while (true) {
          std::string_view ignored;
          if (peek() != '"' || !read_text(scratch_, ignored)) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take('}')) return true;
          if (!take(',')) return false;
          skip_space();
        }
      case '[':
        ++pos_;
        skip_space();
        if (take(']')) return true;
        while (true) {
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (take(']')) return true;
          if (!take(',')) return false;
          skip_space();
        }
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      default: return skip_number();
    }
  }

  // Whether the value at `pos_` is what the writer would write for it, to the byte: no blank
  // between its parts, each object's keys in increasing byte order, strings without an escape,
  // no "-0". Moves past it, or gives up where it first differs.
  bool is_canonical(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"': {
        std::string_view ignored;
        return read_in_place(ignored);
      }
      case '{': {
        ++pos_;
        if (take('}')) return true;
        std::optional<std::string_view> previous;
        while (true) {
          std::string_view key;
          if (peek() != '"' || !read_in_place(key)) return false;
          if (previous && compare_keys(*previous, key) >= 0) return false;
          previous = key;
          if (!take(':') || !is_canonical(depth + 1)) return false;
          if (take('}')) return true;
          if (!take(',')) return false;
        }
      }
      case '[':
        ++pos_;
        if (take(']')) return true;
        while (true) {
          if (!is_canonical(depth + 1)) return false;
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      default: {
        const std::size_t first = pos_;
        return skip_number() && data_.substr(first, pos_ - first) != "-0";
      }
    }
  }

  bool write_value(int depth, std::string& out) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"': return write_string(out);
      case '{': return write_object(depth, out);
      case '[':
        ++pos_;
        out += '[';
        skip_space();
        if (!take(']')) {
          while (true) {
            if (!write_value(depth + 1, out)) return false;
            skip_space();
            if (take(']')) break;
            if (!take(',')) return false;
            out += ',';
            skip_space();
          }
        }
        out += ']';
        return true;
      case 't': return copy_literal("true", out);
      case 'f': return copy_literal("false", out);
      case 'n': return copy_literal("null", out);
      default: {
        const std::size_t first = pos_;
        if (!skip_number()) return false;
        const std::string_view number = data_.substr(first, pos_ - first);
        if (number == "-0") return false;  // the writer gives "0"
        out.append(number);
        return true;
      }
    }
  }

  bool copy_literal(std::string_view word, std::string& out) {
    if (!read_literal(word)) return false;
    out.append(word);
    return true;
  }

  // Whether a string read by `read_text` lies where it was (it held no escape).
  bool in_place(std::string_view view) const {
    return view.empty() || (view.data() >= data_.data() && view.data() < data_.data() + data_.size());
  }

  [[gnu::always_inline]] bool read_in_place(std::string_view& view) {
    return read_text(scratch_, view) && in_place(view);
  }

  // A string that held no escape is written as it lies: its bytes are printable ASCII or
  // well-formed UTF-8, which the writer leaves as they are.
  bool write_string(std::string& out) {
    std::string_view view;
    if (!read_text(scratch_, view)) return false;
    out += '"';
    if (in_place(view)) {
      out.append(view);
    } else {
      append_json_escaped(out, view);
    }
    out += '"';
    return true;
  }

  static void append_json_escaped(std::string& out, std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
  }

  // One member as written: its key's bytes and where the member ends in the output.
  struct WrittenMember {
    std::size_t key_begin, key_end, end;
  };

  // Members are written as they come; only an object whose keys are out of order is put in
  // order afterwards.
  bool write_object(int depth, std::string& out) {
    ++pos_;
    out += '{';
    skip_space();
    if (take('}')) {
      out += '}';
      return true;
    }
    const std::size_t body = out.size();
    std::vector<WrittenMember> members;
    members.reserve(8);
    bool in_order = true;
    while (true) {
      std::string_view key;
      if (peek() != '"' || !read_in_place(key)) return false;
      out += '"';
      const std::size_t key_begin = out.size();
      out.append(key);
      const std::size_t key_end = out.size();
      out += '"';
      skip_space();
      if (!take(':')) return false;
      out += ':';
      skip_space();
      if (!write_value(depth + 1, out)) return false;
      if (!members.empty()) {
        const WrittenMember& last = members.back();
        const int order = std::string_view(out).substr(last.key_begin, last.key_end - last.key_begin).compare(key);
        if (order == 0) return false;
        if (order > 0) in_order = false;
      }
      members.push_back({key_begin, key_end, out.size()});
      skip_space();
      if (take('}')) break;
      if (!take(',')) return false;
      out += ',';
      skip_space();
    }
    if (!in_order) {
      const std::string_view written(out);
      auto key_of = [&](const WrittenMember& m) { return written.substr(m.key_begin, m.key_end - m.key_begin); };
      std::vector<WrittenMember> sorted = members;
      std::sort(sorted.begin(), sorted.end(),
                [&](const WrittenMember& a, const WrittenMember& b) { return key_of(a) < key_of(b); });
      for (std::size_t i = 1; i < sorted.size(); ++i)
        if (key_of(sorted[i - 1]) == key_of(sorted[i])) return false;
      std::string ordered;
      ordered.reserve(out.size() - body);
      for (const WrittenMember& m : sorted) {
        if (!ordered.empty()) ordered += ',';
        ordered.append(written.substr(m.key_begin - 1, m.end - (m.key_begin - 1)));
      }
      out.replace(body, std::string::npos, ordered);
    }
    out += '}';
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::string key_, scratch_, status_buffer_, text_buffer_;
  std::string_view status_, text_;
  bool printable_ = false, status_printable_ = false, text_printable_ = false;
  bool has_status_ = false, has_text_ = false, status_is_string_ = false, text_is_string_ = false;
};

}  // namespace

std::optional<std::string> plain_fleet_progress_line(std::string_view step_json) {
  PlainStepReader reader(step_json);
  if (!reader.read()) return std::nullopt;
  const std::optional<std::string_view> status = reader.status();
  if ((!status || reader.status_printable()) && reader.text_printable()) {
    // Nearly every step: both parts go in as they are, written once into a line of their size.
    const std::string_view shown_status = status ? *status : "-", text = reader.text();
    const std::size_t size = shown_status.size() + text.size() + 6;
    std::string line;
    line.resize_and_overwrite(size, [&](char* at, std::size_t) {
      std::memcpy(at, "  [", 3);
      std::memcpy(at + 3, shown_status.data(), shown_status.size());
      std::memcpy(at + 3 + shown_status.size(), "] ", 2);
      std::memcpy(at + 5 + shown_status.size(), text.data(), text.size());
      at[size - 1] = '\n';
      return size;
    });
    return line;
  }
  std::string line;
  line.reserve(8 + (status ? status->size() : 1) + reader.text().size());
  line += "  [";
  if (!status) {
    line += '-';
  } else if (reader.status_printable()) {
    line.append(*status);
  } else {
    append_one_line(line, *status);
  }
  line += "] ";
  if (reader.text_printable()) {
    line.append(reader.text());
  } else {
    append_one_line(line, reader.text());
  }
  line += '\n';
  return line;
}

std::optional<std::string> plain_fleet_progress_record(std::string_view step_json) {
  PlainStepReader reader(step_json);
  std::string record;
  record.reserve(step_json.size() + 16);
  record += "{\"progress\":";
  if (!reader.write_compact(record)) return std::nullopt;
  record += '}';
  return record;
}

namespace {

// The undo command and the change text read a change through `member` (a key to its value, or
// null), so that a change's answer, whose said member is read only as said, gives them the same
// text as a record read whole.
template <class Member>
std::string undo_command_of(const Member& member) {
  const json* undo = member("undo");
  const std::string kind = vt(change_member(undo, "kind"));
  std::string command = "tavrel fleet change request";
  std::optional<std::string> env = text_of(member("environment"));
  if (text_of(change_member(undo, "kind")) == "move")
    if (auto to = text_of(change_member(member("plan"), "to_environment"))) env = to;
  append_word(command, env.value_or(""));
  append_word(command, kind);
  const json* servers = change_member(undo, "servers");
  if (kind == "update" || kind == "back") {
    for (const char* key : {"application", "version"})
      if (auto word = text_of(change_member(undo, key))) append_word(command, *word);
    if (is_array(servers))
      for (const auto& server : *servers) append_word(command, "--server " + vt(&server));
    for (const char* key : {"level", "site", "reason", "until"})
      if (auto word = text_of(change_member(undo, key))) append_word(command, std::string("--") + key + " " + *word);
    return command;
  }
  if (is_array(servers))
    for (const auto& server : *servers) append_word(command, vt(&server));
  if (const json* apps = change_member(undo, "applications"); is_array(apps))
    for (const auto& app : *apps) {
      std::string item = "--app " + vt(change_member(app, "name"));
      if (auto version = text_of(change_member(app, "version")); version && kind == "add") item += "@" + *version;
      append_word(command, item);
    }
  if (auto role = text_of(change_member(undo, "role"))) append_word(command, "--role " + *role);
  if (auto to = text_of(change_member(undo, "to_environment"))) append_word(command, "--to " + *to);
  return command;
}

std::string wait_suffix_of(const json* schedule, const json* waiting) {
  std::string suffix;
  if (auto at = text_of(change_member(schedule, "at"))) suffix += " at " + *at;
  if (is_object(waiting)) suffix += " (waiting: " + sentence(waiting) + ")";
  return suffix;
}

template <class Member>
std::string change_text_of(const std::string& state, const Member& member) {
  std::string text = vt(member("id")) + " " + state + ": " + sentence(change_member(member("plan"), "summary")) +
                     wait_suffix_of(member("schedule"), member("waiting")) + " (requested by " +
                     vt(member("requested_by")) + ")\n";
  if (const json* approvals = member("approvals"); is_array(approvals))
    for (const auto& approval : *approvals) text += "  approved by " + vt(change_member(approval, "by")) + "\n";
  const json* rejection = member("rejection");
  if (auto reason = text_of(change_member(rejection, "reason")))
    text += "  rejected by " + vt(change_member(rejection, "by")) + ": " + *reason + "\n";
  if (const json* progress = member("progress"); is_array(progress))
    for (const auto& step : *progress) text += fleet_progress_line(step);
  if (const json* servers = change_member(member("result"), "servers"); is_array(servers))
    for (const auto& server : *servers) {
      text += "  " + pad_right(vt(change_member(server, "name")), 14) + " " + (is_true(change_member(server, "ok")) ? "ok" : "FAILED");
      if (auto code = text_of(change_member(server, "code"))) text += " [" + *code + "]";
      text += ": " + vt(change_member(server, "text")) + "\n";
    }
  if (auto url = text_of(change_member(member("details"), "merge_request_url")))
    text += "  merge request: " + *url + "\n";
  if (is_true(member("can_approve"))) text += "  you may approve it on the portal's web page\n";
  if (is_object(member("undo"))) text += "  undo: " + undo_command_of(member) + "\n";
  return text;
}

auto record_members(const json& change) {
  return [&change](const char* key) { return change_member(change, key); };
}

}  // namespace

std::string fleet_undo_command(const json& change) { return undo_command_of(record_members(change)); }

std::string render_fleet_change(const json& change) {
  return change_text_of(vt(change_member(change, "state")), record_members(change));
}

std::string render_fleet_change_answer(const ChangeAnswer& change) {
  return change_text_of(vt(&change.said()), [&change](const char* key) -> const json* {
    const json& value = change.other(key);
    return value.is_null() ? nullptr : &value;
  });
}

std::string fleet_change_wait_suffix(const json& change) {
  return wait_suffix_of(change_member(change, "schedule"), change_member(change, "waiting"));
}

std::string fleet_change_list_line(const json& entry) {
  return vt(change_member(entry, "id")) + " " + pad_right(vt(change_member(entry, "state")), 17) + " " +
         sentence(change_member(entry, "summary")) + fleet_change_wait_suffix(entry) + " (by " +
         vt(change_member(entry, "requested_by")) + ")\n";
}

std::string render_fleet_change_list(const json& list) { return fleet_changes_text(list, fleet_change_list_line); }

std::string fleet_job_line(const json& job) {
  std::string line = vt(change_member(job, "name")) + " " + vt(change_member(job, "status"));
  if (auto stage = text_of(change_member(job, "stage"))) line += " (" + *stage + ")";
  if (const json* duration = change_member(job, "duration"); duration && duration->is_number()) {
    std::string seconds;
    if (duration->is_number_float()) {
      // Rounded as a double and written whole: a count past the 64-bit range keeps its digits
      // (an integer conversion would overflow), and adding 0 turns -0 into 0.
      const double value = std::round(duration->get<double>()) + 0.0;
      seconds = std::isfinite(value) ? fmt::format("{:.0f}", value) : "-";
    } else {
      seconds = duration->dump();
    }
    line += ", " + seconds + "s";
  }
  return line;
}

std::string render_fleet_change_process(const json& process) {
  if (!is_true(change_member(process, "live"))) return "not read: the change ended more than a day ago, or has not started\n";
  std::string text;
  if (const json* merged = change_member(process, "merged"); is_object(merged))
    text += "merged by " + vt(change_member(merged, "by")) + " at " + vt(change_member(merged, "at")) + "\n";
  if (const json* guard = change_member(process, "guard"); is_object(guard)) text += "merge guard: " + fleet_job_line(*guard) + "\n";
  if (const json* jobs = change_member(process, "jobs"); is_array(jobs))
    for (const auto& job : *jobs) text += "  job " + fleet_job_line(job) + "\n";
  if (const json* apply = change_member(process, "apply"); is_object(apply)) {
    text += "apply: " + fleet_job_line(*apply) + "\n";
    if (const json* log = change_member(apply, "log"); is_array(log))
      for (const auto& line : *log) text += "  | " + text_of(&line).value_or("") + "\n";
  }
  if (const json* servers = change_member(process, "servers"); is_array(servers))
    for (const auto& server : *servers) {
      text += vt(change_member(server, "name")) + " " + vt(change_member(server, "state")) + "\n";
      if (const json* apps = change_member(server, "applications"); is_array(apps))
        for (const auto& app : *apps) {
          const json* reason = change_member(app, "reason");
          text += "  " + vt(change_member(app, "name")) + " " + text_of(change_member(app, "version")).value_or("-") + " (" +
                  vt(change_member(app, "state")) + "): " + (is_object(reason) ? vt(change_member(reason, "text")) : "-") + "\n";
        }
    }
  if (const json* unread = change_member(process, "unread"); is_array(unread))
    for (const auto& what : *unread) text += "not read now: " + vt(&what) + "\n";
  return text.empty() ? "nothing to show yet\n" : text;
}

std::string fleet_app_state_text(const json& app) {
  std::string text = vt(change_member(app, "name")) + " ";
  if (auto version = text_of(change_member(app, "version"))) return text + *version;
  return text + (text_of(change_member(app, "state")) == "missing" ? "not installed" : "unread");
}

std::string fleet_exception_line(const json& exception) {
  return vt(change_member(exception, "application")) + " on " + vt(change_member(exception, "target")) + " (until " +
         vt(change_member(exception, "until")) + ")";
}

std::string fleet_pin_text(const json& pin) {
  std::string text = vt(change_member(pin, "app")) + " " + vt(change_member(pin, "version"));
  if (text_of(change_member(pin, "source")) == "newest_published") text += " (newest published)";
  return text;
}

std::string fleet_window_line(const json& window) {
  std::string days;
  if (const json* list = change_member(window, "days"); is_array(list))
    for (std::size_t i = 0; i < list->size(); ++i) days += (i == 0 ? "" : ",") + vt(&(*list)[i]);
  return "  window " + days + " " + vt(change_member(window, "start")) + "-" + vt(change_member(window, "end")) + "\n";
}

}  // namespace tavrel
