#include "cli/src/base/records/yaml_parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::records {

namespace {

using Json = nlohmann::ordered_json;

// A tagged value read with YamlTags::kKeep is the mapping {kTagKey: tag, kValueKey: value}, and a
// tagged key is kKeyMark + tag + kKeyMark + text. Written keys may not start with the NUL byte
// in that mode, so neither form can come from a plain document.
constexpr char kKeyMark = '\0';
constexpr std::string_view kTagKey{"\0tag", 4};
constexpr std::string_view kValueKey{"\0value", 6};

// The parser writes the escapes "\N" (U+0085) and "\_" (U+00A0) as the single bytes 0x85 and
// 0xA0, which are no UTF-8. The text was checked before parsing, so such bytes are the only
// ill-formed ones a scalar can hold: each becomes the character it stands for.
std::string mend_single_byte_escapes(const std::string& parsed) {
  if (is_valid_utf8(parsed)) return parsed;
  std::string out;
  out.reserve(parsed.size() + 8);
  for (std::size_t i = 0; i < parsed.size();) {
    const std::size_t length = utf8_char_length(parsed, i);
    if (length == 0) {
      append_utf8(out, static_cast<unsigned char>(parsed[i]));
      ++i;
    } else {
      out.append(parsed, i, length);
      i += length;
    }
  }
  return out;
}

Json tagged_value(const std::string& tag, Json value) {
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.emplace_back(std::string(kTagKey), Json(tag));
  object.emplace_back(std::string(kValueKey), std::move(value));
  return out;
}

std::string tagged_key(std::string_view tag, std::string_view text) {
  std::string out(1, kKeyMark);
  out.append(tag);
  out.push_back(kKeyMark);
  out.append(text);
  return out;
}

// Thrown inside the event handler to stop the parser; turned into a RecordError at the edge.
struct YamlStop {
  std::string message;
};

std::string at(const YAML::Mark& mark) {
  if (mark.line < 0) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_octal(char c) { return c >= '0' && c <= '7'; }

template <class T>
std::optional<T> parse_base(std::string_view digits, int base) {
  T out{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

double parse_double(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

// Most bytes (texts and keys) that the aliases of one document may copy in, in either mode: a few
// aliases of one long text cost as much as many of a small list.
constexpr std::size_t kMaxYamlAliasBytes = 4u << 20;

// What one copy of a value costs: its values, and its bytes (each text and key, one per value).
struct CopySize {
  std::size_t values = 0;
  std::size_t bytes = 0;
};

void add_copy_size(const Json& v, CopySize& size) {
  size.values += 1;
  size.bytes += 1;
  if (v.is_string()) size.bytes += v.get_ref<const std::string&>().size();
  if (v.is_object()) {
    for (const auto& [key, child] : v.items()) {
      size.bytes += key.size();
      add_copy_size(child, size);
    }
  } else if (v.is_array()) {
    for (const Json& child : v) add_copy_size(child, size);
  }
}

// Builds the document value from the parser's events.
//
// An anchored node is not copied when it is defined: only where an alias uses it is a copy made,
// and every copy counts against the cap. The anchor remembers where its node lies instead (the
// container it was added to and its index there), and a container that is closed remembers where
// it went in turn, so the node is found again by walking at most the nesting depth.
class Builder final : public YAML::EventHandler {
 public:
  Builder(YamlScalars scalars, YamlTags tags, YamlMode mode, YamlKeys keys, YamlNulls nulls, YamlComplexKeys complex_keys,
          std::string_view text)
      : scalars_(scalars), tags_(tags), mode_(mode), keys_(keys), nulls_(nulls), complex_keys_(complex_keys), text_(text) {}

  Json take_root() { return std::move(root_); }
  bool has_document() const { return documents_ > 0; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_++ > 0) throw YamlStop{"more than one document" + at(mark)};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (expecting_key()) {
      if (!typed_keys()) throw YamlStop{"a mapping key must not be null" + at(mark)};
      // Its text as written (`~:`, `null:`), as a number's or a boolean's is; nothing written is "".
      const std::string written(written_null_at(mark, true).value_or(""));
      const std::string key = tagged_key(kNullTag, written);
      if (anchor != 0) key_anchors_[anchor] = tagged_value(std::string(kNullTag), Json(written));
      set_key(key, mark, true);
      return;
    }
    if (nulls_ == YamlNulls::kWrittenApart && tags_ == YamlTags::kKeep) {
      if (const auto word = written_null_at(mark, false)) {
        // Read for its texts, a written null keeps the word it was written with.
        add(tagged_value(std::string(kNullTag), scalars_ == YamlScalars::kText ? Json(std::string(*word)) : Json(nullptr)),
            anchor, mark);
        return;
      }
    }
    add(Json(nullptr), anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const Json* found = nullptr;
    if (auto key = key_anchors_.find(anchor); key != key_anchors_.end()) {
      found = &key->second;
    } else if (auto place = anchor_places_.find(anchor); place != anchor_places_.end()) {
      found = &node_at(place->second);
    } else {
      throw YamlStop{"unknown anchor" + at(mark)};
    }
    aliases_ += 1;
    add_copy_size(*found, alias_copies_);
    const bool lenient = mode_ == YamlMode::kLenient;
    // A few aliases of one long text copy as much as many of a small list: the bytes count too.
    if ((!lenient && aliases_ > kMaxYamlAliases) ||
        alias_copies_.values > (lenient ? kMaxLenientYamlAliasNodes : kMaxYamlAliasNodes) ||
        alias_copies_.bytes > kMaxYamlAliasBytes) {
      throw YamlStop{"too many aliases" + at(mark)};
    }
    if (expecting_key()) {
      if (found->is_string()) {
        set_key(found->get<std::string>(), mark);
        return;
      }
      const auto tagged = tags_ == YamlTags::kKeep ? yaml_tagged(*found) : std::nullopt;
      if (complex_keys() && (found->is_array() || (found->is_object() && !tagged))) {
        set_key(tagged_key(found->is_array() ? kSeqTag : kMapTag, found->dump()), mark, true);
        return;
      }
      if (complex_keys() && tagged && !tagged->value.is_string()) {
        set_key(tagged_key(tagged->tag, tagged->value.dump()), mark, true);
        return;
      }
      if (!tagged || !tagged->value.is_string()) throw YamlStop{"a mapping key must be a scalar" + at(mark)};
      set_key(tagged_key(tagged->tag, tagged->value.get_ref<const std::string&>()), mark, true);
      return;
    }
    add(Json(*found), 0, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& parsed) override {
    const std::string value = mend_single_byte_escapes(parsed);
    const bool keep = keeps(tag, mark);
    if (expecting_key()) {
      // Keys are names: whatever their form, they are read as their text, unless a kept tag
      // makes them a tagged key. Read leniently, a plain key that the core schema types as no
      // text (a number, a boolean, null) keeps its type as a key of that core tag, so that the
      // reader can give it the text of the value it stands for.
      if (keep) {
        if (anchor != 0) key_anchors_[anchor] = tagged_value(tag, Json(value));
        set_key(tagged_key(tag, value), mark, true);
        return;
      }
      if (tag == "?" && typed_keys()) {
        if (const auto core = core_tag_of(resolve_plain_scalar(value))) {
          if (anchor != 0) key_anchors_[anchor] = tagged_value(std::string(*core), Json(value));
          set_key(tagged_key(*core, value), mark, true);
          return;
        }
      }
      if (anchor != 0) key_anchors_[anchor] = Json(value);
      set_key(value, mark);
      return;
    }
    // An explicitly tagged scalar is its text: the core schema only types untagged plain ones.
    add(keep ? tagged_value(tag, Json(value)) : typed_scalar(tag, value, mark), anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Json::array(), tag, anchor, mark, "tag:yaml.org,2002:seq");
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Json::object(), tag, anchor, mark, "tag:yaml.org,2002:map");
  }
  void OnMapEnd() override { close(); }

 private:
  // Where an added node lies: index `index` of the container opened as `frame` (0: the root).
  struct Place {
    std::size_t frame = 0;
    std::size_t index = 0;
  };
  // Where a closed container went, and whether a kept tag wraps it there.
  struct Closed {
    Place place;
    bool wrapped = false;
  };

  static constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
  static constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
  static constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

  static std::optional<std::string_view> core_tag_of(const Json& resolved) {
    if (resolved.is_null()) return kNullTag;
    if (resolved.is_boolean()) return "tag:yaml.org,2002:bool";
    if (resolved.is_number_float()) return "tag:yaml.org,2002:float";
    if (resolved.is_number()) return "tag:yaml.org,2002:int";
    return std::nullopt;
  }

  // Whether the null the parser reports at `mark` is written in the text there, as opposed to a
  // value left out, whose mark points at whatever follows: a value's word followed by a colon is
  // the key of the next entry (`name:` with `null: …` under it), not the value's text.
  std::optional<std::string_view> written_null_at(const YAML::Mark& mark, bool key) const {
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text_.size()) return std::nullopt;
    const std::string_view rest = text_.substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(word)) continue;
      if (rest.size() == word.size()) return word;
      const char next = rest[word.size()];
      if (!key) {
        const std::size_t after = rest.find_first_not_of(" \t", word.size());
        if (after != std::string_view::npos && rest[after] == ':' &&
            (after + 1 == rest.size() || std::string_view(" \t\r\n").find(rest[after + 1]) != std::string_view::npos))
          return std::nullopt;
      }
      // A key's word is followed by its colon.
      if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == ',' || next == ']' || next == '}' ||
          next == '#' || (key && next == ':'))
        return word;
      return std::nullopt;
    }
    return std::nullopt;
  }
  bool typed_keys() const { return mode_ == YamlMode::kLenient && tags_ == YamlTags::kKeep; }
  bool complex_keys() const { return complex_keys_ == YamlComplexKeys::kKeep && tags_ == YamlTags::kKeep; }

  // The value of the container opened as `serial`: still open on the stack, or where it went.
  const Json& container(std::size_t serial) const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->serial == serial) return it->value;
    }
    // A container that became a mapping key is no node of the document to lead into.
    const auto it = closed_.find(serial);
    if (it == closed_.end()) throw YamlStop{"an alias into a mapping key is not supported"};
    const Closed& closed = it->second;
    const Json& node = node_at(closed.place);
    return closed.wrapped ? yaml_tagged(node)->value : node;
  }

  const Json& node_at(const Place& place) const {
    if (place.frame == 0) return root_;
    const Json& parent = container(place.frame);
    if (parent.is_array()) return parent.get_ref<const Json::array_t&>()[place.index];
    return (parent.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(place.index))->second;
  }

  struct Frame {
    std::size_t serial = 0;
    Json value;
    std::optional<std::string> tag;  // a kept tag, wrapped around the value when it closes
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    std::optional<std::string> key;  // a mapping's key whose value has not come yet
    std::unordered_set<std::string> seen;  // keys of a large mapping, for the duplicate check
    bool as_key = false;  // a sequence or mapping that is its parent mapping's key
  };

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  // Whether `tag` is kept as a tagged value rather than resolved or refused.
  bool keeps(const std::string& tag, const YAML::Mark& mark) const {
    if (tags_ != YamlTags::kKeep || tag == "?" || tag == "!" || tag.rfind("tag:yaml.org,2002:", 0) == 0) {
      return false;
    }
    if (tag.find(kKeyMark) != std::string::npos) throw YamlStop{"unsupported tag" + at(mark)};
    return true;
  }

  void set_key(const std::string& key, const YAML::Mark& mark, bool tagged = false) {
    if (!tagged && tags_ == YamlTags::kKeep && !key.empty() && key[0] == kKeyMark) {
      throw YamlStop{"a mapping key must not start with a NUL character" + at(mark)};
    }
    Frame& top = stack_.back();
    if (keys_ == YamlKeys::kRepeatable) {
      top.key = key;
      return;
    }
    auto& object = top.value.get_ref<Json::object_t&>();
    bool duplicate = false;
    // Small mappings are searched; large ones keep a set so that wide files stay linear.
    if (object.size() < 16) {
      for (const auto& entry : object) {
        if (entry.first == key) duplicate = true;
      }
      if (object.size() == 15) {
        for (const auto& entry : object) top.seen.insert(entry.first);
        top.seen.insert(key);
      }
    } else {
      duplicate = !top.seen.insert(key).second;
    }
    if (duplicate) throw YamlStop{fmt::format("duplicate field `{}`{}", key, at(mark))};
    top.key = key;
  }

  Json typed_scalar(const std::string& tag, const std::string& value, const YAML::Mark& mark) {
    if (tag == "?") {
      if (scalars_ == YamlScalars::kText) {
        Json resolved = resolve_plain_scalar(value);
        return resolved.is_null() ? resolved : Json(value);
      }
      return resolve_plain_scalar(value);
    }
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(value);
    Json resolved = resolve_plain_scalar(value);
    const bool fits = (tag == "tag:yaml.org,2002:null" && resolved.is_null()) ||
                      (tag == "tag:yaml.org,2002:bool" && resolved.is_boolean()) ||
                      (tag == "tag:yaml.org,2002:int" && resolved.is_number_integer()) ||
                      (tag == "tag:yaml.org,2002:float" && resolved.is_number());
    if (fits) return tag == "tag:yaml.org,2002:float" ? Json(resolved.get<double>()) : resolved;
    if (tag.rfind("tag:yaml.org,2002:", 0) == 0) throw YamlStop{"invalid value for its tag" + at(mark)};
    throw YamlStop{"unsupported tag" + at(mark)};
  }

  void open(Json value, const std::string& tag, YAML::anchor_t anchor, const YAML::Mark& mark,
            std::string_view core_tag) {
    const bool as_key = expecting_key();
    if (as_key && !complex_keys()) throw YamlStop{"a mapping key must be a scalar" + at(mark)};
    const bool keep = keeps(tag, mark);
    if (!keep && tag != "?" && tag != "!" && tag != core_tag) throw YamlStop{"unsupported tag" + at(mark)};
    if (stack_.size() >= kMaxYamlDepth) throw YamlStop{"recursion limit exceeded" + at(mark)};
    Frame frame;
    frame.serial = next_serial_++;
    frame.value = std::move(value);
    if (keep) frame.tag = tag;
    frame.anchor = anchor;
    frame.mark = mark;
    frame.as_key = as_key;
    stack_.push_back(std::move(frame));
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    const bool wrapped = frame.tag.has_value();
    if (frame.as_key) {
      const std::string_view tag = wrapped ? std::string_view(*frame.tag) : frame.value.is_array() ? kSeqTag : kMapTag;
      const std::string key = tagged_key(tag, frame.value.dump());
      if (frame.anchor != 0) {
        key_anchors_[frame.anchor] = wrapped ? tagged_value(*frame.tag, std::move(frame.value)) : std::move(frame.value);
      }
      set_key(key, frame.mark, true);
      return;
    }
    if (wrapped) frame.value = tagged_value(*frame.tag, std::move(frame.value));
    const Place place = add(std::move(frame.value), frame.anchor, frame.mark);
    // Only a container that an anchor can lead into needs to be found again.
    if (!anchor_places_.empty()) closed_[frame.serial] = Closed{place, wrapped};
  }

  Place add(Json value, YAML::anchor_t anchor, const YAML::Mark&) {
    Place place;
    if (stack_.empty()) {
      root_ = std::move(value);
      if (anchor != 0) anchor_places_[anchor] = place;
      return place;
    }
    Frame& top = stack_.back();
    place.frame = top.serial;
    place.index = top.value.size();
    if (anchor != 0) anchor_places_[anchor] = place;
    if (top.value.is_array()) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(value));
      return place;
    }
    // Uniqueness was checked at the key, so the entry goes straight to the end.
    top.value.get_ref<Json::object_t&>().emplace_back(std::move(*top.key), std::move(value));
    top.key.reset();
    return place;
  }

  YamlScalars scalars_;
  YamlTags tags_;
  YamlMode mode_;
  YamlKeys keys_;
  YamlNulls nulls_;
  YamlComplexKeys complex_keys_;
  std::string_view text_;
  std::vector<Frame> stack_;
  std::size_t next_serial_ = 1;
  std::unordered_map<YAML::anchor_t, Place> anchor_places_;
  std::unordered_map<YAML::anchor_t, Json> key_anchors_;  // anchored keys: short texts, copied
  std::unordered_map<std::size_t, Closed> closed_;
  std::size_t aliases_ = 0;
  CopySize alias_copies_;
  std::size_t documents_ = 0;
  Json root_;
};

}  // namespace

Json resolve_plain_scalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  const char first = s[0];
  if (first == '-' || first == '+' || is_ascii_digit(first)) {
    std::string_view digits = s;
    const bool negative = first == '-';
    if (first == '-' || first == '+') digits.remove_prefix(1);
    if (all_of(digits, is_ascii_digit)) {
      if (negative) {
        if (auto n = parse_base<std::int64_t>(s, 10)) return Json(*n);
      } else if (auto n = parse_base<std::uint64_t>(digits, 10)) {
        return Json(*n);
      }
      return Json(parse_double(s));
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_octal)) {
      if (auto n = parse_base<std::uint64_t>(s.substr(2), 8)) return Json(*n);
      return Json(std::string(s));
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_ascii_hex_digit)) {
      if (auto n = parse_base<std::uint64_t>(s.substr(2), 16)) return Json(*n);
      return Json(std::string(s));
    }
  }
  if (is_core_float(s)) return Json(parse_double(s));
  std::string_view unsigned_part = s;
  double sign = 1;
  if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) {
    if (unsigned_part[0] == '-') sign = -1;
    unsigned_part.remove_prefix(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return Json(sign * std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  return Json(std::string(s));
}

std::optional<YamlTagged<const Json&>> yaml_tagged(const Json& value) {
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  const auto& object = value.get_ref<const Json::object_t&>();
  const auto& [tag_key, tag] = *object.begin();
  const auto& [value_key, inner] = *std::next(object.begin());
  if (tag_key != kTagKey || value_key != kValueKey || !tag.is_string()) return std::nullopt;
  return YamlTagged<const Json&>{tag.get_ref<const std::string&>(), inner};
}

std::optional<YamlTagged<std::string_view>> yaml_tagged_key(std::string_view key) {
  if (key.empty() || key[0] != kKeyMark) return std::nullopt;
  const std::size_t end = key.find(kKeyMark, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return YamlTagged<std::string_view>{key.substr(1, end - 1), key.substr(end + 1)};
}

namespace {

// Why the text cannot be YAML, with "at line L column C" of the first byte that is not
// well-formed UTF-8 or is a NUL (which YAML does not allow, and which the parser would take for
// the start of an escape), or none. Columns count characters, as the parser's own positions do.
std::optional<std::string> first_ill_formed(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_char_length(text, i);
    if (length == 0) return fmt::format("the text is not valid UTF-8 at line {} column {}", line, column);
    if (text[i] == '\0') return fmt::format("the text holds a NUL character at line {} column {}", line, column);
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Json, RecordError> parse_yaml_strict(std::string_view text, YamlScalars scalars, YamlTags tags,
                                                   YamlMode mode, YamlKeys keys, YamlNulls nulls,
                                                   YamlComplexKeys complex_keys) {
  // YAML text is UTF-8 without NUL; the parser would pass other bytes on changed, so they are
  // refused here.
  if (auto problem = first_ill_formed(text)) return std::unexpected(RecordError{*problem, {}});
  std::istringstream stream{std::string(text)};
  Builder builder(scalars, tags, mode, keys, nulls, complex_keys, text);
  try {
    YAML::Parser parser(stream);
    if (parser.HandleNextDocument(builder)) parser.HandleNextDocument(builder);
  } catch (const YamlStop& stop) {
    return std::unexpected(RecordError{stop.message, {}});
  } catch (const YAML::Exception& e) {
    return std::unexpected(RecordError{e.msg + at(e.mark), {}});
  }
  return builder.take_root();
}

}  // namespace tavrel::records
