#pragma once
// What the human-text test walks: a family's text builder as a function of one value, and the
// answers of JSON-reading builders filled with that value.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::human_text {

/// A text builder given the same value in every place that shows one.
struct Builder {
  const char* name;
  std::function<std::string(const std::string& value)> text;
};

/// Every string inside `shape` (object members and array elements; keys stay) replaced by `value`.
inline nlohmann::json with_strings(const nlohmann::json& shape, const std::string& value) {
  if (shape.is_string()) return value;
  nlohmann::json out = shape;
  if (shape.is_object() || shape.is_array())
    for (auto& item : out) item = with_strings(item, value);
  return out;
}

/// A builder of a JSON answer: the answer `shape` with every string replaced by the value.
inline Builder from_answer(const char* name, const char* shape,
                           std::function<std::string(const nlohmann::json&)> render) {
  nlohmann::json parsed = nlohmann::json::parse(shape);
  return {name, [parsed = std::move(parsed), render = std::move(render)](const std::string& value) {
            return render(with_strings(parsed, value));
          }};
}

/// The builders of the local worktrees (their own file: the work family's records share names
/// with the workspaces' records).
std::vector<Builder> work_builders();

}  // namespace tavrel::human_text
