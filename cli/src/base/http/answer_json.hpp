#pragma once
// Reading an answer's body as JSON where the caller decides by status and shape afterwards.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_client.hpp"

namespace tavrel {

/// `text` read through the strict reader (a key sent twice keeps its last value); JSON null
/// when it is empty or not one JSON value. Never fails: for what the program holds itself (a
/// file of its own, a refusal's body read only for its wording), never for an answer it acts on.
nlohmann::json json_or_null(std::string_view text);

/// The body read through the strict reader (a key sent twice keeps its last value, as a generic
/// decoder of another service's answer does): JSON null when it is empty or blank, which a
/// caller may take for "nothing"; the reason when it did not arrive whole or is not one JSON
/// value (a sign-in page, a proxy's error page, a body cut short), which is never "nothing".
std::expected<nlohmann::json, std::string> answer_json(const HttpResponse& answer);

}  // namespace tavrel
