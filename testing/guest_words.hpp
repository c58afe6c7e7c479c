#pragma once
// A guest's words as a test writes them: the text a guest would have sent, typed as the readers
// type it, so that a test builds a parsed answer without a script's output around it.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/guest_span.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel::testing {

inline GuestText guest_text(std::string_view text) { return GuestReader::text_of(std::string(text)); }

inline std::vector<GuestText> guest_texts(std::initializer_list<std::string_view> texts) {
  std::vector<GuestText> out;
  for (std::string_view text : texts) out.push_back(guest_text(text));
  return out;
}

inline std::optional<GuestText> maybe_guest_text(const std::optional<std::string>& text) {
  return text ? std::optional(guest_text(*text)) : std::nullopt;
}

/// What a guest printed, as a test compares it whole.
inline std::string answer_text(const GuestAnswer& answer) { return GuestReader::for_checked_reader(answer); }

/// `value` with the marks of a guest's text taken out of every string, as a written record has it.
inline std::string whole(const std::string& value) { return without_guest_spans(value); }
inline std::optional<std::string> whole(const std::optional<std::string>& value) {
  return value ? std::optional(without_guest_spans(*value)) : std::nullopt;
}
inline std::vector<std::string> whole(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) out.push_back(without_guest_spans(value));
  return out;
}
inline std::vector<std::pair<std::string, std::string>> whole(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [first, second] : pairs) out.emplace_back(without_guest_spans(first), without_guest_spans(second));
  return out;
}
inline nlohmann::json whole(const nlohmann::json& value) {
  if (value.is_string()) return nlohmann::json(without_guest_spans(value.get<std::string>()));
  nlohmann::json out = value;
  if (value.is_array() || value.is_object())
    for (auto it = out.begin(); it != out.end(); ++it) *it = whole(*it);
  return out;
}

/// Values of `map` as guest text, under the same keys.
inline std::map<std::string, GuestText> guest_values(const std::map<std::string, std::string>& map) {
  std::map<std::string, GuestText> out;
  for (const auto& [key, value] : map) out.emplace(key, guest_text(value));
  return out;
}

}  // namespace tavrel::testing
