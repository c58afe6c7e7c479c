/*
 * Loads a fixture answer with its expected text from the source tree and compares each renderer's
 * output with that text exactly.
 */
#include "testing/golden_text.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/build_dirs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::testing {

GoldenText golden_text(std::string_view folder, std::string_view name) {
  const std::filesystem::path dir = std::filesystem::path(source_dir()) / folder;
  const std::string stem(name);
  return GoldenText{nlohmann::json::parse(read_file(dir / (stem + ".json"))), read_file(dir / (stem + ".txt"))};
}

// A difference lets the remaining cases run, but a fixture that cannot be read or parsed throws
// and ends the loop.
void expect_golden_texts(std::string_view folder, const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const GoldenText golden = golden_text(folder, c.name);
    EXPECT_EQ(c.render(golden.answer), golden.text);
  }
}

}  // namespace tavrel::testing
