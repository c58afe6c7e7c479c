#pragma once
// The human text of a health report, read from its JSON object: one line per measure, the
// current window first and the one before it in brackets; what is missing prints as "-".

#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::health {

/// The report's text; every line ends with a line feed. Never fails.
std::string render_health_text(const nlohmann::json& report);

}  // namespace tavrel::health
