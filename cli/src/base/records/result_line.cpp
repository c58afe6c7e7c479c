/*
 * Walks the output backwards, cutting off and parsing one line per turn, so the last matching
 * record wins and nothing before it is parsed.
 */
#include "cli/src/base/records/result_line.hpp"

#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {

std::optional<nlohmann::json> find_result_line(std::string_view output) {
  while (!output.empty()) {
    std::string_view text = output;
    if (text.back() == '\n') text.remove_suffix(1);
    const auto start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    // Keeps the line feed that ends the previous line, which the next turn strips: "a\nb\n" leaves
    // "a\n". A blank line thus uses up a turn of its own.
    output = start == std::string_view::npos ? std::string_view{} : text.substr(0, start + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = records::parse_json_value(line);
    if (!parsed || !parsed->is_object()) continue;
    if (auto type = parsed->find("type"); type != parsed->end() && *type == "result") return std::move(*parsed);
  }
  return std::nullopt;
}

}  // namespace tavrel
