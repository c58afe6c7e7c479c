// Guest text quoted under the program's messages.

#include "cli/src/services/hypervisor/guest_text.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/guest_span.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {

namespace {

// One line of a guest's text as a line of the program's shows it, marked as the guest's: each run
// of white space one space, every other character a terminal draws blank or not at all "?" (so no
// filler pushes a word of it to the margin unseen), secrets masked.
std::string guest_line_form(std::string_view line) {
  // White space is collapsed before the character check, so tabs and line breaks are already
  // single spaces here and are not turned into "?".
  const std::string collapsed = collapse_whitespace(line);
  std::string shown;
  shown.reserve(collapsed.size());
  for (std::size_t i = 0; i < collapsed.size();) {
    const std::size_t length = utf8_char_length(collapsed, i);
    // A length of 0 stands for a byte that starts no well-formed character. It becomes one "?" and
    // the index moves by one byte, so the loop still ends on ill-formed input.
    if (length == 0) {
      shown.push_back('?');
      ++i;
      continue;
    }
    const char32_t cp = decode_utf8(collapsed, i).first;
    // The plain space is exempted before the two checks, because it is the separator that
    // collapsing left between words and has to survive as itself.
    if (cp != ' ' && (is_non_printable(cp) || draws_blank(cp))) shown.push_back('?');
    else shown.append(collapsed, i, length);
    i += length;
  }
  // Masking works on the cleaned text, and the guest mark goes round the masked result, so the
  // marked line holds what masking returned rather than the raw text.
  return guest_span(mask_output_line(shown));
}

}  // namespace

// The collected lines are views into `text`; `remove_prefix` moves the local view and leaves the
// characters in place, so they stay valid until the quoted string is built.
std::string quote_guest_text(std::string_view text, std::size_t last_lines) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    // When no break is left, `end` is npos and `substr` takes the whole remainder, so a last line
    // without a line end is still collected before the loop stops.
    std::string_view line = trim_unicode_space(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    // "\r\n" is one break; "\r" or "\n" alone is one too.
    const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    // `compare` clamps its range at the end of the text, so a lone "\r" as the last character
    // compares unequal to "\r\n" and is passed as one character, never two.
    text.remove_prefix(next);
  }
  const std::size_t first = last_lines > 0 && lines.size() > last_lines ? lines.size() - last_lines : 0;
  std::string quoted;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // The break comes before each line, not after it, so the result can be appended straight after
    // a message's ":" and ends without a stray line break.
    quoted += "\n    ";
    quoted += guest_line_form(lines[i]);
  }
  return quoted;
}

std::string quote_guest_text(const GuestText& text, std::size_t last_lines) {
  return quote_guest_text(std::string_view(text.text_), last_lines);
}

// The text is not split first: its line breaks go through the same white space collapsing as
// blanks, which keeps the result on one line.
std::string quote_guest_line(const GuestText& text) { return guest_line_form(text.text_); }

std::string quote_guest_list(const std::vector<GuestText>& texts, std::string_view separator) {
  std::string joined;
  for (const GuestText& text : texts) {
    // The separator depends on what has been written so far, not on the position in the list. It
    // is added as it stands, without cleaning or masking, so it has to be the program's own text.
    if (!joined.empty()) joined += separator;
    joined += quote_guest_line(text);
  }
  return joined;
}

std::string with_guest_text(std::string message, std::string_view text, std::size_t last_lines) {
  const std::string quoted = quote_guest_text(text, last_lines);
  // The ":" is tied to the quoted part, so a text of nothing but white space leaves the message
  // exactly as it was passed in.
  if (!quoted.empty()) message += ":" + quoted;
  return message;
}

std::string with_guest_text(std::string message, const GuestText& text, std::size_t last_lines) {
  const std::string quoted = quote_guest_text(text, last_lines);
  if (!quoted.empty()) message += ":" + quoted;
  return message;
}

// A word that passes is returned unchanged, with no trimming: a name with a blank at its end is
// judged with that blank. Each case that fails its rule breaks out to the shared `nullopt`.
std::optional<std::string> GuestText::checked(GuestWord rule) const {
  switch (rule) {
    case GuestWord::kVmName:
      if (is_vm_name(text_)) return text_;
      break;
    case GuestWord::kPlainName:
      if (is_plain_name(text_)) return text_;
      break;
    case GuestWord::kToken:
      // The limit of 200 is inclusive and counts bytes. Bytes from 0x80 up are refused whether
      // `char` is signed (they are negative, so not above ' ') or unsigned (they are not below
      // 0x7f).
      if (!text_.empty() && text_.size() <= 200 && std::all_of(text_.begin(), text_.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        return text_;
      break;
  }
  return std::nullopt;
}

namespace {

// Splitting at either character treats "\r\n" as two breaks; an empty piece between them is
// dropped by the same test that drops blank lines, so mixed line ends give the same list.
std::vector<GuestText> lines_of(std::string_view text) {
  std::vector<GuestText> found;
  for (std::string_view line : split_at_any(text, "\r\n")) {
    line = trim_unicode_space(line);
    if (!line.empty()) found.push_back(GuestReader::text_of(std::string(line)));
  }
  return found;
}

}  // namespace

GuestText GuestReader::whole(const GuestAnswer& answer) { return GuestText(answer.output_); }

GuestText GuestReader::text_of(std::string text) { return GuestText(std::move(text)); }

GuestText GuestReader::kept(std::string text) { return GuestText(std::move(text)); }

std::optional<GuestText> GuestReader::text_member(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  // The type is checked before `get`, which throws on a value that is no string; a null or a
  // number under `key` therefore reads as missing.
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return GuestText(it->get<std::string>());
}

// Skipped entries leave no gap: ["a", 1, "b"] gives two texts, so an index in the result need not
// match the index in the JSON array.
std::vector<GuestText> GuestReader::text_list(const nlohmann::json& record, std::string_view key) {
  std::vector<GuestText> texts;
  if (!record.is_object()) return texts;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return texts;
  for (const auto& entry : *it)
    if (entry.is_string()) texts.push_back(GuestText(entry.get<std::string>()));
  return texts;
}

std::string GuestReader::for_checked_reader(const GuestAnswer& answer) { return answer.output_; }
std::string GuestReader::for_checked_reader(const GuestText& text) { return text.text_; }
// Copies the value this `GuestJson` points at, which may be one member deep in a tree, and not the
// whole document its root keeps alive.
nlohmann::json GuestReader::for_checked_reader(const GuestJson& value) { return *value.at_; }

// The white space round the text is trimmed first, so a line end printed after the value does not
// reach the decoder. The result is raw bytes and need not be readable text.
std::optional<std::string> GuestReader::decoded_base64(const GuestText& text) {
  auto bytes = base64_decode(trim_ascii_space(text.text_));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string GuestReader::powershell_literal(const GuestText& text) { return powershell::quote_powershell(text.text_); }

std::vector<GuestText> GuestReader::lines(const GuestAnswer& answer) { return lines_of(answer.output_); }

std::vector<GuestText> GuestReader::lines(const GuestText& text) { return lines_of(text.text_); }

std::vector<GuestText> GuestReader::printed_lines(const GuestAnswer& answer) {
  std::vector<GuestText> found;
  for (std::string_view line : text_lines(answer.output_)) {
    // One "\r" is dropped at most and nothing else is trimmed, so blanks at either end of the line
    // are kept: " a \r" gives " a ".
    if (line.ends_with('\r')) line.remove_suffix(1);
    found.push_back(GuestText(std::string(line)));
  }
  return found;
}

// The line is trimmed before the comparison but the rest is not trimmed again: with the marker
// "X:", the line "X: 1 " gives " 1". A marker that ends in a blank does not match a line holding
// nothing after it, since trimming has taken that blank away.
std::vector<GuestText> GuestReader::marked_lines(const GuestAnswer& answer, std::string_view marker) {
  std::vector<GuestText> found;
  for (std::string_view line : split_at_any(answer.output_, "\r\n")) {
    line = trim_unicode_space(line);
    if (line.starts_with(marker)) found.push_back(GuestText(std::string(line.substr(marker.size()))));
  }
  return found;
}

// Matches lines by the same steps as `marked_lines` but stops at the first hit; a change to the
// matching in one has to be made in both for them to agree.
std::optional<GuestText> GuestReader::first_marked_line(const GuestAnswer& answer, std::string_view marker) {
  for (std::string_view line : split_at_any(answer.output_, "\r\n")) {
    line = trim_unicode_space(line);
    if (line.starts_with(marker)) return GuestText(std::string(line.substr(marker.size())));
  }
  return std::nullopt;
}

// Lines gather in `collected` until a marker line closes the part. With the marker "M", the answer
// "a\r\nM1\nb\nM2\nc" gives the parts ("1", before "a\n") and ("2", before "b\n"); "c" has no
// marker line after it and is dropped.
std::vector<GuestBatchPart> GuestReader::batch_parts(const GuestAnswer& answer, std::string_view marker) {
  std::vector<GuestBatchPart> parts;
  std::string collected;
  std::vector<std::string_view> lines = split_at(answer.output_, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_ascii_space(line);
    if (!trimmed.starts_with(marker)) {
      // The line is stored untrimmed, since trimming serves the marker test alone; its indentation
      // stays, and "\r\n" becomes "\n".
      collected.append(line).push_back('\n');
      continue;
    }
    parts.push_back(GuestBatchPart{GuestText(std::string(trimmed.substr(marker.size()))), GuestAnswer(std::move(collected))});
    // A moved-from string is valid but its content is unspecified, so it is cleared before the
    // next part starts to gather.
    collected.clear();
  }
  return parts;
}

std::optional<GuestText> GuestReader::from_first(const GuestAnswer& answer, char c) {
  const auto at = answer.output_.find(c);
  if (at == std::string::npos) return std::nullopt;
  return GuestText(answer.output_.substr(at));
}

// All backslashes at the folder's end are removed and exactly one is put back, so "C:\" with "x"
// gives "C:\x". `relative` is appended as given, so it should not begin with a backslash of its
// own.
GuestText GuestReader::path_in(const GuestText& folder, std::string_view relative) {
  std::string_view base = folder.text_;
  while (base.ends_with('\\')) base.remove_suffix(1);
  return GuestText(std::string(base) + "\\" + std::string(relative));
}

bool GuestReader::holds(const GuestAnswer& answer, std::string_view part) {
  return answer.output_.find(part) != std::string::npos;
}

// A text equal to `prefix` gives an empty text, which differs from the none returned when the
// prefix does not match.
std::optional<GuestText> GuestReader::after(const GuestText& text, std::string_view prefix) {
  if (!text.text_.starts_with(prefix)) return std::nullopt;
  return GuestText(text.text_.substr(prefix.size()));
}

// Later separators stay in the second half, and neither half is trimmed: "a=b=c" split at '='
// gives "a" and "b=c".
std::optional<std::pair<GuestText, GuestText>> GuestReader::split(const GuestText& text, char separator) {
  const auto at = text.text_.find(separator);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{GuestText(text.text_.substr(0, at)), GuestText(text.text_.substr(at + 1))};
}

std::vector<GuestText> GuestReader::fields(const GuestText& text, char separator) {
  std::vector<GuestText> pieces;
  for (std::string_view piece : split_at(text.text_, separator)) pieces.push_back(GuestText(std::string(trim_unicode_space(piece))));
  return pieces;
}

std::vector<GuestText> GuestReader::list(const GuestText& text, char separator) {
  auto pieces = fields(text, separator);
  // `fields` has already trimmed each piece, so one that held nothing but white space is empty by
  // now and goes too.
  std::erase_if(pieces, [](const GuestText& piece) { return piece.empty(); });
  return pieces;
}

// None means that nothing had to be cut, so the caller goes on with the text it has: 5 characters
// with `max_chars` 5 give none, 6 give the first 5.
std::optional<GuestText> GuestReader::first_characters(const GuestText& text, std::size_t max_chars) {
  if (utf8_char_count(text.text_) <= max_chars) return std::nullopt;
  return GuestText(std::string(first_utf8_chars(text.text_, max_chars)));
}

GuestText GuestReader::joined(const std::vector<GuestText>& texts, std::string_view separator) {
  std::string all;
  for (const GuestText& text : texts) {
    // The first entry is recognised by its address, not by whether `all` is still empty, so an
    // empty first text keeps its separator: "" and "a" joined by "," give ",a".
    if (&text != &texts.front()) all += separator;
    all += text.text_;
  }
  return GuestText(std::move(all));
}

GuestText GuestReader::trimmed(const GuestText& text) { return GuestText(std::string(trim_unicode_space(text.text_))); }

bool GuestReader::same_word(const GuestText& text, std::string_view word) { return ascii_iequal(text.text_, word); }

std::optional<std::uint64_t> GuestReader::unsigned_number(const GuestText& text) {
  const std::string_view digits = trim_unicode_space(text.text_);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying, as unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit 5 passes and gives UINT64_MAX; for a 6 the bound drops to
    // 1844674407370955160, so the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The sign is taken off and the magnitude is read by `unsigned_number`, so its digit and overflow
// checks apply here too; the signed range is then checked separately for each sign.
std::optional<std::int64_t> GuestReader::signed_number(const GuestText& text) {
  std::string_view digits = trim_unicode_space(text.text_);
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.starts_with('+') || digits.starts_with('-')) return std::nullopt;
  const auto value = unsigned_number(GuestText(std::string(digits)));
  if (!value) return std::nullopt;
  if (negative) {
    if (*value > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The negative range reaches one further than the positive one. A magnitude of
    // 9223372036854775808 does not fit in `int64_t`, so it cannot be cast and negated, and
    // INT64_MIN is returned directly.
    return *value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(*value);
  }
  if (*value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::optional<GuestJson> GuestReader::json(const GuestText& text) {
  auto value = records::parse_json_value(trim_unicode_space(text.text_));
  if (!value) return std::nullopt;
  auto root = std::make_shared<const nlohmann::json>(std::move(*value));
  // The address is taken before `root` is moved from. Moving the shared pointer hands over
  // ownership and leaves the tree where it is, so `at` stays valid inside the new `GuestJson`.
  const nlohmann::json* at = root.get();
  return GuestJson(std::move(root), at);
}

std::optional<GuestJson> GuestReader::json(const GuestAnswer& answer) { return json(whole(answer)); }

std::optional<GuestJson> GuestReader::strict_json(const GuestText& text) {
  auto value = records::parse_json_strict(trim_unicode_space(text.text_));
  if (!value) return std::nullopt;
  auto root = std::make_shared<const nlohmann::json>(std::move(*value));
  const nlohmann::json* at = root.get();
  return GuestJson(std::move(root), at);
}

bool GuestJson::is_object() const { return at_->is_object(); }
bool GuestJson::is_array() const { return at_->is_array(); }
bool GuestJson::is_string() const { return at_->is_string(); }
bool GuestJson::is_null() const { return at_->is_null(); }
bool GuestJson::is_boolean() const { return at_->is_boolean(); }
bool GuestJson::is_number() const { return at_->is_number(); }

// A member whose value is null counts as present, so a true result does not mean that one of the
// typed readers will find a value.
bool GuestJson::has(std::string_view key) const { return at_->is_object() && at_->find(key) != at_->end(); }

std::optional<GuestJson> GuestJson::member(std::string_view key) const {
  if (!at_->is_object()) return std::nullopt;
  const auto it = at_->find(key);
  if (it == at_->end()) return std::nullopt;
  // The child shares `root_`, so it keeps the whole tree alive and may outlive the `GuestJson` it
  // was taken from; `at_` points into that tree and owns nothing.
  return GuestJson(root_, &*it);
}

std::optional<GuestText> GuestJson::text() const {
  if (!at_->is_string()) return std::nullopt;
  return GuestText(at_->get<std::string>());
}

std::optional<GuestText> GuestJson::text(std::string_view key) const {
  const auto value = member(key);
  // A missing key, a value that is no object and a member of another type all end in the same
  // none; a caller that must tell them apart asks `has` or `member` first. The other readers that
  // take a key work the same way.
  return value ? value->text() : std::nullopt;
}

std::vector<GuestText> GuestJson::texts(std::string_view key) const {
  std::vector<GuestText> found;
  const auto value = member(key);
  if (!value) return found;
  // `items` is empty for a member that is no array, so a single string under `key` gives an empty
  // list, not a list of one.
  for (const GuestJson& item : value->items())
    if (auto text = item.text()) found.push_back(std::move(*text));
  return found;
}

std::optional<bool> GuestJson::boolean() const {
  // JSON true and false alone pass: the string "true" and the number 1 give none and are not
  // converted.
  if (!at_->is_boolean()) return std::nullopt;
  return at_->get<bool>();
}

std::optional<bool> GuestJson::boolean(std::string_view key) const {
  const auto value = member(key);
  return value ? value->boolean() : std::nullopt;
}

std::optional<std::int64_t> GuestJson::integer() const {
  // An unsigned number is looked at first, so that one past the signed range is none instead of
  // wrapping to a negative value.
  if (at_->is_number_unsigned()) {
    if (at_->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(at_->get<std::uint64_t>());
  }
  // Reached for values stored as signed, such as a parsed negative number. A number stored as
  // floating point is none even when it has no fraction, as with 3.0.
  if (at_->is_number_integer()) return at_->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> GuestJson::integer(std::string_view key) const {
  const auto value = member(key);
  return value ? value->integer() : std::nullopt;
}

std::optional<std::uint64_t> GuestJson::unsigned_integer() const {
  if (at_->is_number_unsigned()) return at_->get<std::uint64_t>();
  // The library stores a value built from a C++ `int` as signed even when it is positive, so one
  // that is not negative is accepted here as well as the unsigned form the parser produces.
  if (at_->is_number_integer() && at_->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at_->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> GuestJson::unsigned_integer(std::string_view key) const {
  const auto value = member(key);
  return value ? value->unsigned_integer() : std::nullopt;
}

// Whole numbers are accepted and converted; above 2^53 a double cannot hold each of them exactly,
// so `integer` or `unsigned_integer` suits identifiers and large counts better.
std::optional<double> GuestJson::number() const {
  if (!at_->is_number()) return std::nullopt;
  return at_->get<double>();
}

std::optional<double> GuestJson::number(std::string_view key) const {
  const auto value = member(key);
  return value ? value->number() : std::nullopt;
}

std::vector<GuestJson> GuestJson::items() const {
  std::vector<GuestJson> found;
  // Without this check the loop below would also walk the values of an object, or take a single
  // scalar as its own one entry.
  if (!at_->is_array()) return found;
  for (const auto& item : *at_) found.push_back(GuestJson(root_, &item));
  return found;
}

std::vector<std::pair<GuestText, GuestJson>> GuestJson::members() const {
  std::vector<std::pair<GuestText, GuestJson>> found;
  if (!at_->is_object()) return found;
  for (auto it = at_->begin(); it != at_->end(); ++it) found.emplace_back(GuestText(it.key()), GuestJson(root_, &it.value()));
  return found;
}

// An indent of -1 writes one line and `false` leaves non-ASCII characters unescaped. The `replace`
// handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
std::string GuestJson::dump() const { return at_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }


GuestText GuestJson::written() const { return GuestText(dump()); }

GuestJson GuestReader::peer_json(nlohmann::json value) {
  auto root = std::make_shared<const nlohmann::json>(std::move(value));
  const nlohmann::json* at = root.get();
  return GuestJson(std::move(root), at);
}

// Starts as an empty object and not as null, so a record with nothing set is still written as an
// object. `push` needs a record made by `list`, because the library throws on `push_back` to an
// object.
GuestRecord::GuestRecord() : value_(std::make_shared<nlohmann::json>(nlohmann::json::object())) {}

GuestRecord GuestRecord::list() { return GuestRecord(std::make_shared<nlohmann::json>(nlohmann::json::array())); }
GuestRecord GuestRecord::list(const std::vector<GuestText>& texts) {
  GuestRecord record = list();
  for (const GuestText& text : texts) record.push(text);
  return record;
}

// Copies the value out of the guest's tree, so later changes to the record do not show through the
// `GuestJson` it came from.
GuestRecord GuestRecord::of(const GuestJson& value) { return GuestRecord(std::make_shared<nlohmann::json>(*value.at_)); }
GuestRecord GuestRecord::of_own(nlohmann::json value) { return GuestRecord(std::make_shared<nlohmann::json>(std::move(value))); }

// A record read earlier keeps what it read: a change goes to a copy of its own.
nlohmann::json& GuestRecord::own() {
  // The tree is shared after `read` and after a plain copy of the record, since both copy the
  // pointer. If A is copied to B and B is then set, B gets a tree of its own here and A stays as
  // it was. Every change has to go through `own` for this to hold.
  if (value_.use_count() > 1) value_ = std::make_shared<nlohmann::json>(*value_);
  return *value_;
}

// Replaces an existing member of the same key. The record must hold an object: indexing a list by
// a string key makes the library throw.
void GuestRecord::set(std::string_view key, const GuestJson& value) { own()[std::string(key)] = *value.at_; }
void GuestRecord::set(std::string_view key, const GuestText& value) { own()[std::string(key)] = value.text_; }
void GuestRecord::set(std::string_view key, const std::optional<GuestText>& value) {
  // An absent text is stored as null and not left out, so the key is present in the written record
  // either way.
  own()[std::string(key)] = value ? nlohmann::json(value->text_) : nlohmann::json(nullptr);
}
void GuestRecord::set(std::string_view key, const std::vector<GuestText>& values) { set(key, list(values)); }
void GuestRecord::set(std::string_view key, const GuestRecord& value) { own()[std::string(key)] = *value.value_; }
void GuestRecord::set(const GuestText& key, const GuestText& value) { own()[key.text_] = value.text_; }
void GuestRecord::set_own(std::string_view key, nlohmann::json value) { own()[std::string(key)] = std::move(value); }
void GuestRecord::push(const GuestRecord& value) { own().push_back(*value.value_); }
void GuestRecord::push(const GuestJson& value) { own().push_back(*value.at_); }
void GuestRecord::push(const GuestText& value) { own().push_back(value.text_); }
void GuestRecord::push_own(nlohmann::json value) { own().push_back(std::move(value)); }
std::size_t GuestRecord::size() const { return value_->size(); }

GuestJson GuestRecord::read() const {
  // Shares the tree without copying it. The extra reference raises the use count, which makes the
  // next change go to a copy while this reading is still held.
  std::shared_ptr<const nlohmann::json> root = value_;
  const nlohmann::json* at = root.get();
  return GuestJson(std::move(root), at);
}

// The JSON library finds this function by argument lookup when a `GuestRecord` is converted to
// JSON; the value is copied, so the record can change afterwards without affecting it.
void to_json(nlohmann::json& j, const GuestRecord& record) { j = *record.value_; }

// `max_chars` counts characters, not bytes: "é.a" with a limit of 2 gives "__", one "_" for the
// two bytes of "é" and one for the dot. An empty text gives an empty string, so a caller that
// needs a name has to check for that.
std::string GuestReader::plain_characters(const GuestText& text, std::size_t max_chars) {
  const std::string_view all = text.text_;
  std::string out;
  for (std::size_t i = 0, chars = 0; i < all.size() && chars < max_chars; ++chars) {
    const char c = all[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.push_back('_');
      // An ill-formed byte has length 0, so at least one byte is passed to keep the loop moving.
      i += std::max<std::size_t>(1, utf8_char_length(all, i));
      continue;
    }
    out.push_back(is_ascii_alnum(c) || c == '-' || c == '_' ? c : '_');
    ++i;
  }
  return out;
}

// Reads from directly behind the first occurrence of `words`, with no blanks skipped: "tool
// 1.2.3." with "tool " gives "1.2.3", while "tool" alone stops at the blank and gives an empty
// string. None is returned solely when `words` does not occur, so callers may need to check for
// both.
std::optional<std::string> GuestReader::version_after(const GuestText& text, std::string_view words) {
  const std::string& all = text.text_;
  const auto at = all.find(words);
  if (at == std::string::npos) return std::nullopt;
  std::string version;
  for (std::size_t i = at + words.size(); i < all.size() && (is_ascii_digit(all[i]) || all[i] == '.'); ++i)
    version.push_back(all[i]);
  while (!version.empty() && version.back() == '.') version.pop_back();
  return version;
}

}  // namespace tavrel
