#pragma once
// A secret planted into an outside answer: the readers word their refusals without quoting the
// answer's values, so a secret among them never reaches a message.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::fuzz {

/// A value no reader could make up.
inline constexpr std::string_view kPlantedSecret = "Zq7vK2mW9xR4tY8pL3nB";

/// `text` with `word` and the secret inserted in its middle.
inline std::string plant_secret(std::string_view text, std::string_view word = "") {
  const std::size_t at = text.size() / 2;
  return std::string(text.substr(0, at)) + std::string(word) + std::string(kPlantedSecret) +
         std::string(text.substr(at));
}

/// The document with `word` and the secret appended to every string value (keys stay as they
/// are), written compact.
inline std::string plant_in_values(nlohmann::json value, std::string_view word = "") {
  const std::string planted = std::string(word) + std::string(kPlantedSecret);
  auto walk = [&](auto& self, nlohmann::json& node) -> void {
    if (node.is_string()) {
      node = node.get_ref<const std::string&>() + planted;
    } else if (node.is_object() || node.is_array()) {
      for (auto& child : node) self(self, child);
    }
  };
  walk(walk, value);
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// True when `message` repeats the planted secret.
inline bool holds_secret(std::string_view message) { return message.find(kPlantedSecret) != std::string_view::npos; }

}  // namespace tavrel::fuzz
