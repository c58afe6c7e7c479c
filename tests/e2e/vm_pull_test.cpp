// vm pull as a whole process against the loopback portal and registry, with the fake oras and
// cosign on PATH: JSON progress, a pull killed mid-transfer and its resumption, the kept disk.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/fake_image.hpp"
#include "testing/fake_registry.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"
#include "testing/build_dirs.hpp"

// Two tests run the `vm pull` program as a child process and judge it by its exit code, its
// output, the requests the registry logged and the files left on disk. The fixture publishes one
// image into the fake registry and points the child at it through environment variables. The first
// test starts the child by hand so that it can be killed mid-transfer, then reruns it through the
// driver and checks that the bytes already on disk are not asked for again. The second reads the
// JSON records of an undisturbed pull and then prunes the result.
extern char** environ;

namespace tavrel::testing {
namespace {

using nlohmann::json;

class VmPullE2eTest : public ::testing::Test {
 protected:
  // The image must be complete before publish(), and it must not change afterwards, because disk()
  // hashes the same bytes to work out the file name the tests expect. The clock given to the
  // program is the same 1800000000 that the sign-in uses.
  VmPullE2eTest() : portal_(ca_), fake_(env_.temp().mkdir("oras")) {
    sign_in_for_test(env_.config_dir(), ca_, portal_.url(), 1800000000);
    portal_.on("POST", "/api/devvm/pull-credential",
               Reply{200, json{{"registry", registry_.host()}, {"repository", "devvm/devvm-image"},
                               {"username", "robot"}, {"secret", "s3cret"}, {"expires_at", 1800000000}}
                              .dump()});
    env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin")
        .set("FAKE_REGISTRY_DIR", fake_.dir().string())
        .set("SSL_CERT_FILE", ca_.ca_path().string())
        .set("TAVREL_VM_COSIGN_PUB", fake_.public_key().string())
        .set("TAVREL_VM_IMAGE", registry_.host() + "/devvm/devvm-image")
        .set("TAVREL_VM_DIR", root().string())
        .set("TAVREL_NO_ERROR_REPORTS", "1")
        .set("TAVREL_NOW_UNIX", "1800000000");
    image_.qcow2 = std::string(48u << 20, '\0');
    // One byte in every 4096 is set to its block number, cut to a char. Block 1 gets 1 and block
    // 256 wraps to 0, so the pattern repeats every 1 MiB and the disk is not all zeros.
    for (std::size_t i = 0; i < image_.qcow2.size(); i += 4096) image_.qcow2[i] = static_cast<char>(i / 4096);
    image_.vhdx = "v";
    fake_.publish(image_, registry_);
  }

  std::filesystem::path root() const { return env_.temp().path() / "vms"; }
  std::filesystem::path disk() const {
    // The name carries the first 12 hex digits of the content's SHA-256, so a different image
    // would get a different file name.
    return root() / "ws2025-core" / ("disk-" + sha256_hex_of(image_.qcow2).substr(0, 12) + ".qcow2");
  }

  // The order of these members matters, as they are built in this order: portal_ and registry_
  // take ca_, and fake_ needs a directory inside env_'s temporary one.
  TestCa ca_;
  LoopbackServer portal_;
  EnvBuilder env_;
  FakeRegistry registry_{ca_};
  FakeRegistryDir fake_;
  FakeImage image_;
};

TEST_F(VmPullE2eTest, KilledMidTransferThenResumed) {
  RegistryBehaviour slow;
  slow.chunk_pause = std::chrono::milliseconds(40);
  registry_.set_behaviour(slow);

  // Start the pull and kill it once part of the disk has arrived.
  const Env env = env_.build();
  std::vector<std::string> vars;
  for (const auto& [name, value] : env.vars()) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers aim into the strings of `vars`, so they are taken only after that vector has
  // stopped growing. Adding a string later could move the others and leave the pointers dangling.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = tavrel_program().string();
  std::vector<std::string> words = {program, "vm", "pull", "--json"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait ends at 8 MiB sent, well short of the 48 MiB disk, or after 30 seconds so that a
  // stuck child cannot hang the test.
  while (registry_.bytes_sent() < (8u << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that had finished by itself before the kill would report a normal exit here. Waiting
  // for it also means that nothing is still writing the partial file when its size is read below.
  ASSERT_TRUE(WIFSIGNALED(status));

  // What an interrupted pull leaves: the partial file and the pending record, no disk.
  std::filesystem::path partial = disk();
  partial += ".part";
  ASSERT_TRUE(std::filesystem::exists(partial));
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, image_.qcow2.size());
  EXPECT_TRUE(std::filesystem::exists(root() / "ws2025-core" / "pending.json"));
  EXPECT_FALSE(std::filesystem::exists(disk()));

  // The rerun says it resumes and asks only for the rest.
  registry_.set_behaviour({});
  ProgramResult human = run_tavrel({"vm", "pull"}, env, {}, std::chrono::seconds(60));
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // The sizes are in decimal gigabytes with one digit: 48 MiB is 50331648 bytes, or 0.05 GB, shown
  // as 0.1, while a part of about 8 MiB is 0.008 GB, shown as 0.0.
  EXPECT_NE(human.err.find("disk.qcow2: resuming at 0.0 GB of 0.1 GB\n"), std::string::npos) << human.err;
  EXPECT_EQ(human.out, "ws2025-core pulled: " + disk().string() + "\n");
  auto log = registry_.requests();
  ASSERT_FALSE(log.empty());
  // With 8388608 bytes kept, the last request must carry "bytes=8388608-", an open range that
  // starts at the first missing byte.
  EXPECT_EQ(log.back().header("range"), "bytes=" + std::to_string(kept) + "-");

  struct stat st {};
  ASSERT_EQ(::stat(disk().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  std::filesystem::path marker = disk();
  marker += ".sha256";
  EXPECT_EQ(env_.temp().read(marker.lexically_relative(env_.temp().path()).string()), sha256_hex_of(image_.qcow2));
  EXPECT_FALSE(std::filesystem::exists(root() / "ws2025-core" / "pending.json"));

  // Pulled again under --json: skipped, one result record with the pull's data.
  ProgramResult again = run_tavrel({"vm", "pull", "--json"}, env);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto lines = again.json_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["skipped"], true);
  EXPECT_EQ(lines[0]["data"]["sha256"], sha256_hex_of(image_.qcow2));
}

TEST_F(VmPullE2eTest, JsonProgressIsThrottledAndThenPrune) {
  ProgramResult pulled = run_tavrel({"vm", "pull", "--json"}, env_.build(), {}, std::chrono::seconds(60));
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  EXPECT_EQ(pulled.err, "");
  auto lines = pulled.json_lines();
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["type"], "progress");
    EXPECT_EQ(lines[i]["id"], "disk.qcow2");
  }
  // 48 MiB with a 64 MiB step: only the first and the last emission (the clock gap is 3 s).
  EXPECT_LE(lines.size(), 4u);
  EXPECT_EQ(lines.back()["type"], "result");

  ProgramResult pruned = run_tavrel({"vm", "prune", "--json"}, env_.build());
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  auto data = pruned.json_lines().back()["data"];
  EXPECT_EQ(data["variant"], "ws2025-core");
  EXPECT_FALSE(std::filesystem::exists(root() / "ws2025-core"));
  EXPECT_EQ(run_tavrel({"vm", "prune", "--windows", ".hidden"}, env_.build()).exit_code, 2);
}

}  // namespace
}  // namespace tavrel::testing
