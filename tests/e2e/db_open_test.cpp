// `tavrel db open` as a whole process: the installed browser is a shell stub in a private home,
// started detached and watched for its first seconds.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The watch follows the program it started: a launcher that hands over to a program of another
// name is a browser that runs, and one that ends within the watch is diagnosed from its log.
TEST(DbOpenE2e, TheWatchAsksAboutTheStartItMade) {
  struct Case {
    const char* name;
    const char* stub;
    int exit_code;
    json record;  // the data of the result, or the error's message and data
  };
  const Case cases[] = {
      {"a launcher that execs a program of another name", "echo $$ > \"$0.pid\"\nexec sleep 30\n", 0,
       {{"opened", true}}},
      {"a browser that ends at once", "echo starting\necho 'panic: no profile' >&2\nexit 0\n", 1,
       {{"message", "DBDelve stopped as it started: starting\npanic: no profile"},
        {"data", {{"code", "dbdelve_failed"}, {"output", "starting\npanic: no profile"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvBuilder env;
    env.temp().mkdir("tools");
    fs::create_symlink(require_program("dash"), env.temp().file("tools") / "sh");
    fs::create_symlink(require_program("sleep"), env.temp().file("tools") / "sleep");
    const fs::path stub = env.home() / ".local/bin/dbdelve";
    fs::create_directories(stub.parent_path());
    // A "#!" line ends at its first blank: the interpreter is named where no checkout's folder is.
    std::ofstream(stub) << "#!" << require_program("dash").string() << "\n" << c.stub;
    fs::permissions(stub, fs::perms::owner_all);
    env.set("PATH", env.temp().file("tools").string())
        .set("DISPLAY", ":0")
        .set("XDG_CACHE_HOME", env.temp().file("cache").string())
        .set("TAVREL_NO_ERROR_REPORTS", "1");
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult result = run_tavrel({"--json", "db", "open"}, env.build());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    ASSERT_EQ(result.lines.size(), 1u) << result.out << result.err;
    const json record = json::parse(result.lines[0]);
    if (c.exit_code == 0) {
      EXPECT_EQ(record["data"], c.record);
      // It ran through the whole watch before it said so.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
      pid_t pid = 0;
      std::ifstream(stub.string() + ".pid") >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_EQ(::kill(pid, SIGKILL), 0);  // the browser outlived the command
    } else {
      EXPECT_EQ(record["error"], c.record["message"]) << record.dump();
      EXPECT_EQ(record["data"], c.record["data"]) << record.dump();
      EXPECT_EQ(record["next"], "run it from a terminal to see why (dbdelve)");
    }
  }
}

}  // namespace
}  // namespace tavrel::testing
