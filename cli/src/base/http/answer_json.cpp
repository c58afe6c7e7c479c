/*
 * Parses JSON text with one reader under two policies: one folds a failure into null, the other
 * keeps failure apart from an empty answer.
 */
#include "cli/src/base/http/answer_json.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

nlohmann::json json_or_null(std::string_view text) {
  if (text.empty()) return nullptr;
  auto parsed = records::parse_json_value(text);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> answer_json(const HttpResponse& answer) {
  // Checked first, because a body cut short could still be blank or parse.
  if (answer.body_error) return std::unexpected(*answer.body_error);
  if (trim_ascii_space(answer.body).empty()) return nlohmann::json(nullptr);
  auto parsed = records::parse_json_value(answer.body);
  if (!parsed) return std::unexpected(parsed.error().placed());
  return std::move(*parsed);
}

}  // namespace tavrel
