#pragma once
// The answer of a program of this system started with --json: its last result record.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel {

/// The last line of `output` that is a JSON object whose `type` is "result" (a carriage return
/// before the line feed dropped, lines that are no JSON passed over); none when there is none.
std::optional<nlohmann::json> find_result_line(std::string_view output);

}  // namespace tavrel
