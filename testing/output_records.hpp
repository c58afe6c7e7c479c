#pragma once
// The JSON records a command wrote to its streams, one a line, in order: what a test reads of its
// steps, warnings and result. A line that is no JSON object is passed over.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::testing {

inline std::vector<nlohmann::json> output_records(std::initializer_list<std::string_view> streams) {
  std::vector<nlohmann::json> records;
  for (std::string_view text : streams)
    while (!text.empty()) {
      const auto nl = text.find('\n');
      nlohmann::json record = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (record.is_object()) records.push_back(std::move(record));
    }
  return records;
}

/// The messages of the records of one type ("warning", "step" …), in order.
inline std::vector<std::string> output_messages(std::initializer_list<std::string_view> streams,
                                                std::string_view type) {
  std::vector<std::string> messages;
  for (const nlohmann::json& record : output_records(streams))
    if (record.value("type", "") == type) messages.push_back(record.value("message", ""));
  return messages;
}

}  // namespace tavrel::testing
