#include "cli/src/base/http/answer_json.hpp"

#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {

nlohmann::json json_or_null(std::string_view text) {
  if (text.empty()) return nullptr;
  auto parsed = records::parse_json_value(text);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

nlohmann::json answer_json(const HttpResponse& answer) {
  if (answer.body_error) return nullptr;
  return json_or_null(answer.body);
}

}  // namespace tavrel
