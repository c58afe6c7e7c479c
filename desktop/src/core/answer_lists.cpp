/*
 * Checks lists in parsed answers before handing out a view of them. The readers all end in
 * read_list, which asks Members::admits about each member and, on success, wraps a pointer to the
 * caller's JSON without copying it.
 */
#include "desktop/src/core/answer_lists.hpp"

#include <algorithm>

namespace tavrel::desktop {

bool Members::admits(const nlohmann::json& member) const {
  switch (kind_) {
    case Kind::kTexts: return member.is_string();
    case Kind::kObjects: {
      if (!member.is_object()) return false;
      // No key asked for means that an object of any content fits, even an empty one.
      if (key_.empty()) return true;
      const auto it = member.find(key_);
      return it != member.end() && it->is_string();
    }
    case Kind::kTextPairs: return member.is_array() && member.size() == 2 && member[0].is_string() && member[1].is_string();
    case Kind::kValues: return true;
  }
  return false;
}

std::expected<AnswerList, std::string> read_list(const nlohmann::json& value, Members members) {
  // The array test comes first, since iterating an object would visit its values. An empty array
  // passes: there is no member to fail.
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [&](const nlohmann::json& m) { return members.admits(m); })) {
    return std::unexpected(std::string(kUnexpectedAnswer));
  }
  return AnswerList(&value);
}

std::expected<AnswerList, std::string> read_list_or_none(const nlohmann::json& value, Members members) {
  // Static because the AnswerList keeps a pointer to it after the call returns.
  static const nlohmann::json kNone = nlohmann::json::array();
  if (value.is_null()) return AnswerList(&kNone);
  return read_list(value, members);
}

bool holds_list(const nlohmann::json& value, Members members) { return read_list(value, members).has_value(); }

std::expected<AnswerList, std::string> answer_list(const nlohmann::json& data, std::string_view key,
                                                   std::string_view name_key, bool bare) {
  // Without `bare`, an array falls through to the object test below and is refused.
  if (bare && data.is_array()) return read_list(data, Members::named(name_key));
  if (!data.is_object()) return std::unexpected(std::string(kUnexpectedAnswer));
  const auto it = data.find(key);
  if (it == data.end()) return std::unexpected(std::string(kUnexpectedAnswer));
  return read_list(*it, Members::named(name_key));
}

}  // namespace tavrel::desktop
