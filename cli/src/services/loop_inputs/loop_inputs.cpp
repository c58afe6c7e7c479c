#include "cli/src/services/loop_inputs/loop_inputs.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

bool for_each_jsonl_value(const std::optional<std::filesystem::path>& path,
                          const std::function<void(nlohmann::json&&)>& visit) {
  return path && read_file_in_line_pieces(*path, [&](std::string_view text) {
           // Pieces end at line ends, which never fall inside a character.
           if (!is_valid_utf8(text)) return false;
           while (!text.empty()) {
             const auto nl = text.find('\n');
             const std::string_view line = text.substr(0, nl);
             text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
             auto value = nlohmann::json::parse(line, nullptr, false);
             if (!value.is_discarded()) visit(std::move(value));
           }
           return true;
         });
}

std::vector<nlohmann::json> read_jsonl_values(const std::optional<std::filesystem::path>& path) {
  std::vector<nlohmann::json> values;
  if (!for_each_jsonl_value(path, [&](nlohmann::json&& value) { values.push_back(std::move(value)); })) values.clear();
  return values;
}

UtcDay parse_utc_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return {};
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!is_ascii_digit(text[i])) return {};
  auto seconds = parse_rfc3339_seconds(std::string(text) + "T00:00:00Z");
  if (!seconds) return {};
  return {format_unix_time(*seconds).substr(0, 10) == text, *seconds};
}

std::optional<ModelPrice> loop_price(const Env& env, std::string_view model) {
  std::string name = "TAVREL_LOOP_PRICE_";
  for (std::size_t i = 0; i < model.size();) {
    const char c = model[i];
    const bool alnum = is_ascii_alnum(c);
    name += alnum ? ascii_upper(c) : '_';
    const std::size_t step = alnum ? 1 : utf8_char_length(model, i);
    i += step == 0 ? 1 : step;
  }
  auto value = env.get(name);
  if (!value) return std::nullopt;
  std::vector<double> parts;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view part = trim_unicode_space(rest.substr(0, comma));
    double number = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // A negative or endless price would turn every cost of the model into nonsense.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() || !std::isfinite(number) || number < 0)
      return std::nullopt;
    parts.push_back(number);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  return ModelPrice{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace tavrel
