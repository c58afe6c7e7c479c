#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dispatch_journal/journal_lines.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kNoStateWarning =
    "no state directory (HOME or XDG_STATE_HOME): the dispatch log is not written";
constexpr std::string_view kRefusedAppendWarning = "a dry run writes no dispatch log line: one was refused";

const json* field(const json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  return it == event.end() ? nullptr : &*it;
}

std::optional<std::string_view> text_field(const json& event, std::string_view key) {
  const json* value = field(event, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::uint64_t> unsigned_field(const json& event, std::string_view key) {
  const json* value = field(event, key);
  if (value == nullptr || !is_whole_count(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool has_event_name(const json& event, std::string_view name) { return text_field(event, "event") == name; }

// Missing equals missing; otherwise JSON value equality.
bool same_member(const json& a, const json& b, std::string_view key) {
  const json* left = field(a, key);
  const json* right = field(b, key);
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

bool equals_text(const json& event, std::string_view key, std::string_view expected) {
  return text_field(event, key) == expected;
}

std::optional<std::string> read_journal_file(const Env& env) {
  auto path = resolve_dispatch_journal_path(env);
  if (!path) return std::nullopt;
  auto text = read_file_text(*path, kMaxJournalBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The journal opened for the readers that take it in pieces; not open without a path or a plain
// file there (through a link too, as for the whole read): opening a pipe would wait for a writer.
std::ifstream open_journal_file(const Env& env, std::ios::openmode mode) {
  const auto path = resolve_dispatch_journal_path(env);
  std::error_code error;
  if (!path || !fs::is_regular_file(*path, error)) return {};
  return std::ifstream(*path, mode);
}

// Splits at "\n"; a "\r" before it is dropped; a last line without "\n" counts.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
  }
}

// A last line without its "\n" (one being written, or one whose writer died): its event when it
// reads whole, as UTF-8 and JSON; none when it is damaged, which never spoils the lines before it.
std::optional<json> tail_event(std::string_view tail) {
  if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  if (tail.empty() || !is_valid_utf8(tail)) return std::nullopt;
  auto value = records::parse_json_value(tail);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The text up to and with its last "\n", and the line after it.
std::pair<std::string_view, std::string_view> split_tail(std::string_view text) {
  const auto nl = text.rfind('\n');
  const std::size_t body = nl == std::string_view::npos ? 0 : nl + 1;
  return {text.substr(0, body), text.substr(body)};
}

// Writes the stamped line under the journal's lock. A tail that a reader counts as an event is
// kept; only a damaged one is cut.
std::expected<void, LockedAppendError> append_event_line(const fs::path& path, const json& event,
                                                         std::chrono::milliseconds wait, bool durable) {
  return append_line_cutting_torn_tail(
      path, journal_line(event), [](std::string_view tail) { return tail_event(tail).has_value(); }, wait, durable);
}

std::string busy_journal_text(const fs::path& path) {
  return "could not write " + path.string() + ": another writer held the journal's lock";
}

// The ordinary append's failure text names the journal.
std::expected<void, std::string> write_event_line(const fs::path& path, const json& event,
                                                  std::chrono::milliseconds wait) {
  auto written = append_event_line(path, event, wait, false);
  if (written) return {};
  if (written.error().busy) return std::unexpected(busy_journal_text(path));
  return std::unexpected("could not write " + path.string() + ": " + written.error().text);
}

// A reservation's failure says which of its steps failed: the folder, the file, or the synced
// write.
std::string reservation_failure_text(const fs::path& path, const LockedAppendError& error) {
  if (error.busy) return busy_journal_text(path);
  switch (error.step) {
    case LockedAppendError::Step::folder: return "could not create reservation journal directory: " + error.text;
    case LockedAppendError::Step::open: return "could not open reservation journal: " + error.text;
    case LockedAppendError::Step::write: break;
  }
  return "could not durably record reviewer reservation: " + error.text;
}

constexpr std::string_view kIidKey = "\"iid\"";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where a scan found marks: each spelling of the key "iid" between quotes and each backslash (the
// byte there tells which), in increasing order.
using Marks = std::vector<std::size_t>;

// The places of one block whose bytes start a mark: a quote with "i" one byte on, "d" three and a
// quote four (the second "i" is checked on a hit), or a backslash.
inline void add_block_marks(const char* data, std::size_t at, unsigned mask, Marks& marks) {
  while (mask != 0) {
    const std::size_t pos = at + static_cast<std::size_t>(__builtin_ctz(mask));
    mask &= mask - 1;
    if (data[pos] == '\\' || data[pos + 2] == 'i') marks.push_back(pos);
  }
}

#if defined(__SSE2__)
// Sixteen places at a time, up to where a block and a key after it still fit; gives where it
// stopped.
std::size_t find_marks_16(std::string_view text, Marks& marks) {
  const char* data = text.data();
  const __m128i quote = _mm_set1_epi8('"'), letter_i = _mm_set1_epi8('i'), letter_d = _mm_set1_epi8('d'),
                backslash = _mm_set1_epi8('\\');
  std::size_t i = 0;
  for (; i + 16 + kIidKey.size() - 1 <= text.size(); i += 16) {
    const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
    const __m128i here = load(i);
    const __m128i key = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(load(i + 1), letter_i)),
                                      _mm_and_si128(_mm_cmpeq_epi8(load(i + 3), letter_d), _mm_cmpeq_epi8(load(i + 4), quote)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(key, _mm_cmpeq_epi8(here, backslash))));
    if (mask != 0) add_block_marks(data, i, mask, marks);
  }
  return i;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The same, thirty-two places at a time, on processors that have the wider registers.
__attribute__((target("avx2"))) std::size_t find_marks_32(std::string_view text, Marks& marks) {
  const char* data = text.data();
  const __m256i quote = _mm256_set1_epi8('"'), letter_i = _mm256_set1_epi8('i'), letter_d = _mm256_set1_epi8('d'),
                backslash = _mm256_set1_epi8('\\');
  std::size_t i = 0;
  for (; i + 32 + kIidKey.size() - 1 <= text.size(); i += 32) {
    // (No lambda here: it would not share the function's wider target.)
    const auto* at = reinterpret_cast<const __m256i*>(data + i);
    const __m256i here = _mm256_loadu_si256(at);
    const __m256i after1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    const __m256i after3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 3));
    const __m256i after4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 4));
    const __m256i key =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(here, quote), _mm256_cmpeq_epi8(after1, letter_i)),
                         _mm256_and_si256(_mm256_cmpeq_epi8(after3, letter_d), _mm256_cmpeq_epi8(after4, quote)));
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(key, _mm256_cmpeq_epi8(here, backslash))));
    if (mask != 0) add_block_marks(data, i, mask, marks);
  }
  return i;
}
#endif

// One pass over a journal text for its marks.
void find_marks(std::string_view text, Marks& marks) {
  marks.clear();
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) i = find_marks_32(text, marks);
#endif
#if defined(__SSE2__)
  if (i == 0) i = find_marks_16(text, marks);
#endif
  for (; i < text.size(); ++i)
    if (text[i] == '\\' || text.substr(i, kIidKey.size()) == kIidKey) marks.push_back(i);
}

// The number after a key spelled at `pos` ("iid" between quotes, blanks, a colon, blanks), when
// it is a run of digits that fits; whether a minus stands there instead.
struct KeyNumber {
  std::optional<std::uint64_t> value;
  bool minus = false;
};
// The digits at the start of eight bytes read as one number, when one to seven of them are
// digits (so that the run ends inside them); none otherwise.
std::optional<std::uint64_t> short_number(const char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  // A byte is a digit when its high half is 3 and its low half at most 9: zero in `other` then.
  const std::uint64_t other = ((word & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                              (((word & 0x0F0F0F0F0F0F0F0Full) + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull);
  if (other == 0) return std::nullopt;
  const int digits = std::countr_zero(other) / 8;
  if (digits == 0) return std::nullopt;
  // The digits moved to the top, as if the number had leading zeros, then summed in pairs.
  std::uint64_t value = (word & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - digits));
  value = (value * 10 + (value >> 8)) & 0x00FF00FF00FF00FFull;
  value = (value * 100 + (value >> 16)) & 0x0000FFFF0000FFFFull;
  value = (value * 10000 + (value >> 32)) & 0x00000000FFFFFFFFull;
  return value;
}

KeyNumber number_after_key(std::string_view text, std::size_t pos) {
  pos += kIidKey.size();
  // The compact spelling first: a colon right after the key and a short number.
  if (pos + 1 + sizeof(std::uint64_t) <= text.size() && text[pos] == ':')
    if (auto value = short_number(text.data() + pos + 1)) return {value, false};
  auto skip = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
  };
  skip();
  if (pos >= text.size() || text[pos] != ':') return {};
  ++pos;
  skip();
  if (pos < text.size() && text[pos] == '-') return {std::nullopt, true};
  std::uint64_t value = 0;
  const std::size_t start = pos;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return {};  // past 64 bits: no count
    value = value * 10 + digit;
  }
  if (pos == start) return {};
  return {value, false};
}

// Where the line holding `pos` starts: just after the "\n" before it, 0 without one. The C
// library's backwards search where it has one, else eight bytes at a time, as a line is long and
// its end is near.
std::size_t line_start(std::string_view text, std::size_t pos) {
#if defined(__GLIBC__)
  const void* found = pos == 0 ? nullptr : ::memrchr(text.data(), '\n', pos);
  return found == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  std::size_t i = pos;
  while (i >= sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i - sizeof word, sizeof word);
    const std::uint64_t x = word ^ (kOnes * '\n');
    if (((x - kOnes) & ~x & kHighs) != 0) break;  // a "\n" among these eight bytes
    i -= sizeof word;
  }
  for (; i > 0; --i)
    if (text[i - 1] == '\n') return i;
  return 0;
#endif
}

// Keeps of an event the members asked for.
json reduce_event(const json& event, const std::vector<std::string>& members) {
  json kept = json::object();
  for (const std::string& key : members)
    if (auto it = event.find(key); it != event.end()) kept[key] = *it;
  return kept;
}

// Reads a line that a plain writer could have written (no escapes, no text past ASCII, plain
// numbers, shallow nesting) and finds the top-level members asked for (without a list: all of
// them); the last of a repeated key counts, as for the JSON reader. Anything else is left to that
// reader (`kUnsure`).
class PlainLineReader {
 public:
  enum class Result { kObject, kNoObject, kUnsure };

  PlainLineReader(std::string_view line, const std::vector<std::string>& members) : line_(line), members_(&members) {}
  explicit PlainLineReader(std::string_view line) : line_(line) {}

  Result read() {
    if (read_compact()) return Result::kObject;
    // Anything else, read again from its start: blanks, escapes, an empty object, no object.
    pos_ = 0;
    found_ = 0;
    skip_blanks();
    if (!at('{')) return Result::kNoObject;  // the reader gives no object, or nothing
    ++pos_;
    skip_blanks();
    if (!take('}')) {
      while (true) {
        skip_blanks();
        auto key = plain_string();
        if (!key) return Result::kUnsure;
        skip_blanks();
        if (!take(':')) return Result::kUnsure;
        skip_blanks();
        const std::size_t start = pos_;
        // A text, the most common value, read here as `skip_value` reads it.
        if (!(at('"') ? plain_string().has_value() : skip_value(1))) return Result::kUnsure;
        if (is_member(*key)) {
          if (found_ == kMaxKept) return Result::kUnsure;
          values_[found_++] = {*key, std::string_view(line_.data() + start, pos_ - start)};
        }
        skip_blanks();
        if (take('}')) break;
        if (!take(',')) return Result::kUnsure;
      }
    }
    skip_blanks();
    return pos_ == line_.size() ? Result::kObject : Result::kUnsure;
  }

  /// The text of the member's value (its last one) after `read` gave an object.
  [[gnu::always_inline]] std::optional<std::string_view> member(std::string_view key) const {
    for (std::size_t i = found_; i-- > 0;)
      if (values_[i].key == key) return values_[i].value;
    return std::nullopt;
  }

  /// Calls `visit(key, value's text)` for each member found, in the line's order.
  template <typename Visit>
  void each_member(Visit&& visit) const {
    for (std::size_t i = 0; i < found_; ++i) visit(values_[i].key, values_[i].value);
  }

  /// The members found, as the JSON reader gives them; false when one is not plain after all.
  bool build(json& kept) const {
    kept = json::object();
    // The last of a repeated key is taken first and kept.
    auto& members = kept.get_ref<json::object_t&>();
    for (std::size_t i = found_; i-- > 0;) {
      auto value = value_of(values_[i].value);
      if (!value) return false;
      // A writer's keys come sorted, so taken from the last each goes first.
      members.emplace_hint(members.begin(), values_[i].key, std::move(*value));
    }
    return true;
  }

  /// The value of a member's text, as the JSON reader gives it.
  static std::optional<json> value_of(std::string_view text) {
    if (text.front() == '"') return json(std::string(text.substr(1, text.size() - 2)));
    if (text.front() >= '0' && text.front() <= '9') {
      std::uint64_t value = 0;
      std::from_chars(text.data(), text.data() + text.size(), value);
      return json(value);
    }
    // The other words the loop's writer spells most, as the JSON reader gives them.
    if (text == "[]") return json::array();
    if (text == "{}") return json::object();
    if (text == "true" || text == "false") return json(text == "true");
    if (text == "null") return json();
    auto value = records::parse_json_value(text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

 private:
  static constexpr std::size_t kMaxPlainDepth = 32;
  // What a byte is inside a plain text: part of it, its end, or something the JSON reader judges.
  enum ByteInText : unsigned char { kPlain, kQuote, kOther };
  static constexpr std::array<ByteInText, 256> kInText = [] {
    std::array<ByteInText, 256> kinds{};
    for (std::size_t c = 0; c < kinds.size(); ++c) kinds[c] = c < 0x20 || c >= 0x80 || c == '\\' ? kOther : kPlain;
    kinds['"'] = kQuote;
    return kinds;
  }();
  static constexpr std::size_t kMaxKept = 32;

  // The object as the loop's writer spells it, with no blanks anywhere: read in one pass without
  // the blanks' tests; false at the first byte it does not expect (`read` then reads it again).
  bool read_compact() {
    const std::size_t size = line_.size();
    if (size < 2 || line_[0] != '{' || line_[1] == '}') return false;
    pos_ = 1;
    while (true) {
      auto key = plain_string();
      if (!key || pos_ == size || line_[pos_] != ':') return false;
      const std::size_t start = ++pos_;
      if (pos_ == size) return false;
      // A text or a number, the values the writer spells most, read as `skip_value` reads them.
      const char first = line_[pos_];
      if (!(first == '"' ? plain_string().has_value() : first >= '0' && first <= '9' ? plain_number() : skip_value(1)))
        return false;
      if (is_member(*key)) {
        if (found_ == kMaxKept) return false;
        values_[found_++] = {*key, std::string_view(line_.data() + start, pos_ - start)};
      }
      if (pos_ == size) return false;
      const char next = line_[pos_++];
      if (next == '}') return pos_ == size;
      if (next != ',') return false;
    }
  }
  [[gnu::always_inline]] bool at(char c) const { return pos_ < line_.size() && line_[pos_] == c; }
  [[gnu::always_inline]] bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  [[gnu::always_inline]] void skip_blanks() {
    while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
  }
  // A text of printable ASCII without escapes.
  [[gnu::always_inline]] std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = pos_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(line_.data());
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first quote, backslash, control byte or byte past ASCII
    // (the last two are the ones below a space when read as signed).
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(' ');
    while (pos_ + 16 <= line_.size()) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos_));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(here, backslash)),
                                        _mm_cmplt_epi8(here, space));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)); mask != 0) {
        pos_ += static_cast<std::size_t>(__builtin_ctz(mask));
        return text_ends_here(start);
      }
      pos_ += 16;
    }
#endif
    while (pos_ < line_.size() && kInText[bytes[pos_]] == kPlain) ++pos_;
    return text_ends_here(start);
  }
  // The text begun at `start` when the byte at `pos_` is its closing quote.
  [[gnu::always_inline]] std::optional<std::string_view> text_ends_here(std::size_t start) {
    if (pos_ == line_.size() || line_[pos_] != '"') return std::nullopt;
    // Both places are within the line: no bounds to check again.
    const std::string_view text(line_.data() + start, pos_ - start);
    ++pos_;
    return text;
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  // A whole number of at most 18 digits (no fraction, exponent or leading zero).
  bool plain_number() {
    take('-');
    const std::size_t start = pos_;
    if (!digits() || pos_ - start > 18 || (line_[start] == '0' && pos_ - start > 1)) return false;
    return !at('.') && !at('e') && !at('E');
  }
  bool word(std::string_view w) {
    if (line_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool skip_value(std::size_t depth) {
    if (at('"')) return plain_string().has_value();
    if (at('t')) return word("true");
    if (at('f')) return word("false");
    if (at('n')) return word("null");
    if (at('{') || at('[')) {
      if (depth >= kMaxPlainDepth) return false;
      const char close = at('{') ? '}' : ']';
      const bool object = close == '}';
      ++pos_;
      skip_blanks();
      if (take(close)) return true;
      while (true) {
        skip_blanks();
        if (object) {
          if (!plain_string()) return false;
          skip_blanks();
          if (!take(':')) return false;
          skip_blanks();
        }
        if (!skip_value(depth + 1)) return false;
        skip_blanks();
        if (take(close)) return true;
        if (!take(',')) return false;
      }
    }
    return plain_number();
  }
  bool is_member(std::string_view key) const {
    if (members_ == nullptr) return true;
    for (const std::string& member : *members_)
      if (member.size() == key.size() && (key.empty() || member[0] == key[0]) && member == key) return true;
    return false;
  }

  std::string_view line_;
  const std::vector<std::string>* members_ = nullptr;  // none: every member
  std::size_t pos_ = 0;
  // The members found, up to `found_`; left unset beyond it, as a line is read for each.
  struct Found {
    std::string_view key, value;  // the value's text
  };
  union {
    Found values_[kMaxKept];
  };
  std::size_t found_ = 0;
};

}  // namespace

JournalIndex::JournalIndex(std::string_view project, std::vector<std::uint64_t> iids, std::vector<std::string> members,
                           JournalScope scope)
    : project_(project), iids_(std::move(iids)), members_(std::move(members)), scope_(scope) {
  std::sort(iids_.begin(), iids_.end());
  for (std::uint64_t iid : iids_) {
    if (iid >= kSmallIids) continue;
    if (iid / 64 >= small_iids_.size()) small_iids_.resize(iid / 64 + 1);
    small_iids_[iid / 64] |= std::uint64_t{1} << (iid % 64);
  }
  all_members_ = members_.size() == 1 && members_.front() == kEveryMember;
  for (std::string_view key : {"project", "iid", "event"})
    if (std::find(members_.begin(), members_.end(), key) == members_.end()) members_.emplace_back(key);
}

JournalIndex::JournalIndex(std::string_view text, std::string_view project, std::vector<std::uint64_t> iids,
                           std::vector<std::string> members, JournalScope scope)
    : JournalIndex(project, std::move(iids), std::move(members), scope) {
  take_lines(text);
  finish();
}

bool read_journal_in_pieces(const Env& env, const std::function<void(std::string_view)>& take) {
  const auto path = resolve_dispatch_journal_path(env);
  return path && read_file_in_line_pieces(*path, [&](std::string_view piece) {
           take(piece);
           return true;
         });
}

JournalIndex JournalIndex::read(const Env& env, std::string_view project, std::vector<std::uint64_t> iids,
                                std::vector<std::string> members, JournalScope scope) {
  JournalIndex index(project, std::move(iids), std::move(members), scope);
  // No journal, or one that cannot be read to its end, gives no events.
  if (!read_journal_in_pieces(env, [&](std::string_view piece) { index.take_lines(piece); }))
    return JournalIndex(project, {}, {}, scope);
  index.finish();
  return index;
}

bool JournalIndex::wanted_large(std::uint64_t iid) const { return std::binary_search(iids_.begin(), iids_.end(), iid); }

void JournalIndex::take_lines(std::string_view text) {
  const auto [body, tail] = split_tail(text);
  take_whole_lines(body);
  // A torn last line is skipped alone (`tail_event`); one that reads whole counts.
  if (tail_event(tail)) take_whole_lines(tail);
}

void JournalIndex::take_whole_lines(std::string_view text) {
  // Without an escape a line spells each of its keys as it is, so the top-level "iid" of an event
  // of one of the issues follows a plain spelling of the key: only lines with such a spelling
  // followed by a wanted number (or a minus: "-0" is 0), or with a backslash, are read.
  std::vector<std::string_view> lines;
  find_marks(text, marks_);
  std::size_t next_line = 0;  // where the line after the last one taken starts
  for (const std::size_t pos : marks_) {
    if (pos < next_line) continue;
    if (text[pos] != '\\') {
      const KeyNumber number = number_after_key(text, pos);
      if (!number.minus && !(number.value && wanted(*number.value))) continue;
    }
    const std::size_t start = line_start(text, pos);
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    next_line = end + 1;
  }
  // A line that is not UTF-8 is a damaged line like any other: the plain reader leaves every byte
  // past ASCII to the JSON reader, which refuses it. The text around it still counts, so a torn
  // line that a later append closed with "\n" (a journal reached through a link is never cut)
  // hides nothing.
  const std::string quoted_project = "\"" + project_ + "\"";
  for (std::string_view line : lines) {
    PlainLineReader reader = all_members_ ? PlainLineReader(line) : PlainLineReader(line, members_);
    const auto result = reader.read();
    if (result == PlainLineReader::Result::kNoObject) continue;
    if (result == PlainLineReader::Result::kObject) {
      // The issue's number and whether it is a claim, from the members' texts.
      if (reader.member("project") != quoted_project) continue;
      const auto iid_text = reader.member("iid");
      if (!iid_text) continue;
      auto iid_value = PlainLineReader::value_of(*iid_text);
      if (!iid_value || !is_whole_count(*iid_value)) continue;
      keep(iid_value->get<std::uint64_t>(), reader.member("event") == "\"claim\"", line, nullptr);
      continue;
    }
    auto value = records::parse_json_value(line);
    if (!value || !equals_text(*value, "project", project_)) continue;
    if (auto iid = unsigned_field(*value, "iid"))
      keep(*iid, has_event_name(*value, "claim"), {}, all_members_ ? std::move(*value) : reduce_event(*value, members_));
  }
}

void JournalIndex::keep(std::uint64_t iid, bool claim, std::string_view line, json event) {
  if (!wanted(iid)) return;
  Kept& kept = kept_[iid];
  if (claim && scope_ == JournalScope::kFromLastClaim) {
    kept.text.clear();
    kept.lines.clear();
  }
  // A line read whole is kept as its event, one still to be read as its place in `text`.
  if (line.empty()) {
    kept.lines.push_back({0, 0, std::move(event)});
  } else {
    kept.lines.push_back({kept.text.size(), line.size(), nullptr});
    kept.text.append(line);
  }
}

void JournalIndex::finish() {
  for (auto& [iid, kept] : kept_) {
    auto& events = events_[iid];
    for (KeptLine& one : kept.lines) {
      if (one.size == 0) {
        events.push_back(std::move(one.event));
        continue;
      }
      const std::string_view line = std::string_view(kept.text).substr(one.start, one.size);
      PlainLineReader reader = all_members_ ? PlainLineReader(line) : PlainLineReader(line, members_);
      json event;
      if (reader.read() == PlainLineReader::Result::kObject && reader.build(event)) {
        events.push_back(std::move(event));
      } else if (auto value = records::parse_json_value(line)) {
        events.push_back(all_members_ ? std::move(*value) : reduce_event(*value, members_));
      }
    }
  }
  kept_.clear();
}

const std::vector<json>& JournalIndex::events_of(std::uint64_t iid) const {
  static const std::vector<json> kNone;
  auto it = events_.find(iid);
  return it == events_.end() ? kNone : it->second;
}

namespace {

// The number right after a plain "iid" spelling at `pos` in a line, as the loop's writer spells
// it (a colon, digits, then "," or "}"); none for any other spelling, left to the JSON reader.
std::optional<std::uint64_t> compact_iid(std::string_view line, std::size_t pos) {
  pos += kIidKey.size();
  if (pos >= line.size() || line[pos] != ':') return std::nullopt;
  const std::size_t start = ++pos;
  std::uint64_t value = 0;
  for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && pos - start < 18; ++pos)
    value = value * 10 + static_cast<std::uint64_t>(line[pos] - '0');
  if (pos == start || pos == line.size() || (line[pos] != ',' && line[pos] != '}')) return std::nullopt;
  return value;
}

// What a backwards walk has met of one issue: its last claim (all before it is history) and its
// newest start.
struct IssueSeen {
  bool claim = false, start = false;
};

class IssueSeenTable {
 public:
  IssueSeen& operator[](std::uint64_t iid) {
    if (iid < kSmall) {
      if (iid >= small_.size()) small_.resize(std::max<std::size_t>(iid + 1, small_.size() * 2));
      return small_[iid];
    }
    return large_[iid];
  }

 private:
  static constexpr std::uint64_t kSmall = 1 << 16;
  std::vector<IssueSeen> small_;
  std::map<std::uint64_t, IssueSeen> large_;
};

// The names a piece is searched for, spelled between quotes: the pass-wide events (every pass
// reads them whatever their issue) and the events that begin an issue's run, whose lines are read
// even where the walk back has no more use for their issue, to find where its first run began.
// No name holds a quote inside, so at most one is spelled at any place.
struct QuotedName {
  std::string_view text;
  bool pass_wide;
};
constexpr QuotedName kQuotedNames[] = {
    {"\"claims_paused\"", true},    {"\"restart_capped\"", true},   {"\"tool_error\"", true},
    {"\"friction_digest\"", true},  {"\"disk_high\"", true},        {"\"author_restarted\"", true},
    {"\"clock_ahead_seen\"", true}, {"\"claim\"", false},           {"\"planner_start\"", false}};
constexpr std::size_t kLongestQuotedName = 18;
static_assert(std::count_if(std::begin(kQuotedNames), std::end(kQuotedNames),
                            [](const QuotedName& name) { return name.pass_wide; }) == kPassWideNames);

// Where a piece spells those names, and its project's text between quotes, each list in
// increasing order.
struct NamePlaces {
  std::vector<std::size_t> pass_wide, run_beginnings, project;
};

// Adds the place `pos` to its name's list when one of the names is spelled there (a run's
// beginning only when `beginnings`).
inline void note_name_at(std::string_view text, std::size_t pos, bool beginnings, std::string_view project,
                         NamePlaces& at) {
  const std::string_view rest(text.data() + pos, text.size() - pos);  // `pos` lies inside `text`
  if (rest.size() >= project.size() && rest[1] == project[1] && rest.starts_with(project)) at.project.push_back(pos);
  for (const QuotedName& name : kQuotedNames) {
    // The letter after the quote first: most places a scan finds spell none of the names.
    if (rest.size() < name.text.size() || rest[1] != name.text[1] || !rest.starts_with(name.text)) continue;
    if (name.pass_wide) at.pass_wide.push_back(pos);
    else if (beginnings) at.run_beginnings.push_back(pos);
    return;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Thirty-two places at a time: a quote, the name's first letter after it and a quote where the
// name ends, for every name at once; the whole name is checked on a hit. Gives where it stopped.
__attribute__((target("avx2"))) std::size_t find_names_32(std::string_view text, bool beginnings,
                                                          std::string_view project, NamePlaces& at) {
  const char* data = text.data();
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i project_letter = _mm256_set1_epi8(project[1]);
  const std::size_t longest = std::max(kLongestQuotedName, project.size());
  std::size_t i = 0;
  for (; i + 32 + longest - 1 <= text.size(); i += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i after1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    const __m256i project_end = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + project.size() - 1));
    __m256i any = _mm256_and_si256(_mm256_cmpeq_epi8(after1, project_letter), _mm256_cmpeq_epi8(project_end, quote));
    // Unrolled, so that the names' lengths and letters are constants: names of one length share a
    // load, names of one letter a comparison.
#pragma GCC unroll 16
    for (const QuotedName& name : kQuotedNames) {
      const __m256i end = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + name.text.size() - 1));
      any = _mm256_or_si256(any, _mm256_and_si256(_mm256_cmpeq_epi8(after1, _mm256_set1_epi8(name.text[1])),
                                                  _mm256_cmpeq_epi8(end, quote)));
    }
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, quote), any)));
    while (mask != 0) {
      note_name_at(text, i + static_cast<std::size_t>(__builtin_ctz(mask)), beginnings, project, at);
      mask &= mask - 1;
    }
  }
  return i;
}
#endif

// Every place the piece spells one of the names, in one pass over it.
void find_names(std::string_view text, bool beginnings, std::string_view project, NamePlaces& at) {
  at.pass_wide.clear();
  at.run_beginnings.clear();
  at.project.clear();
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) i = find_names_32(text, beginnings, project, at);
#endif
  for (i = text.find('"', i); i != std::string_view::npos; i = text.find('"', i + 1))
    note_name_at(text, i, beginnings, project, at);
}

bool is_pass_event_name(std::string_view name) { return pass_wide_name_index(name).has_value(); }

// The name and project of a plain line when they are texts, what is between their quotes.
struct PlainTexts {
  std::optional<std::string_view> name, project;
};

// What the pass's walks ask of a plain line, read from its members' texts: its name, project and
// issue, whether its "kept" is an empty list. The places are inside the line; `texts`, when
// given, gets the name and project.
PassJournal::Entry plain_line_facts(std::string_view line, const PlainLineReader& reader,
                                    PlainTexts* texts = nullptr) {
  PassJournal::Entry entry;
  entry.size = static_cast<std::uint32_t>(line.size());
  entry.flags = PassJournal::kPlain;
  // One walk over the members, the last of a repeated key taken, as `member` gives it.
  std::optional<std::string_view> name, project, iid, kept;
  reader.each_member([&](std::string_view key, std::string_view value) {
    if (same_short_text(key, "event")) name = value;
    else if (same_short_text(key, "project")) project = value;
    else if (same_short_text(key, "iid")) iid = value;
    else if (same_short_text(key, "kept")) kept = value;
  });
  auto text_at = [&](const std::optional<std::string_view>& value, std::uint32_t& at, std::uint32_t& size,
                     std::optional<std::string_view>* text) {
    if (!value || value->front() != '"') return;
    at = static_cast<std::uint32_t>(value->data() + 1 - line.data());
    size = static_cast<std::uint32_t>(value->size() - 2);
    if (text != nullptr) *text = std::string_view(value->data() + 1, size);
  };
  text_at(name, entry.name_at, entry.name_size, texts != nullptr ? &texts->name : nullptr);
  text_at(project, entry.project_at, entry.project_size, texts != nullptr ? &texts->project : nullptr);
  if (iid) {
    // A plain number has at most 18 digits, so it fits; of the negative ones only "-0" is a count.
    if (iid->front() >= '0' && iid->front() <= '9') {
      // Read here, digit by digit: a call for each line's number costs more than the reading.
      std::uint64_t value = 0;
      for (const char digit : *iid) value = value * 10 + static_cast<std::uint64_t>(digit - '0');
      entry.iid = value;
      entry.flags |= PassJournal::kHasIid;
    } else if (iid->front() == '-') {
      if (auto value = PlainLineReader::value_of(*iid); value && is_whole_count(*value)) {
        entry.iid = value->get<std::uint64_t>();
        entry.flags |= PassJournal::kHasIid;
      }
    }
  }
  if (kept && kept->front() == '[' && kept->find_first_not_of(" \t\r\n", 1) == kept->size() - 1)
    entry.flags |= PassJournal::kKeptEmpty;
  return entry;
}

// The pass's reading of a journal, its last line first: pieces of whole lines handed over from
// the journal's end to its start. It builds each kept event, or (`compact`) keeps each kept line's
// text with what the pass asks of it, building only the lines the plain reader leaves to the JSON
// reader.
class PassJournalScan {
 public:
  // `size_hint`: the journal's size, which bounds the text of the lines kept.
  PassJournalScan(std::string_view project, std::size_t size_hint, bool compact = false,
                  std::optional<std::uint64_t> only = std::nullopt, std::optional<std::uint64_t> now = std::nullopt)
      : project_(project), compact_(compact), only_(only), now_(now), note_firsts_(compact && !only) {
    quoted_project_.append(1, '"').append(project).append(1, '"');
    // Room up front for the lines of a journal of a usual size, so that neither the texts' buffer
    // nor the list is copied as it grows; past that they grow with what is kept, which a long
    // history of closed runs leaves small, never with the journal's size.
    constexpr std::size_t kRoom = std::size_t{32} << 20;
    if (!compact_) kept_text_.reserve(std::min(size_hint, kRoom));
    kept_entries_.reserve(std::min(size_hint, kRoom) / 64);
    if (!compact_) kept_events_.reserve(std::min(size_hint, kRoom) / 64);
  }

  // Lines each ended by "\n", but for the journal's last one when `piece` is its end; `at`: where
  // the piece begins in the text scanned.
  void take_piece(std::string_view piece, std::uint64_t at) {
    piece_ = piece.data();
    piece_at_ = at;
    if (at_end_) {
      // A torn last line is dropped alone; one that reads whole counts like any other.
      at_end_ = false;
      const auto [body, tail] = split_tail(piece);
      if (!tail_event(tail)) piece = body;
    }
    find_marks(piece, marks_);
    find_names(piece, note_firsts_, quoted_project_, places_);
    const std::vector<std::size_t>& names = places_.pass_wide;
    const std::vector<std::size_t>& beginnings = places_.run_beginnings;
    const std::vector<std::size_t>& projects = places_.project;
    std::size_t mark = marks_.size(), name = names.size(), beginning = beginnings.size(), project = projects.size();
    if (piece.empty()) return;
    std::size_t stop = piece.size();
    if (piece.back() == '\n') --stop;
    while (true) {
      const std::size_t start = line_start(piece, stop);
      std::size_t marks = 0, first_mark = 0;
      for (; mark > 0 && marks_[mark - 1] >= start; ++marks) first_mark = marks_[--mark] - start;
      bool named = false;
      for (; name > 0 && names[name - 1] >= start; named = true) --name;
      bool begins = false;
      for (; beginning > 0 && beginnings[beginning - 1] >= start; begins = true) --beginning;
      bool spells_project = false;
      for (; project > 0 && projects[project - 1] >= start; spells_project = true) --project;
      std::string_view line(piece.data() + start, stop - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take_line(line, marks, first_mark, named, begins, spells_project);
      if (start == 0) break;
      stop = start - 1;  // the "\n" that ends the line before
    }
  }

  // The kept events in file order.
  std::vector<json> finish() {
    std::vector<json> events;
    events.reserve(kept_events_.size());
    for (std::size_t i = kept_events_.size(); i-- > 0;) {
      if (!kept_events_[i].is_null()) {
        events.push_back(std::move(kept_events_[i]));
      } else if (auto value = read_event(std::string_view(kept_text_).substr(kept_entries_[i].start,
                                                                              kept_entries_[i].size))) {
        events.push_back(std::move(*value));
      }
    }
    return events;
  }

  // The kept lines of a compact scan in file order.
  PassLines finish_compact() {
    // Turned round where they are: a long history kept is not held twice.
    PassLines lines;
    const std::size_t last = kept_entries_.size() - 1;
    std::reverse(kept_entries_.begin(), kept_entries_.end());
    std::reverse(kept_built_.begin(), kept_built_.end());
    for (auto& [at, event] : kept_built_) at = last - at;
    lines.entries = std::move(kept_entries_);
    lines.built = std::move(kept_built_);
    lines.names = std::move(names_);
    // Each issue's earliest beginning, and its earliest claim (none is the largest place).
    std::sort(beginnings_.begin(), beginnings_.end(), [](const PassJournal::FirstRun& a, const PassJournal::FirstRun& b) {
      return a.iid != b.iid ? a.iid < b.iid : a.run < b.run;
    });
    for (const PassJournal::FirstRun& one : beginnings_) {
      if (lines.firsts.empty() || lines.firsts.back().iid != one.iid) lines.firsts.push_back(one);
      else lines.firsts.back().claim = std::min(lines.firsts.back().claim, one.claim);
    }
    return lines;
  }

 private:
  // Without a backslash a line spells its keys as they are, so a line with one "iid" spelling
  // belongs to that number's issue or to none, and is passed over unread once that issue's last
  // claim and newest start are behind, unless it may begin a run (`begins`: it spells the name of
  // one): the first run of each issue is looked for. Such a line that does not spell the project's
  // text between quotes (`spells_project`) is no issue's event of it, and is passed over unread
  // unless it names a pass-wide event.
  void take_line(std::string_view line, std::size_t marks, std::size_t first_mark, bool named, bool begins,
                 bool spells_project) {
    if (marks == 0) {  // no issue's event
      if (named && !only_) keep_named_line(line);
      return;
    }
    const bool unescaped = marks == 1 && line[first_mark] != '\\';
    if (unescaped && !named && !spells_project) return;
    std::optional<std::uint64_t> iid;
    if (unescaped) iid = compact_iid(line, first_mark);
    if (iid && only_ && *iid != *only_) return;
    if (iid && !named) {
      const IssueSeen& issue = seen_[*iid];
      if (issue.claim && issue.start && !begins) return;
    }
    std::string_view event_name;
    bool has_name = false;
    json event;
    PassJournal::Entry entry;
    // Every member is found, so that a kept plain line is built from this one reading. A compact
    // scan reads every line it can plainly, also one whose issue number is spelled otherwise.
    PlainLineReader reader(line);
    const bool plain_fits = line.size() <= std::numeric_limits<std::uint32_t>::max();
    const auto result = (iid || compact_) && plain_fits ? reader.read() : PlainLineReader::Result::kUnsure;
    bool issue_line = false;
    if (result == PlainLineReader::Result::kObject) {
      // The one spelling is the top-level key, or the line is no issue's event.
      PlainTexts texts;
      entry = plain_line_facts(line, reader, &texts);
      iid.reset();
      if ((entry.flags & PassJournal::kHasIid) != 0) iid = entry.iid;
      issue_line = iid && texts.project && same_short_text(*texts.project, project_);
      if (texts.name) {
        event_name = *texts.name;
        has_name = true;
      }
    } else if (result == PlainLineReader::Result::kUnsure) {
      auto value = records::parse_json_value(line);
      if (!value) return;
      event = std::move(*value);
      if (auto text_name = text_field(event, "event")) {
        event_name = *text_name;
        has_name = true;
      }
      // An escape can spell either name where no byte test sees it.
      named = named || (has_name && is_pass_event_name(event_name));
      iid = equals_text(event, "project", project_) ? unsigned_field(event, "iid") : std::nullopt;
      issue_line = iid.has_value();
    }
    const bool start = has_name && same_short_text(event_name, "start");
    const bool claim = has_name && same_short_text(event_name, "claim");
    bool issue_keeps = false;
    const std::uint64_t issue_number = issue_line ? iid.value_or(0) : 0;
    if (only_ && (!issue_line || issue_number != *only_)) return;
    if (note_firsts_ && issue_line && (claim || (has_name && same_short_text(event_name, "planner_start")))) {
      const std::uint64_t at = piece_at_ + static_cast<std::uint64_t>(line.data() - piece_);
      beginnings_.push_back({issue_number, at, claim ? at : PassJournal::kNoPlace});
    }
    if (issue_line) {
      IssueSeen& issue = seen_[issue_number];
      issue_keeps = !issue.claim || (start && !issue.start);
      issue.start = issue.start || start;
      issue.claim = issue.claim || claim;
    }
    bool keep = issue_keeps || named;
    if (named && now_) {
      const bool newest = newest_.first(has_name ? event_name : std::string_view());
      if (!issue_keeps && !newest) {
        json ts;
        if (result == PlainLineReader::Result::kObject) {
          if (const auto text = reader.member("ts")) ts = PlainLineReader::value_of(*text).value_or(json());
        } else if (const auto it = event.find("ts"); it != event.end()) {
          ts = *it;
        }
        keep = !pass_wide_event_expired(has_name ? event_name : std::string_view(), ts, *now_);
      }
    }
    if (!keep) return;
    if (compact_) {
      std::uint8_t flags = named ? PassJournal::kNamed : 0;
      if (issue_line)
        flags |= PassJournal::kIssue | (claim ? PassJournal::kClaim : 0) | (start ? PassJournal::kStart : 0);
      if (result == PlainLineReader::Result::kObject) {
        keep_line(line, entry, json(json::value_t::discarded), flags);
      } else if (!event.is_null()) {
        keep_built(line, std::move(event), flags, issue_number);
      } else if (auto value = read_event(line)) {  // no object: read only as a pass-wide line
        keep_built(line, std::move(*value), flags, 0);
      }
      return;
    }
    if (result == PlainLineReader::Result::kObject && reader.build(event)) keep_event(std::move(event));
    else if (event.is_null()) keep_line(line, {}, nullptr);
    else keep_event(std::move(event));
  }

  // A line that names a pass-wide event but no issue: read once the scan is done, or here when
  // compact (it belongs to no issue, so it changes nothing of the walk).
  void keep_named_line(std::string_view line) {
    if (!compact_ && now_) {
      // Read now: whether it stays depends on its name and time.
      auto event = read_event(line);
      if (!event) return;
      const auto name = event->is_object() ? text_field(*event, "event") : std::nullopt;
      const bool newest = newest_.first(name.value_or(std::string_view()));
      const auto ts = event->is_object() ? event->find("ts") : event->end();
      if (!newest && pass_wide_event_expired(name.value_or(std::string_view()),
                                             ts != event->end() ? *ts : json(), *now_))
        return;
      return keep_event(std::move(*event));
    }
    if (!compact_) return keep_line(line, {}, nullptr);
    PlainLineReader reader(line);
    if (line.size() <= std::numeric_limits<std::uint32_t>::max() &&
        reader.read() == PlainLineReader::Result::kObject) {
      return keep_line(line, plain_line_facts(line, reader), json(json::value_t::discarded), PassJournal::kNamed);
    }
    if (auto value = records::parse_json_value(line)) keep_built(line, std::move(*value), PassJournal::kNamed, 0);
  }

  static std::optional<json> read_event(std::string_view line) { return read_journal_line(line); }

  // A line kept (and the event read from it, or none yet), with `flags` added to its entry's: a
  // compact scan keeps where it is in the text scanned, with its plain facts' texts placed among
  // the names; the other keeps its text. The entry is filled in where it is kept, not copied
  // there once changed.
  void keep_line(std::string_view line, const PassJournal::Entry& facts, json event, std::uint8_t flags = 0) {
    const std::uint64_t at = line.empty() ? 0 : piece_at_ + static_cast<std::uint64_t>(line.data() - piece_);
    make_room(at, line.size());
    kept_bytes_ += line.size();
    PassJournal::Entry& entry = kept_entries_.emplace_back(facts);
    entry.flags |= flags;
    entry.size = static_cast<std::uint32_t>(line.size());  // no scan keeps a longer line as text
    if (compact_) {
      entry.start = at;
      if ((entry.flags & PassJournal::kPlain) != 0) {
        // Both lie inside the line, where the line's reading found them.
        const auto name = names_.place(std::string_view(line.data() + entry.name_at, entry.name_size));
        // Most kept lines are the scan's project's: its place is looked up once.
        const std::string_view project_text(line.data() + entry.project_at, entry.project_size);
        std::optional<std::uint32_t> project = project_place_;
        if (!project || !same_short_text(project_text, project_)) {
          project = names_.place(project_text);
          if (project && !project_place_ && same_short_text(project_text, project_)) project_place_ = project;
        }
        if (name && project) {
          entry.name_at = *name;
          entry.project_at = *project;
        } else {  // names past what an entry places: the event is held built instead
          entry.flags &= static_cast<std::uint8_t>(~PassJournal::kPlain);
          event = read_event(line).value_or(json::object());
        }
      }
      if ((entry.flags & PassJournal::kPlain) == 0) kept_built_.emplace_back(kept_entries_.size() - 1, std::move(event));
      return;
    }
    entry.start = kept_text_.size();
    kept_events_.push_back(std::move(event));
    kept_text_.append(line);
  }
  // Room for one more line, which begins `at` bytes into the text. When all the lines still to be
  // looked at, kept, would take at most four times the room held, that is the room taken: a long
  // history kept whole then moves its texts and entries once, not at every doubling.
  void make_room(std::uint64_t at, std::size_t bytes) {
    const std::size_t texts = kept_bytes_, lines = kept_entries_.size();
    if (!compact_ && texts + bytes > kept_text_.capacity()) {
      const std::size_t doubled = std::max(texts + bytes, 2 * kept_text_.capacity());
      const std::uint64_t most = texts + at + bytes;
      kept_text_.reserve(most <= 2 * std::uint64_t{doubled} ? static_cast<std::size_t>(most) : doubled);
    }
    if (lines == kept_entries_.capacity()) {
      // As many more lines as the bytes left hold at the length of the lines kept so far.
      const std::uint64_t length = std::max<std::uint64_t>(texts / std::max<std::size_t>(lines, 1), 1);
      const std::uint64_t likely = lines + at / length + 1;
      const std::size_t doubled = std::max<std::size_t>(2 * kept_entries_.capacity(), lines + 1);
      const std::size_t room = likely <= 2 * std::uint64_t{doubled} ? static_cast<std::size_t>(likely) : doubled;
      kept_entries_.reserve(room);
      if (!compact_) kept_events_.reserve(room);
    }
  }
  // A compact scan's line left to the JSON reader: its text is kept too, for the kept selection.
  void keep_built(std::string_view line, json event, std::uint8_t flags, std::uint64_t iid) {
    PassJournal::Entry entry;
    entry.flags = flags;
    entry.iid = iid;  // what the selection is taken forward by (the event itself answers callers)
    if (line.size() > std::numeric_limits<std::uint32_t>::max()) line = {};  // held as its event alone
    keep_line(line, entry, std::move(event));
  }
  void keep_event(json event) {
    make_room(0, 0);
    kept_entries_.push_back({});
    kept_events_.push_back(std::move(event));
  }

  std::string project_, quoted_project_;
  std::optional<std::uint32_t> project_place_;  // where `project_` is among `names_`, once placed
  bool compact_ = false;
  std::optional<std::uint64_t> only_;  // the one issue whose lines are looked for, when set
  std::optional<std::uint64_t> now_;   // when set, pass-wide events no reader looks at any more go
  // A compact scan of every issue notes where each issue's first run and first claim begin.
  bool note_firsts_ = false;
  // Every run's beginning it met (a claim's also as its claim), made each issue's first at the end.
  std::vector<PassJournal::FirstRun> beginnings_;
  NewestPassWide newest_;  // the scan goes from the journal's end
  bool at_end_ = true;
  Marks marks_;
  NamePlaces places_;  // the names the piece looked at spells
  IssueSeenTable seen_;
  // The piece being looked at, and where it begins in the text scanned.
  const char* piece_ = nullptr;
  std::uint64_t piece_at_ = 0;
  // The kept lines, last first: each one's place (the entry's start and size: in `kept_text_`, or
  // a compact scan's in the text scanned, with the rest of the entry) and its event once read.
  std::vector<PassJournal::Entry> kept_entries_;
  std::vector<json> kept_events_;
  // A compact scan's events of the lines that are not plain, each with its place in `kept_entries_`.
  std::vector<std::pair<std::size_t, json>> kept_built_;
  std::string kept_text_;
  std::size_t kept_bytes_ = 0;  // the kept lines' lengths added up
  LineNames names_;
};

// Hands the text between `size` and 0 to `scan` a piece of whole lines at a time, from the end;
// `read(offset, bytes, into)` fills `into` with the text there and says whether it could.
template <typename Read>
bool scan_backwards(std::size_t size, std::size_t piece_bytes, PassJournalScan& scan, Read&& read) {
  // Both buffers keep their room from piece to piece.
  std::string piece, carried;  // the start of a line cut by the piece after
  for (std::size_t pos = size; pos > 0;) {
    const std::size_t bytes = std::min(piece_bytes, pos);
    pos -= bytes;
    piece.resize(bytes + carried.size());
    if (!read(pos, bytes, piece.data())) return false;
    std::memcpy(piece.data() + bytes, carried.data(), carried.size());
    // Unless it is the journal's start, the first line may begin in the piece before.
    const std::size_t first_end = pos == 0 ? 0 : piece.find('\n');
    if (first_end == std::string::npos) {
      carried.swap(piece);
      continue;
    }
    const std::size_t whole = pos == 0 ? 0 : first_end + 1;
    scan.take_piece(std::string_view(piece).substr(whole), pos + whole);
    carried.assign(piece, 0, whole);
  }
  if (!carried.empty()) scan.take_piece(carried, 0);
  return true;
}

// The same over a text in memory, its pieces handed over where they lie.
void scan_backwards(std::string_view text, std::size_t piece_bytes, PassJournalScan& scan) {
  std::size_t end = text.size();  // where the lines not handed over yet end
  for (std::size_t pos = end; pos > 0;) {
    pos -= std::min(piece_bytes, pos);
    std::size_t begin = 0;
    if (pos > 0) {
      // Unless it is the text's start, the first line may begin in the piece before.
      const std::size_t first_end = text.substr(0, end).find('\n', pos);
      if (first_end == std::string_view::npos) continue;
      begin = first_end + 1;
    }
    scan.take_piece(text.substr(begin, end - begin), begin);
    end = begin;
  }
}

}  // namespace

LineNames::LineNames(std::string text) : text_(std::move(text)) {
  for (std::size_t at = 0; at < text_.size();) {
    const std::size_t end = std::min(text_.find('\n', at), text_.size());
    index_.try_emplace(text_.substr(at, end - at), static_cast<std::uint32_t>(at));
    at = end + 1;
  }
}

std::optional<std::uint32_t> LineNames::place(std::string_view name) {
  // The names are short: compared here byte by byte, not through a call for each.
  auto same = [&](const Recent& one) {
    if (one.size != name.size()) return false;
    const char* held = text_.data() + one.at;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (held[i] != name[i]) return false;
    return true;
  };
  for (std::size_t i = 0; i < recent_count_; ++i)
    if (same(recent_[i])) return recent_[i].at;
  std::uint32_t at = 0;
  if (const auto it = index_.find(name); it != index_.end()) {
    at = it->second;
  } else {
    if (text_.size() + name.size() + 1 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    at = static_cast<std::uint32_t>(text_.size());
    text_.append(name).append(1, '\n');
    index_.emplace(std::string(name), at);
  }
  recent_[recent_next_] = {at, static_cast<std::uint32_t>(name.size())};
  recent_next_ = (recent_next_ + 1) % kRecent;
  recent_count_ = std::max(recent_count_, recent_next_ == 0 ? kRecent : recent_next_);
  return at;
}

std::optional<json> read_journal_line(std::string_view line) {
  json event;
  PlainLineReader reader(line);
  if (reader.read() == PlainLineReader::Result::kObject && reader.build(event)) return event;
  auto value = records::parse_json_value(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

json read_journal_member(std::string_view line, std::string_view key) {
  PlainLineReader reader(line);
  if (reader.read() == PlainLineReader::Result::kObject) {
    const auto text = reader.member(key);
    if (!text) return nullptr;
    if (auto value = PlainLineReader::value_of(*text)) return std::move(*value);
  }
  const auto event = read_journal_line(line);
  if (!event || !event->is_object()) return nullptr;
  const auto it = event->find(key);
  return it == event->end() ? json() : *it;
}

std::vector<json> parse_pass_journal_text(std::string_view text, std::string_view project, std::size_t piece_bytes,
                                          std::optional<std::uint64_t> now) {
  PassJournalScan scan(project, text.size(), false, std::nullopt, now);
  scan_backwards(text.size(), std::max<std::size_t>(piece_bytes, 1), scan,
                 [&](std::size_t offset, std::size_t bytes, char* into) {
                   std::memcpy(into, text.data() + offset, bytes);
                   return true;
                 });
  return scan.finish();
}

PassLines select_pass_lines(std::string_view text, std::string_view project, std::size_t piece_bytes) {
  PassJournalScan scan(project, text.size(), true);
  scan_backwards(text, std::max<std::size_t>(piece_bytes, 1), scan);
  return scan.finish_compact();
}

std::optional<PassLines> select_issue_lines(std::size_t size, std::string_view project, std::uint64_t iid,
                                            const ReadJournalAt& read) {
  PassJournalScan scan(project, 0, true, iid);
  if (!scan_backwards(size, std::size_t{256} << 10, scan, read)) return std::nullopt;
  return scan.finish_compact();
}

std::vector<json> read_pass_journal_events(const Env& env, std::string_view project) {
  std::ifstream file = open_journal_file(env, std::ios::binary | std::ios::ate);
  if (!file) return {};
  const std::streamoff size = file.tellg();
  if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxJournalBytes) return {};
  // Pieces small enough to stay in the processor's cache while they are looked at.
  PassJournalScan scan(project, static_cast<std::size_t>(size));
  const bool read = scan_backwards(static_cast<std::size_t>(size), std::size_t{256} << 10, scan,
                                   [&](std::size_t offset, std::size_t bytes, char* into) {
                                     file.seekg(static_cast<std::streamoff>(offset));
                                     file.read(into, static_cast<std::streamsize>(bytes));
                                     return file.gcount() == static_cast<std::streamsize>(bytes);
                                   });
  if (!read) return {};
  return scan.finish();
}

std::optional<fs::path> resolve_dispatch_journal_path(const Env& env) {
  auto folder = state_dir(env);
  if (!folder) return std::nullopt;
  return *folder / "dispatch.jsonl";
}

void stamp_journal_event(json& event, std::uint64_t ts) {
  if (!event.is_object()) return;
  event["ts"] = ts;
  event["at"] = format_unix_time(ts);
}

std::string journal_line(const json& event) {
  return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void append_dispatch_event(JournalContext& ctx, json event, const std::optional<fs::path>& worktree,
                           std::chrono::milliseconds wait) {
  if (ctx.refuse_appends) {
    ctx.out.emit_warning(kRefusedAppendWarning);
    return;
  }
  stamp_journal_event(event, ctx.clock.unix_seconds());
  auto path = resolve_dispatch_journal_path(ctx.env);
  if (!path) {
    ctx.out.emit_warning(kNoStateWarning);
    return;
  }
  if (auto written = write_event_line(*path, event, wait); !written) ctx.out.emit_warning(written.error());
  else if (ctx.appended != nullptr) ctx.appended->push_back(event);
  spool_loop_metrics(ctx.out, ctx.env, ctx.runner, event, worktree, *ctx.transcripts);
}

std::expected<void, std::string> record_reviewer_reservation(JournalContext& ctx, json event,
                                                             std::chrono::milliseconds wait) {
  if (ctx.refuse_appends) return std::unexpected(std::string(kRefusedAppendWarning));
  stamp_journal_event(event, ctx.clock.unix_seconds());
  auto path = resolve_dispatch_journal_path(ctx.env);
  if (!path) return std::unexpected(std::string("no state directory is available for the reservation journal"));
  // A reservation that did not reach the disk was not made: the metrics must not count it.
  if (auto written = append_event_line(*path, event, wait, true); !written)
    return std::unexpected(reservation_failure_text(*path, written.error()));
  if (ctx.appended != nullptr) ctx.appended->push_back(event);
  spool_loop_metrics(ctx.out, ctx.env, ctx.runner, event, std::nullopt, *ctx.transcripts);
  return {};
}

std::vector<json> parse_journal_text(std::string_view text) {
  const auto [body, tail] = split_tail(text);
  std::vector<json> events;
  // Each line is judged alone (the JSON reader refuses one that is not UTF-8): a damaged line,
  // torn and then closed by a later append, never hides the lines around it.
  for_each_line(body, [&](std::string_view line) {
    if (auto value = records::parse_json_value(line)) events.push_back(std::move(*value));
    return true;
  });
  if (auto last = tail_event(tail)) events.push_back(std::move(*last));
  return events;
}

std::optional<std::vector<json>> parse_journal_text_strict(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<json> events;
  bool whole = true;
  for_each_line(text, [&](std::string_view line) {
    auto value = records::parse_json_value(line);
    if (!value || !value->is_object()) {
      whole = false;
      return false;
    }
    events.push_back(std::move(*value));
    return true;
  });
  if (!whole) return std::nullopt;
  return events;
}

std::vector<json> read_dispatch_journal(const Env& env) {
  auto text = read_journal_file(env);
  if (!text) return {};
  return parse_journal_text(*text);
}

std::optional<std::vector<json>> read_dispatch_journal_strict(const Env& env) {
  auto text = read_journal_file(env);
  if (!text) return std::nullopt;
  return parse_journal_text_strict(*text);
}

bool is_issue_event(const json& event, std::string_view project, std::uint64_t iid) {
  return equals_text(event, "project", project) && unsigned_field(event, "iid") == iid;
}

std::optional<LastClaim> read_last_claim_event(const std::vector<json>& events, std::string_view project,
                                               std::uint64_t iid) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!has_event_name(*it, "claim") || !is_issue_event(*it, project, iid)) continue;
    return LastClaim{std::string(text_field(*it, "kind").value_or("?")), unsigned_field(*it, "ts").value_or(0),
                     std::string(text_field(*it, "person").value_or("?"))};
  }
  return std::nullopt;
}

const json* latest_issue_event(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (is_issue_event(*it, project, iid)) return &*it;
  return nullptr;
}

std::expected<void, std::string> verify_review_run_is_latest_in(const std::optional<std::vector<json>>& events,
                                                                std::string_view project, std::uint64_t iid,
                                                                const ReviewRunIdentity& identity) {
  if (!events)
    return std::unexpected(
        "the dispatch journal is missing, unreadable, or malformed; the exact reviewer run cannot be verified");
  const std::string_view lens = identity.security_scope ? "security-scope" : "general";
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const json& event = *it;
    if (!has_event_name(event, "review_start") || !is_issue_event(event, project, iid) ||
        !equals_text(event, "label", identity.label)) {
      continue;
    }
    auto same = [&](std::string_view key, std::string_view run_key) {
      const json* mine = field(event, key);
      const json* theirs = field(identity.run, run_key);
      return mine != nullptr && theirs != nullptr && *mine == *theirs;
    };
    if (equals_text(event, "sha", identity.sha) && equals_text(event, "agent_name", identity.agent_name) &&
        equals_text(event, "kind", identity.kind) && equals_text(event, "model", identity.model) &&
        equals_text(event, "lens", lens) && same("ts", "run_started_at") && same("round", "run_round") &&
        same("tab", "run_tab")) {
      return {};
    }
    break;
  }
  return std::unexpected("the exact review run is no longer the latest run for this slot");
}

std::expected<void, std::string> verify_review_run_is_latest(const Env& env, std::string_view project,
                                                             std::uint64_t iid, const ReviewRunIdentity& identity) {
  return verify_review_run_is_latest_in(read_dispatch_journal_strict(env), project, iid, identity);
}

bool review_run_not_lost(const std::vector<json>& events, const json& run) {
  std::size_t from = 0;
  for (std::size_t i = events.size(); i > 0; --i) {
    if (has_event_name(events[i - 1], "review_start") && same_member(events[i - 1], run, "agent_name")) {
      from = i - 1;
      break;
    }
  }
  for (std::size_t i = from; i < events.size(); ++i) {
    const json& event = events[i];
    if (has_event_name(event, "review_lost") && same_member(event, run, "sha") &&
        same_member(event, run, "agent_name") && same_member(event, run, "model") && same_member(event, run, "lens")) {
      return false;
    }
  }
  return true;
}

bool is_project_claim_event(const json& event, std::string_view project) {
  return has_event_name(event, "claim") && equals_text(event, "project", project);
}

std::vector<ClaimLookback> claim_lookback(const std::vector<json>& events, std::string_view project) {
  std::vector<ClaimLookback> entries;
  for (const json& event : events) {
    if (!is_project_claim_event(event, project)) continue;
    const json* refactor = field(event, "refactor");
    entries.push_back({refactor != nullptr && refactor->is_boolean() && refactor->get<bool>(),
                       unsigned_field(event, "ts").value_or(0)});
  }
  return entries;
}

namespace {

// The earliest sighting of each of the issue's events named `event_name`, by the event's time.
std::map<std::uint64_t, std::uint64_t> sightings_of(const std::vector<json>& events, std::string_view project,
                                                    std::uint64_t iid, std::string_view event_name) {
  std::map<std::uint64_t, std::uint64_t> seen;
  for (const json& event : events) {
    if (!has_event_name(event, kClockAheadSeenEvent) || !is_issue_event(event, project, iid) ||
        !equals_text(event, "of", event_name))
      continue;
    const auto of = unsigned_field(event, "of_ts"), at = unsigned_field(event, "ts");
    if (!of || !at) continue;
    auto [it, fresh] = seen.emplace(*of, *at);
    if (!fresh) it->second = std::min(it->second, *at);
  }
  return seen;
}

}  // namespace

void sight_events_dated_ahead(JournalContext& ctx, std::vector<json>& events, std::string_view project,
                              std::uint64_t now, bool write) {
  std::vector<json> sightings;
  for (const std::string_view name : kSightedEventNames) {
    // Each issue's events dated ahead, once per time.
    std::map<std::uint64_t, std::set<std::uint64_t>> ahead;
    for (const json& event : events) {
      if (!has_event_name(event, name) || !equals_text(event, "project", project)) continue;
      const auto iid = unsigned_field(event, "iid"), ts = unsigned_field(event, "ts");
      if (iid && ts && *ts > now) ahead[*iid].insert(*ts);
    }
    for (const auto& [iid, times] : ahead) {
      const auto seen = sightings_of(events, project, iid, name);
      for (const std::uint64_t ts : times) {
        if (seen.contains(ts)) continue;
        json sighting{{"event", kClockAheadSeenEvent}, {"project", project}, {"iid", iid}};
        sighting["of"] = name;
        sighting["of_ts"] = ts;
        stamp_journal_event(sighting, now);
        sightings.push_back(std::move(sighting));
      }
    }
  }
  for (json& sighting : sightings) {
    if (write) append_dispatch_event(ctx, sighting);
    events.push_back(std::move(sighting));
  }
}

std::vector<std::uint64_t> issue_event_times(const std::vector<json>& events, std::string_view project,
                                             std::uint64_t iid, std::string_view event_name, std::uint64_t now) {
  std::vector<std::uint64_t> times;
  std::optional<std::map<std::uint64_t, std::uint64_t>> seen;
  for (const json& event : events) {
    if (!is_issue_event(event, project, iid) || !has_event_name(event, event_name)) continue;
    const auto ts = unsigned_field(event, "ts");
    if (!ts) continue;
    // Sighted once, it keeps that time after the clock has passed its own too.
    if (!seen) seen = sightings_of(events, project, iid, event_name);
    const auto first = seen->find(*ts);
    times.push_back(std::min({*ts, now, first == seen->end() ? *ts : first->second}));
  }
  return times;
}

std::optional<std::uint64_t> find_event_after(const std::vector<json>& events, std::string_view project,
                                              std::uint64_t iid, std::string_view event_name, std::uint64_t since) {
  for (const json& event : events) {
    if (!is_issue_event(event, project, iid) || !has_event_name(event, event_name)) continue;
    auto ts = unsigned_field(event, "ts");
    if (ts && *ts > since) return ts;
  }
  return std::nullopt;
}

std::string_view last_path_segment(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace tavrel
