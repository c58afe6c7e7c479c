/*
 * Renders parts of a JSON result as text for people. The formatters fetch fields through one
 * lookup that answers null for whatever is absent, and one value renderer turns that null into
 * "-", so incomplete input still gives a line instead of an exception.
 */
#include "cli/src/base/records/result_text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

const json& member(const json& object, std::string_view key) {
  // Static because a reference to it is returned and must outlive the call.
  static const json kNone;
  if (!object.is_object()) return kNone;
  const auto found = object.find(key);
  return found == object.end() ? kNone : *found;
}

// Whole seconds: rounded half away from zero, negatives as 0, capped at the largest unsigned.
std::uint64_t whole_seconds(const json& number) {
  // Taken before the other branches so that values above the signed 64-bit range stay exact.
  if (number.is_number_unsigned()) return number.get<std::uint64_t>();
  if (number.is_number_integer()) return std::max<std::int64_t>(number.get<std::int64_t>(), 0);
  const double value = std::round(number.get<double>());
  // Written as a negation so that NaN gives 0 too.
  if (!(value > 0)) return 0;
  // This is 2^64, the first double that no longer fits; casting it or anything larger would be
  // undefined.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string json_value_text(const json& value) {
  if (value.is_null()) return "-";
  // A text from outside stays on the line it is shown in.
  if (value.is_string()) return one_line(value.get_ref<const std::string&>());
  // With `replace`, ill-formed UTF-8 inside a nested string becomes a replacement character; the
  // default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_titled_list(std::string& out, std::string_view title, const json& value,
                        const std::function<std::string(const json&)>& render) {
  if (!value.is_array() || value.empty()) return;
  out += title;
  out += ":\n";
  for (const json& element : value) {
    out += "  ";
    out += render(element);
    out += '\n';
  }
}

std::string format_step_line(const json& step) {
  std::string line = json_value_text(member(step, "key"));
  // Counts characters, not bytes, so accented keys line up. A key of nine or more gets no blank at
  // all.
  for (std::size_t width = utf8_char_count(line); width < 9; ++width) line += ' ';
  line += json_value_text(member(step, "status"));
  if (const json& duration = member(step, "duration"); duration.is_number())
    line += " (" + std::to_string(whole_seconds(duration)) + "s)";
  return line;
}

std::string format_method_detail(const json& value) {
  if (!value.is_object()) return "-";
  const std::string method = json_value_text(member(value, "method"));
  const json& detail = member(value, "detail");
  if (!detail.is_string()) return method;
  return method + " (" + json_value_text(detail) + ")";
}

std::string format_package_source(const json& value) {
  const json& recipe = member(value, "recipe");
  // A null recipe counts as absent and falls back to the package.
  const std::string item = json_value_text(recipe.is_null() ? member(value, "package") : recipe);
  return item + " (source " + json_value_text(member(value, "source")) + ")";
}

}  // namespace tavrel
