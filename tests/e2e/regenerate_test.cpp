// `tavrel regenerate --yes` as a whole process against another holder of its lock: flock(1)
// holds regenerate.lock while the program runs, then lets go (as a killed run's lock goes).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "cli/src/vm/core/vm_core.hpp"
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

  // The holder is gone: the next run takes the lock and goes through its plan, which skips the
  // Ruriva login (no container tool here), not refused on the lock.
  const ProgramResult next = run_tavrel(line, env.build());
  ASSERT_FALSE(next.lines.empty()) << next.err;
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const json after = json::parse(next.lines.back());
  EXPECT_EQ(after["data"]["steps"][0].value("outcome", ""), "skipped") << after.dump();
  EXPECT_EQ(after["data"]["steps"][0].value("part", ""), "ruriva") << after.dump();
}

// A run killed with SIGKILL while it holds the lock (here: while the host answers the plan's
// question about the VM) leaves no lock behind: the next run takes it.
TEST(RegenerateProgramTest, ARunKilledWhileHoldingTheLockDoesNotBlockTheNext) {
  EnvBuilder env;
  const fs::path root = env.temp().file("vms");
  ASSERT_TRUE(write_vm_record(lock_vm(root, "dev1").value(), root, VmRecord{"dev1", "ws2025-core", "libvirt", "/b", "/o", 4096, 2, {}}));
  std::ofstream(vm_dir(root, "dev1") / "sql-login.json") << "{}";
  const fs::path fifo = env.temp().file("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  env.temp().write("slow/virsh", "#!/bin/sh\necho started > '" + fifo.string() + "'\nexec sleep 600\n", 0755);
  env.temp().write("quick/virsh", "#!/bin/sh\necho 'shut off'\n", 0755);
  env.set("TAVREL_VM_DIR", root.string()).set("PATH", env.temp().file("slow").string() + ":/usr/bin:/bin");

  const Env slow = env.build();
  std::vector<std::string> words = {tavrel_program().string(), "regenerate", "--vm", "dev1", "--yes", "--json"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> pairs;
  for (const auto& [k, v] : slow.vars()) pairs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The host was asked: the run holds the lock now.
  std::ifstream started(fifo);
  std::string line;
  std::getline(started, line);
  EXPECT_EQ(line, "started");
  const fs::path lock = env.config_dir() / "regenerate.lock";
  EXPECT_EQ(ProgramDriver(require_program("flock")).run({"-n", lock.string(), "true"}, slow).exit_code, 1)
      << "the run holds the lock";
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));

  env.set("PATH", env.temp().file("quick").string() + ":/usr/bin:/bin");
  const ProgramResult next = run_tavrel({"regenerate", "--vm", "dev1", "--only", "sql-login", "--yes", "--json"},
                                        env.build());
  ::kill(-pid, SIGKILL);  // the slow host's sleep, left in the killed run's group
  ASSERT_FALSE(next.lines.empty()) << next.err;
  const json after = json::parse(next.lines.back());
  // It took the lock and went through its plan, which skips the login of the stopped VM.
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(after["data"]["steps"][0], (json{{"code", nullptr}, {"outcome", "skipped"}, {"part", "sql_login"},
                                             {"why", "dev1 is not running"}}))
      << after.dump();
}

}  // namespace
}  // namespace tavrel::testing
