/*
 * Runs short shell scripts with known results through the program driver and compares exit status,
 * both output streams and timing with what each script must give. Most tests call `run`, which
 * hands back a finished result; one keeps a program in the background and alternates between
 * reading its streams and writing its input. Where the driver itself reports a test failure, the
 * call is wrapped so that this failure is the expected outcome.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>

#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The kit must not rely on the program's search path: the shell is run by absolute path and
// PATH is set only where its commands need it.
const ProgramDriver kShell("/bin/sh");

TEST(ProgramDriverTest, ExitCodeStreamsAndStdin) {
  struct Case {
    const char* name;
    const char* script;
    std::string stdin_text;
    int exit_code;
    std::string out;
    std::string err;
    std::vector<std::string> lines;
  };
  // The 1 MiB input is more than a default Linux pipe holds, so the shell exits while the driver
  // is still writing, and the broken pipe must count as a normal end. Only the final newline adds
  // no line: "x\n\ny" gives "x", "" and "y". SIGTERM is 15, hence 143.
  const Case cases[] = {
      {"exit code", "exit 7", "", 7, "", "", {}},
      {"stdin to stdout", "while read -r l; do echo \"<$l>\"; done", "a\nb\n", 0, "<a>\n<b>\n",
       "", {"<a>", "<b>"}},
      {"stderr apart", "echo out; echo oops >&2; exit 3", "", 3, "out\n", "oops\n", {"out"}},
      {"last line unterminated", "printf 'x\\n\\ny'", "", 0, "x\n\ny", "", {"x", "", "y"}},
      {"input left unread", "exit 0", std::string(1 << 20, 'z'), 0, "", "", {}},
      {"killed by a signal", "kill -TERM $$", "", 128 + 15, "", "", {}},
      {"ends a while after closing its outputs", "echo bye; exec >&- 2>&-; /bin/sleep 0.2; exit 5", "", 5, "bye\n",
       "", {"bye"}},
  };
  EnvBuilder env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult result = kShell.run({"-c", c.script}, env.build(), c.stdin_text);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(ProgramDriverTest, LargeInputAndBothOutputsDoNotDeadlock) {
  EnvBuilder env({{"PATH", "/usr/bin:/bin"}});
  // These 3 MiB come back through `cat` as they are read. A driver that wrote all its input before
  // reading would block on a full input pipe while `cat` blocked on a full output pipe.
  const std::string input(3 << 20, 'i');
  ProgramResult result =
      kShell.run({"-c", "cat; head -c 1000000 /dev/zero | tr '\\0' e >&2"}, env.build(), input);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.size(), input.size());
  EXPECT_EQ(result.err, std::string(1000000, 'e'));
}

TEST(ProgramDriverTest, ExactEnvironmentAndCurrentFolder) {
  EnvBuilder builder({{"ONLY", "1"}});
  builder.unset("HOME").unset("TAVREL_CONFIG_DIR").cwd(builder.temp().mkdir("work"));
  // `env` is run directly because a shell may add variables of its own, such as PWD, and the
  // output is compared whole.
  ProgramResult env_result = ProgramDriver("/usr/bin/env").run({}, builder.build());
  EXPECT_EQ(env_result.out, "ONLY=1\n");
  ProgramResult pwd = kShell.run({"-c", "pwd -P"}, builder.build());
  EXPECT_EQ(pwd.out, builder.temp().file("work").string() + "\n");
}

// A background run starts in the environment's folder, and its captured error stream keeps its
// lines apart from its output: a test waits on one and interrupts it by the other.
TEST(ProgramDriverTest, BackgroundProgramRunsInTheFolderAndCapturesItsErrors) {
  EnvBuilder builder({{"PATH", "/usr/bin:/bin"}});
  builder.cwd(builder.temp().mkdir("work"));
  BackgroundProgram program("/bin/sh", {"-c", "echo ready >&2; pwd -P; read -r word; echo \"got $word\" >&2; exit 4"},
                            builder.build(), true);
  EXPECT_EQ(program.read_err_line(), "ready");
  EXPECT_EQ(program.read_line(), builder.temp().file("work").string());
  // The shell sits in `read` until this line arrives; going on after a failed write would leave
  // the next read waiting for an end that does not come.
  ASSERT_TRUE(program.write_input("go\n"));
  EXPECT_EQ(program.read_err_to_end(), "got go\n");
  EXPECT_EQ(program.read_err_line(), std::nullopt);
  EXPECT_EQ(program.read_to_end(), "");
  const int status = program.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

TEST(ProgramDriverTest, TimeOutKillsTheWholeGroupAndFails) {
  struct Case {
    const char* name;
    const char* script;
  };
  EnvBuilder env({{"PATH", "/usr/bin:/bin"}});
  // The cases differ in what outlives what: the program itself, a child holding the pipes after
  // the shell has exited, and a program whose outputs ended long before it does.
  for (const Case& c : {Case{"program hangs", "sleep 30"},
                        Case{"child keeps the pipes", "sleep 30 & echo started"},
                        Case{"hangs after closing its outputs", "exec >&- 2>&-; sleep 30"}}) {
    SCOPED_TRACE(c.name);
    ProgramResult result;
    auto before = steady_clock::now();
    EXPECT_NONFATAL_FAILURE(
        result = kShell.run({"-c", c.script}, env.build(), "", milliseconds(300)),
        "still running after 300 ms");
    // Far below the 30 seconds of `sleep`, so only a kill that reaches the whole group gets here
    // in time.
    EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(result.timed_out);
  }
}

TEST(ProgramDriverTest, JsonLinesAndStartFailures) {
  EnvBuilder env;
  ProgramResult result = kShell.run({"-c", "printf '{\"a\":1}\\nnot json\\n[2]\\n'"}, env.build());
  std::vector<nlohmann::json> values;
  EXPECT_NONFATAL_FAILURE(values = result.json_lines(), "stdout line 2 is not JSON");
  // The bad second line is left out without stopping the parse: the third is still there.
  EXPECT_EQ(values, (std::vector<nlohmann::json>{{{"a", 1}}, nlohmann::json::array({2})}));

  ProgramResult missing;
  EXPECT_NONFATAL_FAILURE(missing = ProgramDriver("/nonexistent/tavrel").run({}, env.build()),
                          "cannot start");
  EXPECT_EQ(missing.exit_code, -1);
}

}  // namespace
}  // namespace tavrel::testing
