/*
 * Runs the built program twice, asking its version and passing an unknown option, and checks the
 * exit code and output; if the program is not on disk, SetUp skips, so the test body does not run.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

class SmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(tavrel_program())) {
      GTEST_SKIP() << tavrel_program() << " is not built yet";
    }
  }
  EnvBuilder env_;
};

TEST_F(SmokeTest, VersionAnswersOnStdout) {
  ProgramResult result = run_tavrel({"--version"}, env_.build());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_FALSE(result.lines.empty());
  EXPECT_FALSE(result.lines[0].empty());
}

TEST_F(SmokeTest, UnknownOptionIsAUsageError) {
  ProgramResult result = run_tavrel({"--no-such-option"}, env_.build());
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
}

}  // namespace
}  // namespace tavrel::testing
