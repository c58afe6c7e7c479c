/*
 * Checks that an InputScope replaces what run_stdin and the terminal questions answer for as long
 * as it lives, and that its end brings the previous answers back. The first test nests two scopes
 * in one process and asks at each level. The second puts files in place of the process's own
 * descriptors 0 to 2 and starts a real shell inside a scope, so that what the files hold shows
 * where its bytes went.
 */
#include "cli/src/base/host/run_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"

namespace tavrel {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RunInput, ScopesNestAndAnswerForTheRun) {
  EXPECT_EQ(&run_stdin(), &std::cin);
  std::istringstream outer_text("outer");
  {
    InputScope outer(RunInput{&outer_text, true, true, true});
    EXPECT_TRUE(stdin_and_stderr_are_terminals());
    std::istringstream inner_text;
    {
      InputScope inner(RunInput{&inner_text, false, false, false, true});
      EXPECT_EQ(&run_stdin(), &inner_text);
      EXPECT_FALSE(stdin_is_terminal() || stderr_is_terminal() || stdin_and_stdout_are_terminals());
    }
    EXPECT_EQ(&run_stdin(), &outer_text);
    EXPECT_TRUE(stdin_and_stdout_are_terminals());
  }
  EXPECT_EQ(&run_stdin(), &std::cin);
}

// A child started attached inside a nested run must not write into the outer run's answers on
// standard output, nor read its requests from standard input.
TEST(RunInput, ANestedRunsAttachedChildReadsNothingAndWritesToStandardError) {
  testing::EnvBuilder builder;
  builder.inherit("PATH");
  const Env env = builder.build();
  LocalRunner runner(env);
  const auto out_path = builder.temp().file("out");
  const auto err_path = builder.temp().file("err");
  const auto in_path = builder.temp().file("in");
  { std::ofstream(in_path) << "a request\n"; }
  // Copies of the real descriptors, since the dup2 calls below overwrite 0, 1 and 2.
  const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  const int in_fd = ::open(in_path.c_str(), O_RDONLY);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  std::optional<ExitStatus> status;
  {
    std::istringstream nothing;
    InputScope nested(RunInput{&nothing, false, false, false, true});
    status = runner.run_attached_status("sh", {"-c", "echo said; read line; echo \"read:$line\""});
  }
  // Put back before the checks, so that a failed one is reported on the test's own output and not
  // into the files.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  for (int fd : {in_fd, out_fd, err_fd}) ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(read_text(out_path), "");
  // An empty "read:" shows that the child met the end of its input, although descriptor 0 held "a
  // request".
  EXPECT_EQ(read_text(err_path), "said\nread:\n");
}

}  // namespace
}  // namespace tavrel
