// The run frame as a whole process: version, help, usage errors, request ids, closed outputs.

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

// Checks what holds for any run whatever the command: how the program names itself, which request
// id it reports, that help and usage errors leave the disk alone, and that a lost output does not
// change the exit code. The tests use cheap commands such as --version, help and an unknown word,
// so no portal or session is needed. The environment belongs to the fixture, and a variable set in
// one turn of a loop stays until the next turn replaces it.
class CliFrameTest : public ::testing::Test {
 protected:
  EnvBuilder env_;
};

TEST_F(CliFrameTest, VersionTextAndRecord) {
  auto text = run_tavrel({"--version"}, env_.build());
  EXPECT_EQ(text.exit_code, 0);
  auto record = run_tavrel({"--version", "--json"}, env_.build());
  ASSERT_EQ(record.lines.size(), 1u);
  auto data = record.json_lines().at(0)["data"];
  EXPECT_EQ(data.size(), 4u);
  // A build names its own commit: 40 digits, of which the version carries 9 and `commit` 8.
  const std::string sha = data.value("source_sha", "");
  ASSERT_EQ(sha.size(), 40u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(data["commit"], sha.substr(0, 8));
  const std::string version = data.value("version", "");
  EXPECT_TRUE(version.ends_with("+" + sha.substr(0, 9))) << version;
  EXPECT_EQ(text.out, "tavrel " + version + "\n");
}

TEST_F(CliFrameTest, RequestIdFromTheEnvironmentOrANewUuid) {
  // The cases sit on both sides of each limit: 8 characters are kept and 7 are not, 64 are kept
  // and 65 are not. A hyphen is accepted; underscore, dot, space and a non-ASCII letter are not.
  struct Case {
    std::string given;
    bool kept;
  } cases[] = {
      {"abcd-123", true},
      {std::string(64, 'a'), true},
      {"abc-123", false},
      {std::string(65, 'a'), false},
      {"", false},
      {"abcd_1234", false},
      {"abcd.1234", false},
      {"abcd 1234", false},
      {"abcdé1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto result = run_tavrel({"frobnicate", "--json"}, env_.set("TAVREL_REQUEST_ID", c.given).build());
    EXPECT_EQ(result.exit_code, 2);
    auto records = result.json_lines();
    ASSERT_EQ(records.size(), 1u);
    std::string id = records[0]["request_id"];
    if (c.kept) {
      EXPECT_EQ(id, c.given);
    } else {
      ASSERT_EQ(id.size(), 36u);
      // In a random UUID the digit at index 14 is the version, 4, and the one at index 19 is the
      // variant, one of 8, 9, a or b.
      EXPECT_EQ(id[14], '4');
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    }
  }
}

TEST_F(CliFrameTest, HelpVersionAndUsageErrorsWriteNoFile) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--version", "--json"}, {"--help"}, {"help", "--all"}, {"vm", "--help"},
           {"frobnicate", "--json"}, {"vm"}}) {
    SCOPED_TRACE(args[0]);
    run_tavrel(args, env_.build());
    // Checked after each command and not once at the end, so the trace names the command that
    // wrote something.
    EXPECT_FALSE(std::filesystem::exists(env_.config_dir()));
    EXPECT_TRUE(std::filesystem::is_empty(env_.home()));
  }
}

TEST_F(CliFrameTest, AClosedOrVanishedStandardOutputKeepsTheExitCode) {
  // Bash is needed for PIPESTATUS, which a plain sh does not have.
  ProgramDriver bash("/bin/bash");
  std::string program = tavrel_program().string();
  // Standard output closed outright, then a reader that leaves after one byte.
  auto closed = bash.run({"-c", "'" + program + "' help --all >&-; echo $?"}, env_.build());
  // The redirection covers the program alone; echo still writes to the shell's own output, so the
  // text is just the exit code.
  EXPECT_EQ(closed.out, "0\n");
  auto vanished = bash.run(
      {"-c", "'" + program + "' help --all | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"},
      env_.build());
  // Dying from the broken pipe would show as 141, which is 128 plus signal 13.
  EXPECT_EQ(vanished.out, "0\n");
  auto usage = bash.run({"-c", "'" + program + "' frobnicate --json >&-; echo $?"}, env_.build());
  EXPECT_EQ(usage.out, "2\n");
}

}  // namespace
}  // namespace tavrel::testing
