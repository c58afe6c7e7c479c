#pragma once
// Small readers the transcript scans share: a member at a path of keys, a file's modification
// time in Unix seconds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/src/base/store/read_file.hpp"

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

/// When the file was last written; none when that cannot be read or lies before 1970.
inline std::optional<std::uint64_t> modified_at(const std::filesystem::path& file) { return file_written_at(file); }

}  // namespace tavrel::transcripts
