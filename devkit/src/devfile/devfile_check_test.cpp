/*
 * Runs the devfile parser over whole YAML texts and compares the complete outcome, success or the
 * exact error text, with what is written down. One test walks the fixture directory and pairs each
 * YAML file with its expected text; the other holds a table of small devfiles built in code. Both
 * go through parse_devfile_text, so YAML reading, record decoding and the rule checks are
 * exercised together. A changed message, prefix or problem order therefore fails here.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "devkit/src/devfile/devfile.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::devkit {
namespace {

// Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that cannot
// be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each testdata/NAME.yaml is checked against testdata/NAME.expected: the whole failure text of
// reading and checking it, or "ok" for a devfile that passes.
TEST(DevfileCheck, FixturesReportEveryProblemWithItsPlace) {
  const std::filesystem::path dir = std::filesystem::path(::tavrel::testing::source_dir()) / "devkit/src/devfile/testdata";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".yaml") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    auto parsed = parse_devfile_text(read_file(entry.path()));
    // Errors carry no final newline, so one is added to match a .expected file that ends its last
    // line.
    const std::string actual = parsed ? "ok\n" : parsed.error() + "\n";
    std::filesystem::path expected_path = entry.path();
    expected_path.replace_extension(".expected");
    // On a missing .expected file the actual outcome is printed, and the assert ends the whole
    // test, leaving later fixtures unvisited.
    ASSERT_TRUE(std::filesystem::exists(expected_path)) << actual;
    EXPECT_EQ(actual, read_file(expected_path));
  }
  // Without this, a directory holding no .yaml file would pass with nothing compared.
  EXPECT_GT(seen, 0u);
}

TEST(DevfileCheck, RulesTheFixturesDoNotReach) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string problem;  // "" when the devfile passes
  };
  const std::string head = "version: 1\nenvironment: lab\nservices:\n";
  std::string long_name(41, 'a');
  std::string many_except = "[";
  // Builds /ng/e0 to /ng/e16, 17 entries, one over the limit; the first gets no comma.
  for (int i = 0; i < 17; ++i) many_except += std::string(i ? ", " : "") + "/ng/e" + std::to_string(i);
  many_except += "]";
  // Port 55535 is the edge: plus 10000 it is 65535, the highest port there is, so a second
  // debugger port would not fit.
  const Case cases[] = {
      {"41-letter service name", head + "  " + long_name + ": {port: 8080, run: x}\n",
       "services." + long_name + ": not a service name ([a-z][a-z0-9-]*)"},
      {"17 exceptions", head + "  web: {port: 8080, run: x, routes: [{path: /ng, except: " + many_except + "}]}\n",
       "services.web.routes[0]: at most 16 exceptions"},
      {"python debug off on a high port", head + "  api: {port: 60000, run: python -m app, python: true, debug: false}\n",
       "services.api.debug: a python service is debugged with debugpy; remove debug\n"
       ".tavrel/dev.yaml: services.api.debug: the port is too high for a debug port (port + 10000)"},
      // A Node debugger takes the port + 10000 and the one above it; debugpy only the first.
      {"debugger on at port 55535", head + "  web: {port: 55535, run: npm start, debug: true}\n",
       "services.web.debug: the port is too high for a debug port (port + 10000)"},
      {"debugger off at port 55535", head + "  web: {port: 55535, run: npm start, debug: false}\n", ""},
      {"python at port 55535", head + "  api: {port: 55535, run: python -m app, python: true}\n", ""},
      {"clone with a single segment", "version: 1\nenvironment: lab\nclone: https://gitlab.com/web.git\nservices:\n  web: {port: 8080, run: x}\n",
       "clone: expected a credential-free https://gitlab.com/ repository URL"},
      {"guarded python with arguments", head + "  api: {port: 8080, run: python -m uvicorn app.main:app --port 8000, python: true}\n", ""},
      {"python3 is not guarded", head + "  api: {port: 8080, run: python3 -m uvicorn, python: true}\n",
       "services.api.run: guarded Python requires python -m module followed by simple arguments"},
      // Blank is Unicode white space; text that is not UTF-8 is refused where it stands.
      {"ideographic space run", head + "  web: {port: 8080, run: \"\xe3\x80\x80\"}\n", "services.web.run: one command line"},
      {"latin-1 byte", head + "  web: {port: 8080, run: caf\xe9}\n", "the text is not valid UTF-8 at line 4 column 29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_devfile_text(c.yaml);
    if (c.problem.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      // The file prefix is added once, so a case with two problems spells out the second prefix
      // itself.
      EXPECT_EQ(parsed.error(), ".tavrel/dev.yaml: " + c.problem);
    }
  }
}

}  // namespace
}  // namespace tavrel::devkit
