#pragma once
// A JSON text checked as the strict reader reads it, without building its value.

#include <optional>
#include <string_view>

#include "cli/src/base/records/record_error.hpp"

namespace tavrel::records {

/// The error `parse_json_value` gives for `text`, or none where it reads it; checked as it reads,
/// without building the value (for a large text whose parts are then read on their own).
std::optional<RecordError> check_json_value(std::string_view text);

}  // namespace tavrel::records
