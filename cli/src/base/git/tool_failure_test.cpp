#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/ssh_reads.hpp"

namespace tavrel {
namespace {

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
    EXPECT_EQ(testing::ssh_reads(runner, {"-F", "none", "-o", ssh_file_option("UserKnownHostsFile", *read)}, "guest.test",
                                 "userknownhostsfile"),
              path);
    EXPECT_EQ(testing::ssh_reads(runner, {"-F", "none", "-o", ssh_file_option("ControlPath", *read)}, "guest.test",
                                 "controlpath"),
              path);
    // A configuration file's line, plain where the path allows it.
    const auto config = env_builder.temp().write("config", "UserKnownHostsFile " + read->config_word() + "\n");
    EXPECT_EQ(testing::ssh_reads(runner, {"-F", config.string()}, "guest.test", "userknownhostsfile"), path);
  }
}

// ssh finds "~" in the account's record, whatever HOME says.
TEST(SshPath, AFileInTheHomeIsTheOneSshFindsThere) {
  testing::EnvBuilder env_builder;
  env_builder.inherit("PATH");
  LocalRunner runner(env_builder.build());
  const auto known = SshPath::in_home(".ssh/tavrel/known_hosts");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->config_word(), "~/.ssh/tavrel/known_hosts");
  const auto config = env_builder.temp().write("config", "UserKnownHostsFile " + known->config_word() + "\n");
  EXPECT_EQ(testing::ssh_reads(runner, {"-F", config.string()}, "guest.test", "userknownhostsfile"),
            std::string(getpwuid(getuid())->pw_dir) + "/.ssh/tavrel/known_hosts");
  for (const std::string relative : {"/etc/kh", "~ann/kh", "a/${HOME}/kh", "a\nb", ""}) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(SshPath::in_home(relative));
  }
}

TEST(SshPath, APathSshCannotTakeAsWrittenIsRefused) {
  // "${" is always filled from the environment, "~" first is a home, and a line break ends the line.
  for (const std::string path : {"", "/srv/${HOME}/kh", "~/kh", "~ann/kh", "/srv/a\nb", "/srv/a\rb", "/srv/tab\there"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(SshPath::read(path));
  }
}

TEST(ShownCommand, EachValueStaysTheOneWordItIsWhenPasted) {
  struct Case {
    std::string value, command;
  };
  const Case cases[] = {
      {"dev1", "tavrel support connect dev1"},
      {"a b", "tavrel support connect 'a b'"},
      {"a;rm -rf ~", "tavrel support connect 'a;rm -rf ~'"},
      {"it's", "tavrel support connect 'it'\\''s'"},
      {"", "tavrel support connect ''"},
      {"-x", "tavrel support connect -- -x"},
      // A lone "-" the command line takes as a value.
      {"-", "tavrel support connect -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(shown_command_with_values({"tavrel", "support", "connect"}, {c.value}), c.command);
    if (c.value == "-" || !c.value.starts_with('-')) {
      EXPECT_EQ(shown_command({"tavrel", "support", "connect", c.value}), c.command);
    }
  }
  // One value that begins with "-" puts all of them after "--".
  EXPECT_EQ(shown_command_with_values({"tavrel", "fleet", "change", "show"}, {"lab", "-4"}),
            "tavrel fleet change show -- lab -4");
}

}  // namespace
}  // namespace tavrel
