#include "cli/src/services/loop_inputs/loop_inputs.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <string>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// From this length on a line's members are sorted out before it is parsed.
constexpr std::size_t kLongLine = std::size_t{64} << 10;

// Checks a JSON text the way the JSON library's parser does, without building anything: each
// call moves `at` past one piece, or answers false where the parser would fail. The text is
// known to be UTF-8 already.
class JsonSkimmer {
 public:
  explicit JsonSkimmer(std::string_view text) : text_(text) {}
  std::size_t at = 0;

  void blanks() {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) ++at;
  }
  bool take(char c) {
    blanks();
    if (at >= text_.size() || text_[at] != c) return false;
    ++at;
    return true;
  }
  bool next_is(char c) {
    blanks();
    return at < text_.size() && text_[at] == c;
  }

  bool string() {
    if (!take('"')) return false;
    while (at < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at >= text_.size()) return false;
      const char escaped = text_[at++];
      if (escaped == 'u') {
        const auto unit = hex4();
        if (!unit) return false;
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;  // a low surrogate alone
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (at + 2 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return false;
          at += 2;
          const auto low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // One whole value, nested ones included (without recursion: a deep text needs no stack).
  bool value() {
    std::string open;  // the containers the value is inside, innermost last
    for (;;) {
      blanks();
      if (at >= text_.size()) return false;
      const char c = text_[at];
      if (c == '{' || c == '[') {
        ++at;
        if (take(c == '{' ? '}' : ']')) {
          if (!after_value(open)) return false;
        } else {
          open.push_back(c);
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!(c == '"' ? string() : c == 't' ? word("true") : c == 'f' ? word("false") : c == 'n' ? word("null") : number())) {
        return false;
      } else if (!after_value(open)) {
        return false;
      }
      if (open.empty()) return true;
    }
  }

 private:
  // After a value inside containers: a comma and the next element (or key), or the ends of as
  // many containers as close here.
  bool after_value(std::string& open) {
    while (!open.empty()) {
      const bool object = open.back() == '{';
      if (take(',')) return !object || member_key();
      if (!take(object ? '}' : ']')) return false;
      open.pop_back();
    }
    return true;
  }
  bool member_key() { return string() && take(':'); }

  bool word(std::string_view w) {
    if (text_.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }
  bool digits() {
    const std::size_t from = at;
    while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') ++at;
    return at > from;
  }
  bool number() {
    if (at < text_.size() && text_[at] == '-') ++at;
    if (at < text_.size() && text_[at] == '0') {
      ++at;
    } else if (at >= text_.size() || text_[at] < '1' || text_[at] > '9' || !digits()) {
      return false;
    }
    if (at < text_.size() && text_[at] == '.' && (++at, !digits())) return false;
    if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
      ++at;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (!digits()) return false;
    }
    return true;
  }
  std::optional<unsigned> hex4() {
    if (at + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at++];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  }

  std::string_view text_;
};

// A long line that is one object, as the text of an object of the members asked for alone, in
// their order (a repeated one too, so the last still wins); nothing when the line is not an
// object or the parser would refuse it, and then the line is parsed as it stands.
std::optional<std::string> members_text(std::string_view line, std::span<const std::string_view> members) {
  // The parser passes over a byte order mark in front.
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  JsonSkimmer skim(line);
  if (!skim.take('{')) return std::nullopt;
  std::string kept = "{";
  if (!skim.take('}')) {
    do {
      skim.blanks();
      const std::size_t key_from = skim.at;
      if (!skim.string()) return std::nullopt;
      const std::string_view key_text = line.substr(key_from, skim.at - key_from);
      if (!skim.take(':')) return std::nullopt;
      skim.blanks();
      const std::size_t value_from = skim.at;
      if (!skim.value()) return std::nullopt;
      // An escaped key is compared as the parser reads it.
      std::string key(key_text.substr(1, key_text.size() - 2));
      // json-read-ok: one quoted key, a string the skim has checked whole
      if (key.find('\\') != std::string::npos) key = nlohmann::json::parse(key_text).get<std::string>();
      if (std::find(members.begin(), members.end(), key) == members.end()) continue;
      if (kept.size() > 1) kept += ',';
      kept.append(key_text).append(":").append(line.substr(value_from, skim.at - value_from));
    } while (skim.take(','));
    if (!skim.take('}')) return std::nullopt;
  }
  skim.blanks();
  if (skim.at != line.size()) return std::nullopt;
  return kept + "}";
}

}  // namespace

bool for_each_jsonl_value(const std::optional<std::filesystem::path>& path,
                          const std::function<void(nlohmann::json&&)>& visit, std::span<const std::string_view> members) {
  using nlohmann::json;
  return path && read_file_in_line_pieces(*path, [&](std::string_view text) {
           while (!text.empty()) {
             const auto nl = text.find('\n');
             const std::string_view line = text.substr(0, nl);
             text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
             // A line whose writer died in a character (the next append then goes on behind its
             // cut) is skipped alone, as a line cut short in its JSON is: the lines around it
             // are whole records all the same.
             if (!is_valid_utf8(line)) continue;
             const auto kept = !members.empty() && line.size() >= kLongLine ? members_text(line, members) : std::nullopt;
             if (auto value = records::parse_outside_json(kept ? std::string_view(*kept) : line)) visit(std::move(*value));
           }
           return true;
         });
}

std::vector<nlohmann::json> read_jsonl_values(const std::optional<std::filesystem::path>& path) {
  std::vector<nlohmann::json> values;
  if (!for_each_jsonl_value(path, [&](nlohmann::json&& value) { values.push_back(std::move(value)); })) values.clear();
  return values;
}

UtcDay parse_utc_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return {};
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!is_ascii_digit(text[i])) return {};
  auto seconds = parse_rfc3339_seconds(std::string(text) + "T00:00:00Z");
  if (!seconds) return {};
  return {format_unix_time(*seconds).substr(0, 10) == text, *seconds};
}

std::optional<ModelPrice> loop_price(const Env& env, std::string_view model) {
  std::string name = "TAVREL_LOOP_PRICE_";
  for (std::size_t i = 0; i < model.size();) {
    const char c = model[i];
    const bool alnum = is_ascii_alnum(c);
    name += alnum ? ascii_upper(c) : '_';
    const std::size_t step = alnum ? 1 : utf8_char_length(model, i);
    i += step == 0 ? 1 : step;
  }
  auto value = env.get(name);
  if (!value) return std::nullopt;
  std::vector<double> parts;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view part = trim_unicode_space(rest.substr(0, comma));
    double number = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // A negative or endless price would turn every cost of the model into nonsense.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() || !std::isfinite(number) || number < 0)
      return std::nullopt;
    parts.push_back(number);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  return ModelPrice{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace tavrel
