#pragma once
// Golden texts of human renderers: a fixture answer and the exact text it must give, side by
// side in a source folder's testdata as <name>.json and <name>.txt.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::testing {

/// One fixture answer and its golden text.
struct GoldenText {
  nlohmann::json answer;
  std::string text;
};

/// `<folder>/<name>.json` parsed and `<folder>/<name>.txt` read whole, `folder` relative to the
/// source tree; a missing or unparsable file throws.
GoldenText golden_text(std::string_view folder, std::string_view name);

/// One renderer and the name of its fixture pair.
struct GoldenCase {
  const char* name;
  std::function<std::string(const nlohmann::json&)> render;
};

/// Each renderer's text of its fixture answer against its golden text; a difference fails the
/// running test, naming the case.
void expect_golden_texts(std::string_view folder, const std::vector<GoldenCase>& cases);

}  // namespace tavrel::testing
