#pragma once
// Golden texts of human renderers: a fixture answer and the exact text it must give, side by
// side in a source folder's testdata as <name>.json and <name>.txt.

#include <string>
#include <string_view>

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

}  // namespace tavrel::testing
