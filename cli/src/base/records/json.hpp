#pragma once
// The JSON types of the records (`nlohmann::json`, and `ordered_json` for files whose key order is
// fixed), their members and the reader of `json::parse` compiled once for every program
// (cmake/json_library.cpp): a file still inlines what it calls, but no longer generates and
// optimises its own copy of the rest, a tenth of a heavy file's compile and a fifth of its object.
// Include this rather than <nlohmann/json.hpp>.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace nlohmann::detail {
extern template class serializer<json>;
extern template class serializer<ordered_json>;
// `json::parse` of a text (std::string, std::string_view, const char*).
extern template class lexer<json, iterator_input_adapter<const char*>>;
extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<json>;
extern template class json_sax_dom_callback_parser<json>;
}  // namespace nlohmann::detail

namespace tavrel {

/// The member `key` of `object` when `object` is an object that has it and it is of the
/// fallback's kind (a boolean, a text, a whole number that fits, a number), else `fallback`.
/// The library's `value(key, fallback)` throws when the member is there with another type (a
/// `"system": null` in a peer's note), which ends a whole command with an internal error: the
/// programs read a member with a default through this one (a source check keeps it so).
inline bool member_or(const nlohmann::json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

inline std::string member_or(const nlohmann::json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline std::string member_or(const nlohmann::json& object, std::string_view key, const char* fallback) {
  return member_or(object, key, std::string(fallback));
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
T member_or(const nlohmann::json& object, std::string_view key, T fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) ? static_cast<T>(n) : fallback;
  }
  const auto n = it->get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    return n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max() ? static_cast<T>(n) : fallback;
  } else {
    return n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max() ? static_cast<T>(n) : fallback;
  }
}

inline double member_or(const nlohmann::json& object, std::string_view key, double fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace tavrel
