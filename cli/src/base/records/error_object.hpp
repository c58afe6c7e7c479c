#pragma once
// A service's error object, the one test of it: a 2xx answer of a change that is one says the
// change failed, also where nothing else of the answer is read.

#include "cli/src/base/records/json.hpp"

namespace tavrel::records {

/// Whether `answer` is an object with an "error" member of any kind (the portal's error object,
/// "error" with "reason", "next" or "code" beside it, or an object under "error").
inline bool is_error_object(const nlohmann::json& answer) { return answer.is_object() && answer.contains("error"); }

}  // namespace tavrel::records
