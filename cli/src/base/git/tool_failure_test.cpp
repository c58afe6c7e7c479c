#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"

namespace tavrel {
namespace {

// What ssh itself makes of a setting: its "-G" prints each setting as it will use it, its
// "%x" and "${NAME}" filled.
std::string ssh_reads(LocalRunner& runner, const std::vector<std::string>& options, std::string_view setting) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-F", "none", "-T", "-G", "guest.test"});
  const auto run = runner.run_program("ssh", args);
  if (!run || !run->success) return "<ssh refused: " + (run ? run->stderr_text : std::string("no run")) + ">";
  const std::string prefix = std::string(setting) + " ";
  for (std::size_t at = 0; at < run->stdout_text.size();) {
    const std::size_t end = std::min(run->stdout_text.find('\n', at), run->stdout_text.size());
    const std::string line = run->stdout_text.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    at = end + 1;
  }
  return "<no " + std::string(setting) + ">";
}

TEST(SshPath, SshReadsEveryPathItTakesAsWritten) {
  testing::EnvBuilder env_builder;
  env_builder.inherit("PATH");
  LocalRunner runner(env_builder.build());
  // A home or a VM folder may hold what ssh reads as its own: a token, a quote, a backslash pair.
  for (const std::string path : {"/home/ann/.ssh/known_hosts", "/home/a%hb/known_hosts", "/home/100%/kh",
                                 "/home/a%%b/kh", "/srv/it's \"quoted\"/kh", "/srv/two\\\\back\\slashes/kh",
                                 "/srv/a $HOME/kh", "/srv/#hash/kh"}) {
    SCOPED_TRACE(path);
    const auto read = SshPath::read(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(ssh_reads(runner, {"-o", ssh_file_option("UserKnownHostsFile", *read)}, "userknownhostsfile"), path);
    EXPECT_EQ(ssh_reads(runner, {"-o", ssh_file_option("ControlPath", *read)}, "controlpath"), path);
  }
}

TEST(SshPath, APathSshCannotTakeAsWrittenIsRefused) {
  // "${" is always filled from the environment, "~" first is a home, and a line break ends the line.
  for (const std::string path : {"", "/srv/${HOME}/kh", "~/kh", "~ann/kh", "/srv/a\nb", "/srv/a\rb", "/srv/tab\there"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(SshPath::read(path));
  }
}

}  // namespace
}  // namespace tavrel
