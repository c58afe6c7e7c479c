// The quality gate as a whole process: nothing printed on success (also under --json), failures
// as records with their exit codes, and `check report`'s verdict as the exit code.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Takes one shellcheck finding through the gate: normalize turns the raw JSON into a findings
// file, and report reads the folder holding it and answers with exit code 1. The steps share one
// temporary folder and must run in this order, since the report's finding is the one normalize
// wrote. A table of bad command lines follows, each expected to fail with its own code and to
// leave no output file.
TEST(CheckE2eTest, NormalizeReportAndTheirFailures) {
  EnvBuilder env;
  env.inherit("PATH");
  const TempDir& dir = env.temp();
  dir.write("r.json", R"({"comments":[{"file":"s.sh","line":2,"code":2086,"level":"warning","message":"quote it"}]})");
  dir.mkdir(".check/findings");
  dir.write(".check/status/shellcheck", "0\n");

  // The relative paths resolve inside the temporary folder, which is where the test reads the
  // result back.
  const ProgramResult normalized = run_tavrel(
      {"--json", "check", "ratchet", "normalize", "--tool", "shellcheck", "--raw", "r.json", "--out", ".check/findings/shellcheck.json"},
      env.build());
  EXPECT_EQ(normalized.exit_code, 0) << normalized.err;
  EXPECT_EQ(normalized.out, "");
  // The raw code 2086 becomes the rule name SC2086, which the report then prints.
  EXPECT_NE(dir.read(".check/findings/shellcheck.json").find("\"rule\": \"SC2086\""), std::string::npos);

  const ProgramResult report = run_tavrel({"check", "report", "--out", ".check", "--mode", "ratchet"}, env.build());
  EXPECT_EQ(report.exit_code, 1) << report.err;
  EXPECT_EQ(report.lines.front(), "# Quality gate: new findings");
  EXPECT_NE(report.out.find("- warning s.sh:2 [SC2086] quote it\n"), std::string::npos) << report.out;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  // An empty error means that just the exit code and the presence of a record are checked. The
  // value 0,,1 is refused for the empty entry between its commas.
  const Case failures[] = {
      {{"check", "ratchet", "normalize", "--tool", "sarif", "--out", "o.json"}, 1, "normalize needs --raw"},
      {{"check", "ratchet", "ratchet", "--tool", "semgrep", "--out", "o.json", "--files-from", "r.json", "--ok-codes",
        "0,,1", "semgrep"},
       1, "invalid --ok-codes value: 0,,1"},
      {{"check", "ratchet", "ratchet", "--tool", "semgrep", "--out", "o.json", "semgrep"}, 1, "ratchet needs --files-from"},
      {{"check", "ratchet", "normalize", "--tool", "pylint", "--out", "o.json"}, 2, ""},
      {{"check"}, 2, ""},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    // Put first, before the subcommand, so each failure is reported as a JSON record.
    args.insert(args.begin(), "--json");
    const ProgramResult run = run_tavrel(args, env.build());
    EXPECT_EQ(run.exit_code, c.code) << run.out << run.err;
    const auto lines = run.json_lines();
    ASSERT_FALSE(lines.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(lines.back()["error"], c.error);
    }
    EXPECT_FALSE(dir.exists("o.json"));
  }
}

}  // namespace
}  // namespace tavrel::testing
