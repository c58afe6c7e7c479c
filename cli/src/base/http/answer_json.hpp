#pragma once
// Reading an answer's body as JSON where the caller decides by status and shape afterwards.

#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_client.hpp"

namespace tavrel {

/// `text` read through the strict reader (a key sent twice keeps its last value); JSON null
/// when it is empty or not one JSON value. Never fails.
nlohmann::json json_or_null(std::string_view text);

/// The body read through the strict reader (a key sent twice keeps its last value, as a generic
/// decoder of another service's answer does); JSON null when the body could not be read whole,
/// is empty or is not one JSON value. Never fails.
nlohmann::json answer_json(const HttpResponse& answer);

}  // namespace tavrel
