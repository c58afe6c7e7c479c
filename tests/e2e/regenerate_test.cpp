// `tavrel regenerate --yes` as a whole process against another holder of its lock: flock(1)
// holds regenerate.lock while the program runs, then lets go (as a killed run's lock goes).

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(RegenerateProgramTest, AHeldLockRefusesTheRunAndALockLetGoOfDoesNot) {
  EnvBuilder env;
  env.set("PATH", "/usr/bin:/bin");
  const fs::path config = env.config_dir();
  fs::create_directories(config);
  const fs::path lock = config / "regenerate.lock";
  const std::vector<std::string> line = {"regenerate", "--only", "ruriva", "--yes", "--json"};

  std::vector<std::string> held = {"-n", lock.string(), tavrel_program().string()};
  held.insert(held.end(), line.begin(), line.end());
  const ProgramResult busy = ProgramDriver(require_program("flock")).run(held, env.build());
  EXPECT_EQ(busy.exit_code, 5) << busy.err << busy.out;
  ASSERT_FALSE(busy.lines.empty());
  const json refused = json::parse(busy.lines.back());
  EXPECT_EQ(refused["data"]["state"], "regenerate_busy");
  EXPECT_EQ(refused["error"], "another tavrel regenerate is running on this PC");
  EXPECT_FALSE(fs::exists(config / "regenerate.json"));

  // The holder is gone: the next run takes the lock and goes through (no container tool here, so
  // the Ruriva part is skipped).
  const ProgramResult next = run_tavrel(line, env.build());
  ASSERT_FALSE(next.lines.empty()) << next.err;
  const json after = json::parse(next.lines.back());
  EXPECT_EQ(next.exit_code, 0) << after.dump();
  EXPECT_EQ(after["data"]["steps"][0]["part"], "ruriva") << after.dump();
}

}  // namespace
}  // namespace tavrel::testing
