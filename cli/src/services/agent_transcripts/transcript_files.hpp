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
inline std::optional<std::uint64_t> modified_at(const std::filesystem::path& file) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch());
  if (seconds.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds.count());
}

}  // namespace tavrel::transcripts
