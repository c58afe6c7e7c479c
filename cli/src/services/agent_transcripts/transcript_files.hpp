#pragma once
// A small reader the transcript scans share: a member at a path of keys.

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace tavrel::transcripts {

/// The member of `value` at the path `keys`, or null when a step is missing or no object.
inline const nlohmann::json* member_at(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  const nlohmann::json* node = &value;
  for (const char* key : keys) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

}  // namespace tavrel::transcripts
