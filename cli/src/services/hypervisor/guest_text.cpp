// Guest text quoted under the program's messages.

#include "cli/src/services/hypervisor/guest_text.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

std::string quote_guest_text(std::string_view text, std::size_t last_lines) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = trim_unicode_space(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    // "\r\n" is one break; "\r" or "\n" alone is one too.
    const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    text.remove_prefix(next);
  }
  const std::size_t first = last_lines > 0 && lines.size() > last_lines ? lines.size() - last_lines : 0;
  std::string quoted;
  for (std::size_t i = first; i < lines.size(); ++i) {
    quoted += "\n    ";
    quoted += mask_output_line(one_line(collapse_whitespace(lines[i])));
  }
  return quoted;
}

std::string quote_guest_text(const GuestText& text, std::size_t last_lines) {
  return quote_guest_text(std::string_view(text.text_), last_lines);
}

std::string quote_guest_line(const GuestText& text) {
  return mask_output_line(one_line(collapse_whitespace(text.text_)));
}

std::string quote_guest_list(const std::vector<GuestText>& texts, std::string_view separator) {
  std::string joined;
  for (const GuestText& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += quote_guest_line(text);
  }
  return joined;
}

std::string with_guest_text(std::string message, std::string_view text, std::size_t last_lines) {
  const std::string quoted = quote_guest_text(text, last_lines);
  if (!quoted.empty()) message += ":" + quoted;
  return message;
}

std::string with_guest_text(std::string message, const GuestText& text, std::size_t last_lines) {
  const std::string quoted = quote_guest_text(text, last_lines);
  if (!quoted.empty()) message += ":" + quoted;
  return message;
}

std::optional<std::string> GuestText::checked(GuestWord rule) const {
  switch (rule) {
    case GuestWord::kVmName:
      if (is_vm_name(text_)) return text_;
      break;
    case GuestWord::kPlainName:
      if (is_plain_name(text_)) return text_;
      break;
    case GuestWord::kToken:
      if (!text_.empty() && text_.size() <= 200 && std::all_of(text_.begin(), text_.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        return text_;
      break;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, const GuestText& text) { j = text.text_; }

nlohmann::json guest_json(const std::optional<GuestText>& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

std::vector<GuestText> GuestReader::marked_lines(std::string_view output, std::string_view marker) {
  std::vector<GuestText> found;
  for (std::string_view line : split_at_any(output, "\r\n")) {
    line = trim_unicode_space(line);
    if (line.starts_with(marker)) found.emplace_back(std::string(line.substr(marker.size())));
  }
  return found;
}

std::optional<GuestText> GuestReader::first_marked_line(std::string_view output, std::string_view marker) {
  auto found = marked_lines(output, marker);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<std::pair<GuestText, GuestText>> GuestReader::split(const GuestText& text, char separator) {
  const auto at = text.text_.find(separator);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{GuestText(text.text_.substr(0, at)), GuestText(text.text_.substr(at + 1))};
}

std::vector<GuestText> GuestReader::fields(const GuestText& text, char separator) {
  std::vector<GuestText> pieces;
  for (std::string_view piece : split_at(text.text_, separator)) pieces.emplace_back(std::string(trim_unicode_space(piece)));
  return pieces;
}

std::vector<GuestText> GuestReader::list(const GuestText& text, char separator) {
  auto pieces = fields(text, separator);
  std::erase_if(pieces, [](const GuestText& piece) { return piece.empty(); });
  return pieces;
}

GuestText GuestReader::trimmed(const GuestText& text) { return GuestText(std::string(trim_unicode_space(text.text_))); }

bool GuestReader::same_word(const GuestText& text, std::string_view word) { return ascii_iequal(text.text_, word); }

std::optional<nlohmann::json> GuestReader::json(const GuestText& text) {
  auto parsed = records::parse_json_value(text.text_);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<GuestText> GuestReader::text_value(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return GuestText(value.get<std::string>());
}

std::optional<GuestText> GuestReader::text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return text_value(*it);
}

std::vector<GuestText> GuestReader::text_list(const nlohmann::json& object, std::string_view key) {
  std::vector<GuestText> texts;
  if (!object.is_object()) return texts;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return texts;
  for (const auto& entry : *it)
    if (auto text = text_value(entry)) texts.push_back(std::move(*text));
  return texts;
}

std::string GuestReader::plain_characters(const GuestText& text, std::size_t max_chars) {
  const std::string_view all = text.text_;
  std::string out;
  for (std::size_t i = 0, chars = 0; i < all.size() && chars < max_chars; ++chars) {
    const char c = all[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.push_back('_');
      i += std::max<std::size_t>(1, utf8_char_length(all, i));
      continue;
    }
    out.push_back(is_ascii_alnum(c) || c == '-' || c == '_' ? c : '_');
    ++i;
  }
  return out;
}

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
