#pragma once
// The standard reason phrases of HTTP statuses, as every message that names a status shows them.

#include <string_view>

namespace tavrel {

/// The standard reason phrase of an HTTP status ("Bad Gateway" for 502); "" when it has none.
std::string_view http_reason_phrase(int status);

}  // namespace tavrel
