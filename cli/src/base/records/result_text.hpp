#pragma once
// Small renderers that turn parts of a JSON result into the human form of a command: titled
// lists, the step lines of a watched build, and the method and package lines.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel {

/// One JSON value as text: "-" for null (or a missing key), a string as it is, anything else
/// in its compact JSON form.
std::string json_value_text(const nlohmann::json& value);

/// When `value` is a non-empty array: "<title>:" and, per element, two blanks and `render`'s
/// text, each line ended by a line feed. Anything else appends nothing.
void append_titled_list(std::string& out, std::string_view title, const nlohmann::json& value,
                        const std::function<std::string(const nlohmann::json&)>& render);

/// "<key padded to 9><status>" and " (<N>s)" when "duration" is a number (rounded, at least 0).
std::string format_step_line(const nlohmann::json& step);

/// "<method> (<detail>)", or the method alone when "detail" is not a text; "-" for a non-object.
std::string format_method_detail(const nlohmann::json& value);

/// "<recipe or package> (source <source>)".
std::string format_package_source(const nlohmann::json& value);

}  // namespace tavrel
